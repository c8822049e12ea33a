// Parameter object: derived values, block and per-id updates, refusals, lists, clone, teardown.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "QoBonkelParams.h"
#include "QoRecordingAllocator.h"

namespace
{
using Kind = QoRecordingAllocator::Kind;

// The array's allocation tags as the host allocator sees them (source name
// "IQoPluginMemAlloc"): fixed by the allocator contract, not read from the array.
constexpr int32_t kArrayAllocateTag = 204;
// First storage and growth carry different tags, so a test can let the first allocation of a list
// pass and fail only its growth.
constexpr int32_t kArrayReallocateTag = 205;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Reads only the items in use. A list that never got storage has a null pointer and counts as
// empty.
std::vector<int32_t> Items(const PluginArray<int32_t>& a)
{
    return a.items ? std::vector<int32_t>(a.items, a.items + a.count) : std::vector<int32_t>();
}

// The indices 0 to n - 1, which is what a list holds when the mask lets all n files through.
std::vector<int32_t> Range(int32_t n)
{
    std::vector<int32_t> v;
    for (int32_t i = 0; i < n; ++i)
        v.push_back(i);
    return v;
}

// Every value the object holds (list contents, not capacities), as text, so
// that NaN compares equal to itself and a difference shows by name.
std::string Describe(const QoBonkelParams& p, bool withModes = true)
{
    std::string s;
    char buffer[64];
    auto add = [&](const char* name, double v) {
        // %a prints the exact value in hexadecimal, so two floats that differ in the last bit give
        // different text. The integers and 32-bit masks fit a double without loss.
        std::snprintf(buffer, sizeof(buffer), "%s=%a ", name, v);
        s += buffer;
    };
    add("exciterFixedIndex", p.exciterFixedIndex);
    add("resonatorFixedIndex", p.resonatorFixedIndex);
    // The select modes can be left out, for comparing objects whose modes were set in different
    // ways.
    if (withModes)
    {
        add("exciterSelectMode", p.exciterSelectMode);
        add("resonatorSelectMode", p.resonatorSelectMode);
    }
    add("exciterMaskLow", p.exciterFileMask[0]);
    add("exciterMaskHigh", p.exciterFileMask[1]);
    add("resonatorMaskLow", p.resonatorFileMask[0]);
    add("resonatorMaskHigh", p.resonatorFileMask[1]);
    const PluginArray<int32_t>* lists[] = {&p.ExciterList, &p.ExciterWorkingList, &p.ResonatorList,
                                           &p.ResonatorWorkingList};
    for (const auto* list : lists)
    {
        s += "\nlist:";
        for (int32_t i : Items(*list))
            s += " " + std::to_string(i);
    }
    s += "\n";
    // Reads the values as 18 floats in a row, beginning at forceShape. A field added to
    // DerivedValues must be counted here, or its changes go unseen.
    const float* derived = &p.nextHit.forceShape;
    for (int i = 0; i < 18; ++i)
        add(("derived" + std::to_string(i)).c_str(), derived[i]);
    add("weightRandomRange", p.weightRandomRange);
    add("forceRandomRange", p.forceRandomRange);
    add("strikePointRandomRange", p.strikePointRandomRange);
    add("coarsenessRandomRange", p.coarsenessRandomRange);
    add("fileCount", p.fileCount);
    return s;
}

// The 60-byte block, written field by field as the host packs it.
struct Block
{
    float weight = 1.0f, force = 1.0f, loopInterval = 0.0f, strikePoint = 0.0f, coarseness = 0.0f;
    int32_t fileCount = 0;
    uint32_t exciterMask[2] = {kDefaultFileMaskLow, kDefaultFileMaskHigh};
    uint32_t resonatorMask[2] = {kDefaultFileMaskLow, kDefaultFileMaskHigh};
    float outputLevel = 0.0f, weightRandom = 0.0f, forceRandom = 0.0f, strikeRandom = 0.0f, coarseRandom = 0.0f;

    // The block starts `shift` bytes into the returned buffer.
    std::vector<uint8_t> Bytes(size_t shift = 0) const
    {
        // The bytes before the block are padding that puts it at an unaligned address.
        std::vector<uint8_t> b(shift + kParamBlockSize);
        uint8_t* at = b.data() + shift;
        // The offsets below are plain numbers instead of the kBlock constants, so a wrong constant
        // cannot cancel itself out. memcpy is needed because a shifted block is not aligned for
        // 4-byte stores.
        auto put = [&](size_t offset, const void* v) { std::memcpy(at + offset, v, 4); };
        put(0, &weight);
        put(4, &force);
        put(8, &loopInterval);
        put(12, &strikePoint);
        put(16, &coarseness);
        put(20, &fileCount);
        put(24, &exciterMask[0]);
        put(28, &exciterMask[1]);
        put(32, &resonatorMask[0]);
        put(36, &resonatorMask[1]);
        put(40, &outputLevel);
        put(44, &weightRandom);
        put(48, &forceRandom);
        put(52, &strikeRandom);
        put(56, &coarseRandom);
        return b;
    }
};

// One object from the factory on a recording allocator; every block must be
// back when the test ends.
struct ParamsFixture : ::testing::Test
{
    QoRecordingAllocator heap;
    QoBonkelParams* params = nullptr;

