// The host-side renderer against a scripted fake plug-in: what it hands the
// plug-in, which hits and files it records, and how it meets plug-in faults.
#include <gtest/gtest.h>

#include "FakeSourcePlugin.h"
#include "QoVariationGenerator.h"

// Drives QoSoundRenderer through the RendererTest fixture and compares two records of the same
// run: what the fake plug-in noted in script, and the hits, voices, samples or error the renderer
// returned. Sound(files, loops) builds a valid description, which a test then alters before
// calling Prepare or Render. The script outlives each renderer, so a test that loops or renders
// twice must clear a list before it can index it from zero. The last test needs no plug-in: it
// recomputes HitValues from a generator with the same seed.
TEST_F(RendererTest, HandsThePluginTheParameterBlockThenTheSelectParameters)
{
    QoSoundDescription sound = Sound(3, 1);
    sound.Value(kParamWeight) = 1.5f;
    sound.Value(kParamForce) = 0.25f;
    sound.Value(kParamLoopInterval) = 0.75f;
    sound.Value(kParamStrikePoint) = 0.125f;
    sound.Value(kParamCoarseness) = 0.5f;
    // Each 64-bit mask has different bits in its two halves, so swapped words would show: the low
    // word 5 is expected at byte 24 and the high word 0x80000001 at byte 28.
    sound.exciterMask = 0x8000000100000005ull;
    sound.resonatorMask = 0x0000000200000006ull;
    sound.Value(kParamOutputLevel) = -6.0f;
    sound.Value(kParamWeightRandom) = 0.1f;
    sound.Value(kParamForceRandom) = 0.2f;
    sound.Value(kParamStrikePointRandom) = 0.3f;
    sound.Value(kParamCoarsenessRandom) = 0.4f;
    sound.exciterSelectMode = 0;
    sound.exciterFixedIndex = 2;
    sound.resonatorSelectMode = 7;
    sound.resonatorFixedIndex = -3;
    QoSoundRenderer renderer(node, process, &heap);
    ASSERT_TRUE(renderer.Prepare(sound).ok);

    // Fifteen fields of four bytes each. This must be an ASSERT, as the reads below go up to byte
    // 59.
    ASSERT_EQ(script.block.size(), 60u);
    auto f32 = [&](size_t at) {
        float v;
        std::memcpy(&v, &script.block[at], 4);
        return v;
    };
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, &script.block[at], 4);
        return v;
    };
    EXPECT_EQ(f32(0), 1.5f);
    EXPECT_EQ(f32(4), 0.25f);
    EXPECT_EQ(f32(8), 0.75f);
    EXPECT_EQ(f32(12), 0.125f);
    EXPECT_EQ(f32(16), 0.5f);
    // The word between the floats and the masks equals the number of files, here three.
    EXPECT_EQ(u32(20), 3u);
    EXPECT_EQ(u32(24), 5u);
    EXPECT_EQ(u32(28), 0x80000001u);
    EXPECT_EQ(u32(32), 6u);
    EXPECT_EQ(u32(36), 2u);
    EXPECT_EQ(f32(40), -6.0f);
    EXPECT_EQ(f32(44), 0.1f);
    EXPECT_EQ(f32(48), 0.2f);
    EXPECT_EQ(f32(52), 0.3f);
    EXPECT_EQ(f32(56), 0.4f);
    // The order counts as well as the values. Mode 7 and index -3 are expected unchanged, so the
    // renderer must neither clamp nor reject them.
    const std::vector<std::pair<int16_t, int16_t>> expected = {{10, 0}, {11, 2}, {12, 7}, {13, -3}};
    EXPECT_EQ(script.setParameters, expected);
    EXPECT_EQ(script.executeCalls, 0);  // Prepare renders nothing
}