    void SetUp() override
    {
        params = static_cast<QoBonkelParams*>(CreateBonkelParams(&heap));
        ASSERT_NE(params, nullptr);
        // A null block with size 0 asks for the defaults; null with any other size is refused.
        ASSERT_EQ(params->Init(&heap, nullptr, 0), QO_Success);
    }
    void TearDown() override
    {
        // A test that calls Term itself sets the pointer to null, since Term also frees the
        // object. The block counts are checked either way.
        if (params != nullptr)
        {
            EXPECT_EQ(params->Term(&heap), QO_Success);
        }
        EXPECT_EQ(heap.LiveBlockCount(), 0u);
        EXPECT_EQ(heap.BadFreeCount(), 0u);
    }

    // These helpers pass the exact size of their type, so a test has to pick the one that fits the
    // id: float, 16-bit mode or index, 32-bit count or 64-bit mask.
    QoResult SetFloat(int16_t id, float v) { return params->SetParameter(id, &v, sizeof(v)); }
    QoResult SetShort(int16_t id, int16_t v) { return params->SetParameter(id, &v, sizeof(v)); }
    QoResult SetInt(int16_t id, int32_t v) { return params->SetParameter(id, &v, sizeof(v)); }
    QoResult SetMask(int16_t id, uint64_t v) { return params->SetParameter(id, &v, sizeof(v)); }
    QoResult SetBlock(const Block& b, size_t shift = 0)
    {
        // The same shift goes into building the bytes and into the address handed over; they must
        // agree.
        const std::vector<uint8_t> bytes = b.Bytes(shift);
        return params->SetFromBlock(bytes.data() + shift, kParamBlockSize);
    }
};

struct DerivedCase
{
    // What the host sets. Weight is clamped to 0.01 to 2 and force to 0.05 to 1 before anything is
    // derived from them.
    float weight, force;
    // What must come out. Above weight 1 the warp is 0.8 and the pitch -480 cents per unit of
    // weight; below 1 the warp is 0.5 per unit and the pitch stays 0. The resonator fade is 1 -
    // force plus whatever the weight lacks to 1, at most 1, and the exciter fade is 0.8 of that.
    float weightClamped, forceClamped, frequencyWarp, pitchCents, exciterFade, resonatorFade, wideGain, narrowGain;
};

// The wide gain is the weight but at least 1, and the narrow gain is the wide gain times 10 *
// force, with that factor capped at 1. For weight 1.2 and force 0.08: warp 0.2 * 0.8 = 0.16, pitch
// 0.2 * -480 = -96, fades 0.92 and 0.736, gains 1.2 and 1.2 * 0.8 = 0.96.
const DerivedCase kDerivedCases[] = {
    {1.5f, 0.5f, 1.5f, 0.5f, 0.4f, -240.0f, 0.4f, 0.5f, 1.5f, 1.5f},
    {0.5f, 0.05f, 0.5f, 0.05f, -0.25f, 0.0f, 0.8f, 1.0f, 1.0f, 0.5f},
    {3.0f, 1.0f, 2.0f, 1.0f, 0.8f, -480.0f, 0.0f, 0.0f, 2.0f, 2.0f},
    {0.0f, 1.0f, 0.01f, 1.0f, -0.495f, 0.0f, 0.792f, 0.99f, 1.0f, 1.0f},
    {2.0f, 0.02f, 2.0f, 0.05f, 0.8f, -480.0f, 0.76f, 0.95f, 2.0f, 1.0f},
    {1.0f, 0.3f, 1.0f, 0.3f, 0.0f, 0.0f, 0.56f, 0.7f, 1.0f, 1.0f},
    {1.2f, 0.08f, 1.2f, 0.08f, 0.16f, -96.0f, 0.736f, 0.92f, 1.2f, 0.96f},
    // NaN goes to the lower bounds 0.01 and 0.05; infinities clamp.
    {kNaN, kNaN, 0.01f, 0.05f, -0.495f, 0.0f, 0.8f, 1.0f, 1.0f, 0.5f},
    {kInf, -kInf, 2.0f, 0.05f, 0.8f, -480.0f, 0.76f, 0.95f, 2.0f, 1.0f},
};

// Compares one row with the object's current values; the text in how names the update route in a
// failure message.
void ExpectDerived(const QoBonkelParams& p, const DerivedCase& c, const char* how)
{
    const DerivedValues& d = p.nextHit;
    SCOPED_TRACE(testing::Message() << how << " weight " << c.weight << " force " << c.force);
    EXPECT_NEAR(d.weightClamped, c.weightClamped, 1e-6f);
    EXPECT_NEAR(d.forceClamped, c.forceClamped, 1e-6f);
    EXPECT_NEAR(d.forceShape, c.forceClamped, 1e-6f);
    EXPECT_NEAR(d.frequencyWarp, c.frequencyWarp, 1e-6f);
    // A wider tolerance than the others, since cents run into the hundreds and their float steps
    // are coarser.
    EXPECT_NEAR(d.exciterPitchCents, c.pitchCents, 1e-3f);
    // Both pitches come from the same weight and must be equal to the last bit.
    EXPECT_EQ(d.resonatorPitchCents, d.exciterPitchCents);
    EXPECT_NEAR(d.exciterFade, c.exciterFade, 1e-6f);
    EXPECT_NEAR(d.resonatorFade, c.resonatorFade, 1e-6f);
    EXPECT_NEAR(d.wideGain, c.wideGain, 1e-6f);
    EXPECT_NEAR(d.narrowGain, c.narrowGain, 1e-6f);
}
}  // namespace

TEST_F(ParamsFixture, FactoryTagsAndDefaults)
{
    const auto log = heap.Allocations();
    // Just the object itself: neither the factory nor Init with defaults asks for list storage.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, Kind::Allocate);
    EXPECT_EQ(log[0].sourceName, "QoBonkelParams");
    EXPECT_EQ(log[0].line, 92);
    EXPECT_EQ(log[0].size, sizeof(QoBonkelParams));

    EXPECT_EQ(params->exciterSelectMode, 1);
    EXPECT_EQ(params->resonatorSelectMode, 1);
    EXPECT_EQ(params->exciterFileMask[0], 0xFFFFFFFFu);
    // The top bit is clear, so the default masks cover files 0 to 62.
    EXPECT_EQ(params->exciterFileMask[1], 0x7FFFFFFFu);
    EXPECT_EQ(params->resonatorFileMask[1], 0x7FFFFFFFu);
    EXPECT_EQ(params->fileCount, 0);
    EXPECT_TRUE(Items(params->ExciterList).empty());
    // The lists get their allocator when the object is made, so they can grow later without being
    // handed one.
    EXPECT_EQ(params->ExciterList.allocator, &heap);
    EXPECT_EQ(std::memcmp(&params->nextHit, &kDefaultDerivedValues, sizeof(DerivedValues)), 0);

    // Before any Force update forceClamped is 0, so the mode gain is 0.
    EXPECT_EQ(SetFloat(kParamWeight, 1.0f), QO_Success);
    EXPECT_EQ(params->nextHit.narrowGain, 0.0f);
    // A weight update leaves the force shape at its default 1, although the clamped force is still
    // 0.
    EXPECT_EQ(params->nextHit.forceShape, 1.0f);
}

TEST_F(ParamsFixture, FactoryOnNoMemoryReturnsNull)
{
    // The object from SetUp already exists; only requests from here on fail.
    heap.FailAll();
    EXPECT_EQ(CreateBonkelParams(&heap), nullptr);
    EXPECT_EQ(CreateBonkelParams(nullptr), nullptr);
    heap.ClearFailures();
}

// The fades and the narrow gain depend on both weight and force, so an update of either must
// recompute them with the stored clamp of the other. Three routes to the same pair have to agree.
TEST_F(ParamsFixture, DerivedValuesFromWeightAndForceInEveryUpdateOrder)
{
    for (const DerivedCase& c : kDerivedCases)
    {
        // Start from a different pair each time so that stale values show.
        Block start;
        // The pair 0.3 and 0.9 is in no row of the table.
        start.weight = 0.3f;
        start.force = 0.9f;
        ASSERT_EQ(SetBlock(start), QO_Success);

        Block b;
        b.weight = c.weight;
        b.force = c.force;
        ASSERT_EQ(SetBlock(b), QO_Success);
        ExpectDerived(*params, c, "block");

        ASSERT_EQ(SetBlock(start), QO_Success);
        // For weight 2 and force 0.02 the narrow gain is 2 after this call, still with force 0.9,
        // and drops to 1 when the force is clamped to 0.05.
        SetFloat(kParamWeight, c.weight);
        SetFloat(kParamForce, c.force);
        ExpectDerived(*params, c, "weight then force");

        ASSERT_EQ(SetBlock(start), QO_Success);
        // In this order the same row gives 0.5 first, still with weight 0.3, and then 1 once the
        // weight is 2.
        SetFloat(kParamForce, c.force);
        SetFloat(kParamWeight, c.weight);
        ExpectDerived(*params, c, "force then weight");
    }
}