TEST_F(RendererTest, RecordsEveryHitWithItsFilesAndFrame)
{
    // Several files: every hit start asks for media. One file: only Init
    // does, and the hits are found from the voice's remaining duration.
    for (size_t files : {size_t(3), size_t(1)})
    {
        // Without this the second pass would compare its hits with the picks of the first.
        script.picks.clear();
        QoSoundRenderer renderer(node, process, &heap);
        const QoRenderResult result = renderer.Render(Sound(files, 3));
        ASSERT_TRUE(result.ok) << result.error;
        // Hits at whole buffers: 1000 frames round up to 1024; the last hit
        // ends after its 1000 frames.
        EXPECT_EQ(result.samples.size(), 1024u + 1024u + 1000u);
        ASSERT_EQ(result.hits.size(), 3u) << files;
        EXPECT_EQ(ImpulseFrames(result.samples), (std::vector<uint64_t>{0, 1024, 2048}));
        for (size_t h = 0; h < 3; ++h)
        {
            EXPECT_EQ(result.hits[h].startFrame, 1024u * h);
            EXPECT_EQ(result.hits[h].exciterFile, script.picks[h][0]) << h;
            EXPECT_EQ(result.hits[h].resonatorFile, script.picks[h][1]) << h;
            EXPECT_EQ(result.hits[h].mediaRequests, script.picks[h]) << h;
        }
        ASSERT_EQ(result.voices.size(), 1u);
        // Only the picks are cleared between passes, so the seed of this render is the last in the
        // list, not the first.
        EXPECT_EQ(result.voices[0].seed, script.seeds.back());
        // The expected length counts three hits of 1000 frames, 0.0625 s, without the rounding to
        // whole buffers that makes the output 3048 frames long.
        EXPECT_FLOAT_EQ(result.voices[0].expectedSeconds, 3000.0f / 48000.0f);
    }
}

TEST_F(RendererTest, VoicesFollowOneAnotherWithTheGapAndTheirOwnSeeds)
{
    QoSoundRenderer renderer(node, process, &heap);
    const QoRenderResult result = renderer.Render(Sound(2, 2), 3, 100);
    ASSERT_TRUE(result.ok) << result.error;
    ASSERT_EQ(result.voices.size(), 3u);
    // The first hit is padded to 1024 frames and the last keeps its 1000, so a voice has 2024
    // frames.
    const uint64_t voiceFrames = 1024 + 1000;
    for (uint32_t v = 0; v < 3; ++v)
    {
        // With the gap of 100 the voices start at 0, 2124 and 4248.
        EXPECT_EQ(result.voices[v].startFrame, v * (voiceFrames + 100));
        EXPECT_EQ(result.voices[v].frames, voiceFrames);
        EXPECT_EQ(result.voices[v].seed, script.seeds[v]);
    }
    EXPECT_NE(result.voices[0].seed, result.voices[1].seed);
    // Three voices have two gaps between them and none after the last: 6072 + 200 = 6272 frames.
    EXPECT_EQ(result.samples.size(), 3 * voiceFrames + 200);
    ASSERT_EQ(result.hits.size(), 6u);
    // At two hits a voice, index 4 is the first hit of the third voice.
    EXPECT_EQ(result.hits[4].voice, 2u);
    EXPECT_EQ(result.hits[4].startFrame, 2 * (voiceFrames + 100));

    // The same seed again gives the same voice seeds; the render re-seeds.
    const std::vector<uint32_t> first = script.seeds;
    script.seeds.clear();
    ASSERT_TRUE(renderer.Render(Sound(2, 2), 3, 100).ok);
    EXPECT_EQ(script.seeds, first);
}

TEST_F(RendererTest, EndlessVoicesStopAtTheLongestRender)
{
    // A loop count of zero means the voice has no end of its own, so only maxSeconds stops it.
    QoSoundDescription sound = Sound(2, 0);
    sound.maxSeconds = 0.1;
    QoSoundRenderer renderer(node, process, &heap);
    const QoRenderResult result = renderer.Render(sound);
    ASSERT_TRUE(result.ok) << result.error;
    // 0.1 s at 48000 frames a second; the cut falls inside the fifth hit, 704 frames after its
    // start at 4096.
    EXPECT_EQ(result.samples.size(), 4800u);
    EXPECT_TRUE(result.voices[0].truncated);
    EXPECT_EQ(result.hits.size(), 5u);  // starts at 0, 1024, 2048, 3072, 4096
}

TEST_F(RendererTest, RefusalsAndPluginFaultsEndCleanlyWithAReason)
{
    const struct
    {
        size_t files;
        Fault fault;
        bool missingMedia;
        const char* says;
    } cases[] = {
        {0, Fault::None, false, "No input files for Bonk"},
        {2, Fault::None, true, "not available"},
        {2, Fault::WritePastBuffer, false, "wrote past"},
        {2, Fault::BadState, false, "buffer state 3"},
    };
    for (const auto& c : cases)
    {
        script.fault = c.fault;
        QoSoundDescription sound = Sound(c.files, 2);
        // The list keeps its two entries and only their contents go, so this case gets past the
        // "No input files" refusal and fails when media is asked for.
        if (c.missingMedia)
            sound.files[0] = nullptr, sound.files[1] = nullptr;
        QoSoundRenderer renderer(node, process, &heap);
        const QoRenderResult result = renderer.Render(sound);
        EXPECT_FALSE(result.ok) << c.says;
        EXPECT_NE(result.error.find(c.says), std::string::npos) << result.error;
        // Checked while the renderer is still in scope, so a failed Render must itself have
        // released the plug-in's objects rather than leave them to the destructor.
        EXPECT_EQ(script.liveObjects, 0) << c.says;
    }
}

TEST_F(RendererTest, ChecksTheDescriptionBeforeTouchingThePlugin)
{
    // Each change spoils one field of an otherwise valid description, so the error can only come
    // from that field. For a bad parameter the message must contain its name.
    const struct
    {
        void (*change)(QoSoundDescription&);
        const char* says;
    } cases[] = {
        {[](QoSoundDescription& s) { s.bufferFrames = 0; }, "buffer size"},
        {[](QoSoundDescription& s) { s.bufferFrames = 510; }, "buffer size"},
        {[](QoSoundDescription& s) { s.bufferFrames = 4100; }, "buffer size"},
        {[](QoSoundDescription& s) { s.loopCount = -1; }, "negative"},
        {[](QoSoundDescription& s) { s.Value(kParamWeight) = std::nanf(""); }, "Weight"},
        {[](QoSoundDescription& s) { s.Value(kParamOutputLevel) = INFINITY; }, "OutputLevel"},
        {[](QoSoundDescription& s) { s.maxSeconds = 0; }, "seconds"},
    };
    for (const auto& c : cases)
    {
        QoSoundDescription sound = Sound(1, 1);
        c.change(sound);
        QoSoundRenderer renderer(node, process, &heap);
        const QoRenderResult result = renderer.Render(sound);
        EXPECT_FALSE(result.ok);
        EXPECT_NE(result.error.find(c.says), std::string::npos) << result.error;
    }
    // Checked once after the loop, as the count covers all the cases: a single allocation in one
    // of them fails the test.
    EXPECT_EQ(heap.AllocationCount(), 0u);
    EXPECT_TRUE(script.block.empty());
}

TEST(RendererHitValues, FirstHitPlaysTheValuesAsSetLaterHitsTheDrawsOfTheHitBefore)
{
    QoSoundDescription sound;
    sound.Value(kParamWeight) = 1.0f;
    sound.Value(kParamForce) = 0.5f;
    sound.Value(kParamStrikePoint) = 0.25f;
    sound.Value(kParamCoarseness) = 0.0f;
    sound.Value(kParamWeightRandom) = 0.5f;
    sound.Value(kParamForceRandom) = 0.25f;
    sound.Value(kParamStrikePointRandom) = 1.0f;
    sound.Value(kParamCoarsenessRandom) = 0.0f;
    const uint32_t seed = 12345;

    // Hits are numbered from 1, and hit 1 uses no draw.
    const QoHitValues first = QoSoundRenderer::HitValues(sound, seed, 1);
    EXPECT_EQ(first.Value(kParamWeight), 1.0f);
    EXPECT_EQ(first.Value(kParamForce), 0.5f);
    EXPECT_EQ(first.Value(kParamStrikePoint), 0.25f);

    // Walk the voice's generator draw by draw, four draws a hit in the order
    // Weight, Force, StrikePoint, Coarseness, and compare with the listing.
    QoVariationGenerator random(seed);
    auto draw = [&](float range) { return random.Offset(range); };
    for (uint32_t hit = 2; hit <= 40; ++hit)
    {
        // Separate statements fix the order of the draws; as arguments of one call their order
        // would be unspecified.
        const float w = 1.0f + draw(0.5f);
        const float f = 0.5f + draw(0.25f);
        const float s = 0.25f + draw(1.0f);
        // The zero range adds nothing, but the call keeps the walk at four draws a hit.
        const float c = 0.0f + draw(0.0f);
        // HitValues gets only the seed and the hit number, while the generator above runs on from
        // hit to hit. Hit 2 takes draws 1 to 4, hit 3 draws 5 to 8, and hit 40 draws 153 to 156.
        const QoHitValues v = QoSoundRenderer::HitValues(sound, seed, hit);
        ASSERT_EQ(v.Value(kParamWeight), w) << hit;
        ASSERT_EQ(v.Value(kParamForce), f) << hit;
        ASSERT_EQ(v.Value(kParamStrikePoint), s) << hit;
        ASSERT_EQ(v.Value(kParamCoarseness), c) << hit;
        // Offsets only add to the set value: 1.0 with a range of 0.5 stays between 1.0 and 1.5.
        EXPECT_GE(v.Value(kParamWeight), 1.0f);
        EXPECT_LE(v.Value(kParamWeight), 1.5f);
    }
}