TEST_F(ParamsFixture, OutputLevelGains)
{
    // The gain is 10 to the power dB / 20: -20 gives 0.1 and 24 gives 15.849. Levels above 24 are
    // held there; -96 and below are an exact 0, and so is NaN.
    const struct
    {
        float dB, gain;
    } cases[] = {{-96.0f, 0.0f}, {-100.0f, 0.0f}, {-kInf, 0.0f}, {kNaN, 0.0f},    {0.0f, 1.0f},
                 {-20.0f, 0.1f}, {30.0f, 15.848933f}, {24.0f, 15.848933f}, {kInf, 15.848933f}};
    for (const auto& c : cases)
    {
        ASSERT_EQ(SetFloat(kParamOutputLevel, c.dB), QO_Success);
        // Mute and unity have to be exact; the rest may differ by a few float steps.
        if (c.gain == 0.0f || c.gain == 1.0f)
            EXPECT_EQ(params->nextHit.outputGain, c.gain) << c.dB;  // exactly
        else
            EXPECT_FLOAT_EQ(params->nextHit.outputGain, c.gain) << c.dB;
    }
    // Just above the mute point the gain is small but not 0.
    SetFloat(kParamOutputLevel, -95.9f);
    // The formula gives about 1.6e-5 at -95.9 dB, so the mute is a step and not the end of a
    // curve.
    EXPECT_GT(params->nextHit.outputGain, 1.5e-5f);
    EXPECT_LT(params->nextHit.outputGain, 1.7e-5f);
}

TEST_F(ParamsFixture, StrikeCoarsenessAndLoopKeepRawAndClamp)
{
    // Outside 0 to 1 the value goes to the nearer bound, and NaN goes to 0.
    const struct
    {
        float v, clamped;
    } cases[] = {{0.3f, 0.3f}, {-0.5f, 0.0f}, {1.5f, 1.0f}, {kNaN, 0.0f}, {kInf, 1.0f}, {-kInf, 0.0f}};
    for (const auto& c : cases)
    {
        SetFloat(kParamStrikePoint, c.v);
        SetFloat(kParamCoarseness, c.v);
        EXPECT_EQ(params->nextHit.strikePoint, c.clamped) << c.v;
        EXPECT_EQ(params->nextHit.coarseness, c.clamped) << c.v;
        // The raw values keep what the host set.
        EXPECT_EQ(std::memcmp(&params->nextHit.strikePointRaw, &c.v, 4), 0) << c.v;
        EXPECT_EQ(std::memcmp(&params->nextHit.coarsenessRaw, &c.v, 4), 0) << c.v;
    }
    // Stored as given; the instance clamps where it uses it.
    SetFloat(kParamLoopInterval, -2.0f);
    EXPECT_EQ(params->nextHit.loopInterval, -2.0f);
    SetFloat(kParamLoopInterval, kNaN);
    EXPECT_TRUE(std::isnan(params->nextHit.loopInterval));
}

TEST_F(ParamsFixture, UnknownIdsAndRefusedInputChangeNothing)
{
    Block b;
    b.weight = 1.3f;
    b.force = 0.4f;
    b.fileCount = 6;
    ASSERT_EQ(SetBlock(b), QO_Success);
    // Taken after a block with unusual values, so that a fall back to the defaults would show as
    // well as a partial write.
    const std::string before = Describe(*params);

    float value = 0.7f;
    uint64_t wide = 0;
    // 17 and -1 lie just outside the known ids, and 0x7FFE is next to the id that is accepted and
    // ignored.
    for (int16_t id : {int16_t(17), int16_t(-1), int16_t(100), int16_t(-32768), int16_t(0x7FFE)})
    {
        EXPECT_EQ(params->SetParameter(id, &value, sizeof(value)), QO_UnknownParamId) << id;
        // The id is judged before the value.
        EXPECT_EQ(params->SetParameter(id, nullptr, 0), QO_UnknownParamId) << id;
    }
    // This id needs no value at all, so null with size 0 succeeds here and nowhere else in this
    // test.
    EXPECT_EQ(params->SetParameter(kParamIgnored, nullptr, 0), QO_Success);
    EXPECT_EQ(params->SetParameter(kParamIgnored, &value, sizeof(value)), QO_Success);

    // A value shorter than the id's type, or none at all.
    const struct
    {
        int16_t id;
        uint32_t size;
    } needs[] = {{kParamWeight, 4},  {kParamForceRandom, 4},         {kParamOutputLevel, 4},
                 {kParamExciterSelectMode, 2}, {kParamResonatorFixedIndex, 2}, {kParamFileCount, 4},
                 {kParamExciterFileMask, 8},   {kParamResonatorFileMask, 8}};
    for (const auto& n : needs)
    {
        // One byte short, such as 7 of 8 for a mask, is refused outright; no part of the value may
        // be taken. The 8-byte source keeps even a wrong full read inside the variable.
        EXPECT_EQ(params->SetParameter(n.id, &wide, n.size - 1), QO_Fail) << n.id;
        EXPECT_EQ(params->SetParameter(n.id, nullptr, n.size), QO_Fail) << n.id;
    }

    // Blocks that are short or missing.
    const std::vector<uint8_t> bytes = Block().Bytes();
    EXPECT_EQ(params->SetFromBlock(bytes.data(), kParamBlockSize - 1), QO_Fail);
    EXPECT_EQ(params->SetFromBlock(bytes.data(), 0), QO_Fail);
    EXPECT_EQ(params->SetFromBlock(nullptr, kParamBlockSize), QO_Fail);
    // Init must refuse a bad block before it resets anything, as the comparison below shows.
    EXPECT_EQ(params->Init(&heap, bytes.data(), kParamBlockSize - 1), QO_Fail);
    EXPECT_EQ(params->Init(&heap, nullptr, kParamBlockSize), QO_Fail);

    EXPECT_EQ(Describe(*params), before);

    // A longer buffer than needed is fine.
    EXPECT_EQ(params->SetParameter(kParamWeight, &wide, sizeof(wide)), QO_Success);
}

TEST_F(ParamsFixture, BlockMatchesTheSameValuesSetById)
{
    Block b;
    b.weight = 1.3f;
    b.force = 0.07f;
    b.loopInterval = 0.25f;
    b.strikePoint = 0.6f;
    b.coarseness = 0.2f;
    b.fileCount = 40;
    // Bits 0 and 31 of the low word and bit 0 of the high word stand for files 0, 31 and 32.
    b.exciterMask[0] = 0x80000001u;
    b.exciterMask[1] = 0x00000001u;
    b.resonatorMask[0] = 0x0000F0F0u;
    // The high byte reaches up to file 39, the last one below the count of 40.
    b.resonatorMask[1] = 0x000000FFu;
    b.outputLevel = -6.0f;
    b.weightRandom = 0.1f;
    b.forceRandom = 0.2f;
    b.strikeRandom = -0.3f;
    b.coarseRandom = 0.4f;

    // Modes and fixed indices come only by id; the block forces random choice.
    SetShort(kParamExciterSelectMode, 0);
    // Set to fixed choice first, otherwise the switch to random by the block would not show.
    SetShort(kParamResonatorSelectMode, 0);
    SetShort(kParamExciterFixedIndex, 3);
    SetShort(kParamResonatorFixedIndex, -2);
    ASSERT_EQ(SetBlock(b, 3), QO_Success);  // at an odd address
    EXPECT_EQ(params->exciterSelectMode, 1);
    EXPECT_EQ(params->resonatorSelectMode, 1);
    EXPECT_EQ(params->exciterFixedIndex, 3);
    EXPECT_EQ(params->resonatorFixedIndex, -2);
    EXPECT_EQ(Items(params->ExciterList), (std::vector<int32_t>{0, 31, 32}));
    const std::string fromBlock = Describe(*params, false);

    for (bool forceFirst : {false, true})
    {
        QoBonkelParams* byId = static_cast<QoBonkelParams*>(CreateBonkelParams(&heap));
        ASSERT_NE(byId, nullptr);
        byId->Init(&heap, nullptr, 0);
        // The Set helpers write through params, so the new object takes its place until the second
        // swap. The original must be back before the test ends, as the teardown frees what params
        // points to.
        std::swap(params, byId);
        SetShort(kParamExciterFixedIndex, 3);
        SetShort(kParamResonatorFixedIndex, -2);
        if (forceFirst)
            SetFloat(kParamForce, b.force);
        SetFloat(kParamWeight, b.weight);
        if (!forceFirst)
            SetFloat(kParamForce, b.force);
        SetFloat(kParamLoopInterval, b.loopInterval);
        SetFloat(kParamStrikePoint, b.strikePoint);
        SetFloat(kParamCoarseness, b.coarseness);
        SetInt(kParamFileCount, b.fileCount);
        // The second word of the block is the upper half of the 64-bit value.
        SetMask(kParamExciterFileMask, uint64_t(b.exciterMask[1]) << 32 | b.exciterMask[0]);
        SetMask(kParamResonatorFileMask, uint64_t(b.resonatorMask[1]) << 32 | b.resonatorMask[0]);
        SetFloat(kParamOutputLevel, b.outputLevel);
        SetFloat(kParamWeightRandom, b.weightRandom);
        SetFloat(kParamForceRandom, b.forceRandom);
        SetFloat(kParamStrikePointRandom, b.strikeRandom);
        SetFloat(kParamCoarsenessRandom, b.coarseRandom);
        std::swap(params, byId);
        EXPECT_EQ(Describe(*byId, false), fromBlock) << "force first " << forceFirst;
        // The teardown knows only the original object, so this one is returned by hand in each
        // round.
        byId->Term(&heap);
    }
}

TEST_F(ParamsFixture, InitWithoutBlockRestoresDefaultsButKeepsClampsCountModesAndLists)
{
    Block b;
    b.weight = 1.5f;
    b.force = 0.5f;
    b.fileCount = 5;
    // 0x16 has bits 1, 2 and 4 set.
    b.exciterMask[0] = 0x16u;
    b.exciterMask[1] = 0;
    b.outputLevel = -20.0f;
    b.weightRandom = 0.5f;
    ASSERT_EQ(SetBlock(b), QO_Success);
    EXPECT_EQ(Items(params->ExciterList), (std::vector<int32_t>{1, 2, 4}));
    EXPECT_EQ(Items(params->ResonatorList), Range(5));
    SetShort(kParamExciterSelectMode, 0);
    SetShort(kParamResonatorFixedIndex, 4);

    ASSERT_EQ(params->Init(&heap, nullptr, 0), QO_Success);
    DerivedValues expected = kDefaultDerivedValues;
    // The two clamps outlive the reset, so after Init they do not belong to the default values
    // around them. The next weight update would still be combined with force 0.5.
    expected.weightClamped = 1.5f;
    expected.forceClamped = 0.5f;
    EXPECT_EQ(std::memcmp(&params->nextHit, &expected, sizeof(expected)), 0);
    EXPECT_EQ(params->exciterFileMask[0], kDefaultFileMaskLow);
    EXPECT_EQ(params->exciterFileMask[1], kDefaultFileMaskHigh);
    EXPECT_EQ(params->weightRandomRange, 0.0f);
    // The count stays at 5 while the masks go back to their defaults.
    EXPECT_EQ(params->fileCount, 5);
    EXPECT_EQ(params->exciterSelectMode, 0);
    EXPECT_EQ(params->resonatorFixedIndex, 4);
    // The list is not rebuilt, so it still shows the old mask 0x16. With the default mask and
    // count 5 a rebuild would give 0 to 4.
    EXPECT_EQ(Items(params->ExciterList), (std::vector<int32_t>{1, 2, 4}));
}

TEST_F(ParamsFixture, DefaultMasksNeverOfferFile63)
{
    // 32 bits of the low word and 31 of the high word give 63 files, although 64 exist.
    ASSERT_EQ(SetInt(kParamFileCount, 64), QO_Success);
    EXPECT_EQ(Items(params->ExciterList), Range(63));
    EXPECT_EQ(Items(params->ResonatorList), Range(63));
}

TEST_F(ParamsFixture, MaskIdsRebuildOnlyTheirOwnListLowWordFirst)
{
    SetInt(kParamFileCount, 40);
    // The low word 0x80000001 gives files 0 and 31, and the high word 1 gives file 32. With the
    // words swapped the list would be 0, 32 and 63, and 63 would fall to the count of 40.
    ASSERT_EQ(SetMask(kParamExciterFileMask, 0x0000000180000001ull), QO_Success);
    EXPECT_EQ(Items(params->ExciterList), (std::vector<int32_t>{0, 31, 32}));
    EXPECT_EQ(Items(params->ResonatorList), Range(40));

    // 0x21 has bits 0 and 5 set.
    ASSERT_EQ(SetMask(kParamResonatorFileMask, 0x21ull), QO_Success);
    EXPECT_EQ(Items(params->ResonatorList), (std::vector<int32_t>{0, 5}));
    EXPECT_EQ(Items(params->ExciterList), (std::vector<int32_t>{0, 31, 32}));

    // Working lists belong to the file choice; no id touches them.
    params->ExciterWorkingList.Append(7);
    // The count rebuilds both file lists but must leave the appended 7 alone.
    SetInt(kParamFileCount, 3);
    EXPECT_EQ(Items(params->ExciterWorkingList), (std::vector<int32_t>{7}));
}

TEST_F(ParamsFixture, SmallerFileCountShrinksBothListsAndKeepsCapacity)
{
    SetInt(kParamFileCount, 64);
    const uint32_t exciterCapacity = params->ExciterList.capacity;
    const uint32_t resonatorCapacity = params->ResonatorList.capacity;
    // The default mask gives 63 indices; growing one append at a time leaves some room beyond
    // them.
    EXPECT_EQ(exciterCapacity, 75u);

    heap.ClearLog();
    SetInt(kParamFileCount, 3);
    // The log holds frees as well as allocations, so the lists were refilled in the storage they
    // had.
    EXPECT_TRUE(heap.Log().empty());
    EXPECT_EQ(Items(params->ExciterList), Range(3));
    EXPECT_EQ(Items(params->ResonatorList), Range(3));
    EXPECT_EQ(params->ExciterList.capacity, exciterCapacity);
    EXPECT_EQ(params->ResonatorList.capacity, resonatorCapacity);

    // A negative count acts like 0: the lists are emptied and their storage is kept.
    SetInt(kParamFileCount, -4);
    EXPECT_TRUE(Items(params->ExciterList).empty());
    EXPECT_EQ(params->ExciterList.capacity, exciterCapacity);
}

TEST_F(ParamsFixture, FailedAppendsDuringRebuildLeaveIndicesOut)
{
    // Fails only the growth of an array. The first storage of a list has the other tag and passes.
    heap.FailWhen([](const QoRecordingAllocator::Request& r) {
        return r.sourceName == "IQoPluginMemAlloc" && r.line == kArrayReallocateTag;
    });
    // Only the first index of each list gets storage.
    EXPECT_EQ(SetInt(kParamFileCount, 5), QO_Success);
    EXPECT_EQ(Items(params->ExciterList), (std::vector<int32_t>{0}));
    EXPECT_EQ(Items(params->ResonatorList), (std::vector<int32_t>{0}));
    heap.ClearFailures();
    // The count was stored despite the failed appends, so a rebuild with memory available
    // completes the list.
    params->RebuildLists();
    EXPECT_EQ(Items(params->ExciterList), Range(5));
}

TEST_F(ParamsFixture, CloneCopiesValuesWithExactSizeListsOnItsOwnAllocator)
{
    Block b;
    b.weight = 1.7f;
    b.force = 0.3f;
    b.fileCount = 5;
    b.resonatorMask[0] = 0x3u;
    b.resonatorMask[1] = 0;
    b.strikeRandom = 0.25f;
    ASSERT_EQ(SetBlock(b), QO_Success);
    // Leaves more capacity than items, so that a clone copying the capacity could be told from one
    // that copies the exact size.
    SetInt(kParamFileCount, 3);  // ExciterList: 3 items in capacity 5
    SetShort(kParamExciterSelectMode, 0);
    SetShort(kParamExciterFixedIndex, 2);
    params->ExciterWorkingList.Append(1);
    params->ExciterWorkingList.Append(2);
    ASSERT_EQ(params->ExciterList.capacity, 5u);

    // Declared apart from the source's allocator, so that each request shows whose memory the
    // clone uses.
    QoRecordingAllocator other;
    heap.ClearLog();
    QoBonkelParams* clone = params->Clone(&other);
    ASSERT_NE(clone, nullptr);
    EXPECT_TRUE(heap.Log().empty());  // nothing of the clone on the source's allocator
    // Describe leaves out capacities and allocators, which are meant to differ between the two.
    EXPECT_EQ(Describe(*clone), Describe(*params));
    EXPECT_EQ(clone->ExciterList.capacity, 3u);
    EXPECT_EQ(clone->ExciterWorkingList.capacity, 2u);
    EXPECT_EQ(clone->ResonatorWorkingList.items, nullptr);  // empty source: no storage
    EXPECT_EQ(clone->ResonatorWorkingList.allocator, &other);

    const auto log = other.Allocations();
    // One for the object and one for each of the three lists that hold items.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].sourceName, "QoBonkelParams");
    // A clone carries another tag than an object from the factory, which has 92.
    EXPECT_EQ(log[0].line, 112);
    EXPECT_EQ(log[0].size, sizeof(QoBonkelParams));
    // ExciterList, ExciterWorkingList, ResonatorList, each fresh and exact.
    const uint32_t sizes[] = {12, 8, 8};
    for (size_t i = 1; i < log.size(); ++i)
    {
        EXPECT_EQ(log[i].kind, Kind::Allocate) << i;
        EXPECT_EQ(log[i].sourceName, "IQoPluginMemAlloc") << i;
        EXPECT_EQ(log[i].line, kArrayAllocateTag) << i;
        EXPECT_EQ(log[i].size, sizes[i - 1]) << i;
    }
    // The clone goes back to the allocator it came from, not to the source's.
    EXPECT_EQ(clone->Term(&other), QO_Success);
    EXPECT_EQ(other.LiveBlockCount(), 0u);
    EXPECT_EQ(other.BadFreeCount(), 0u);
}

TEST_F(ParamsFixture, CloneWithoutMemory)
{
    SetInt(kParamFileCount, 4);
    params->ResonatorWorkingList.Append(3);

    QoRecordingAllocator none;
    none.FailAll();
    EXPECT_EQ(params->Clone(&none), nullptr);
    EXPECT_EQ(none.LiveBlockCount(), 0u);
    EXPECT_EQ(params->Clone(nullptr), nullptr);

    // The object itself comes, the ExciterList copy does not: that list
    // stays empty and the others are still copied.
    QoRecordingAllocator partial;
    // Counts from 0: request 0 is the object and request 1 is the storage of the ExciterList.
    partial.FailNth(1);
    QoBonkelParams* clone = params->Clone(&partial);
    ASSERT_NE(clone, nullptr);
    EXPECT_TRUE(Items(clone->ExciterList).empty());
    // No storage was obtained, so the pointer must be null for Term to have nothing to return for
    // this list.
    EXPECT_EQ(clone->ExciterList.items, nullptr);
    EXPECT_EQ(Items(clone->ResonatorList), Range(4));
    EXPECT_EQ(Items(clone->ResonatorWorkingList), (std::vector<int32_t>{3}));
    EXPECT_EQ(clone->fileCount, 4);
    EXPECT_EQ(clone->Term(&partial), QO_Success);
    EXPECT_EQ(partial.LiveBlockCount(), 0u);
    EXPECT_EQ(partial.BadFreeCount(), 0u);
}

TEST_F(ParamsFixture, TermReturnsListsInOrderThenTheObject)
{
    SetInt(kParamFileCount, 6);
    // Gives both working lists storage, so that all four lists have a block to return.
    params->ExciterWorkingList.Append(1);
    params->ResonatorWorkingList.Append(2);
    // Collected before Term, since afterwards the object can no longer be read. The two file lists
    // go first, then the two working lists, and the object last because it holds the pointers to
    // the others.
    const void* expected[] = {params->ExciterList.items, params->ResonatorList.items,
                              params->ExciterWorkingList.items, params->ResonatorWorkingList.items, params};
    heap.ClearLog();
    ASSERT_EQ(params->Term(&heap), QO_Success);
    // Keeps the teardown from calling Term again; it still checks the block counts.
    params = nullptr;
    const auto log = heap.Log();
    ASSERT_EQ(log.size(), 5u);
    for (size_t i = 0; i < log.size(); ++i)
    {
        EXPECT_EQ(log[i].kind, Kind::Free) << i;
        EXPECT_EQ(log[i].block, expected[i]) << i;
    }
}

// The wire-format constants against the layout a host is given, written out
// here: a changed offset, id, value size, code or limit fails by name.
TEST(WireFormat, BlockIdsValueSizesCodesAndLimitsAreTheDescribedOnes)
{
    // The offsets step by 4 except at the masks, which take two words each: 24, 32, then 40. The
    // last field at 56 ends the block at 60.
    const struct
    {
        const char* name;
        uint32_t actual, expected;
    } offsets[] = {
        {"Weight", kBlockWeight, 0},
        {"Force", kBlockForce, 4},
        {"LoopInterval", kBlockLoopInterval, 8},
        {"StrikePoint", kBlockStrikePoint, 12},
        {"Coarseness", kBlockCoarseness, 16},
        {"FileCount", kBlockFileCount, 20},
        {"ExciterFileMask (low word)", kBlockExciterMask, 24},
        {"ResonatorFileMask (low word)", kBlockResonatorMask, 32},
        {"OutputLevel", kBlockOutputLevel, 40},
        {"WeightRandom", kBlockWeightRandom, 44},
        {"ForceRandom", kBlockForceRandom, 48},
        {"StrikePointRandom", kBlockStrikePointRandom, 52},
        {"CoarsenessRandom", kBlockCoarsenessRandom, 56},
        {"block size", kParamBlockSize, 60},
    };
    for (const auto& o : offsets)
        EXPECT_EQ(o.actual, o.expected) << "block offset of " << o.name;

    const struct
    {
        const char* name;
        int16_t actual, expected;
        // The smallest value size that an update with this id accepts.
        int32_t bytes;
    } ids[] = {
        {"Weight", kParamWeight, 0, 4},
        {"WeightRandom", kParamWeightRandom, 1, 4},
        {"Force", kParamForce, 2, 4},
        {"ForceRandom", kParamForceRandom, 3, 4},
        {"StrikePoint", kParamStrikePoint, 4, 4},
        {"StrikePointRandom", kParamStrikePointRandom, 5, 4},
        {"Coarseness", kParamCoarseness, 6, 4},
        {"CoarsenessRandom", kParamCoarsenessRandom, 7, 4},
        {"LoopInterval", kParamLoopInterval, 8, 4},
        {"OutputLevel", kParamOutputLevel, 9, 4},
        {"ExciterSelectMode", kParamExciterSelectMode, 10, 2},
        {"ExciterFixedIndex", kParamExciterFixedIndex, 11, 2},
        {"ResonatorSelectMode", kParamResonatorSelectMode, 12, 2},
        {"ResonatorFixedIndex", kParamResonatorFixedIndex, 13, 2},
        {"FileCount", kParamFileCount, 14, 4},
        {"ExciterFileMask", kParamExciterFileMask, 15, 8},
        {"ResonatorFileMask", kParamResonatorFileMask, 16, 8},
        {"ignored id", kParamIgnored, 0x7FFF, 0},
    };
    for (const auto& i : ids)
    {
        EXPECT_EQ(i.actual, i.expected) << "id of " << i.name;
        // Looks the size up by the expected id, so a wrong constant does not hide a wrong size.
        EXPECT_EQ(BonkelParamValueBytes(i.expected), i.bytes) << "value bytes of id " << i.expected;
    }
    // -1 marks an unknown id and must stay distinct from 0, which is the size for the ignored id.
    for (int16_t unknown : {int16_t(-32768), int16_t(-1), int16_t(17), int16_t(100), int16_t(0x7FFE)})
        EXPECT_EQ(BonkelParamValueBytes(unknown), -1) << "id " << unknown;

    EXPECT_EQ(kBonkelTypeCode, 2);
    EXPECT_EQ(kBonkelCompanyId, 0u);
    EXPECT_EQ(kBonkelPluginId, 184u);
    EXPECT_EQ(kBonkelRegistrationReason, 1u);
    EXPECT_EQ(kBonkelTeardownLocation, 128u);
    // Random choice is 1, which is also the mode that a new object has and that a block restores.
    EXPECT_EQ(kSelectRandom, 1);
    EXPECT_EQ(kSelectFixed, 0);
    EXPECT_EQ(kDefaultFileMaskLow, 0xFFFFFFFFu);
    EXPECT_EQ(kDefaultFileMaskHigh, 0x7FFFFFFFu);
    // Equals the largest int8_t, the type in which the mode bank takes its count.
    EXPECT_EQ(kBonkelMaxModes, 127u);
    EXPECT_EQ(kBonkelMaxBreakpoints, 100u);
}
