// Every reader of the parameter table against the table: the plug-in's
// clamps, the host kit's defaults, block and checks, the library's value
// warnings, the command line's options and help, the LV2 instrument's ports
// and the formats' documents (the scene schema, FORMATS.md). A row added to the table without its use somewhere fails here by
// the row's name.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "ParameterNames.h"
#include "ProgramRunner.h"
#include "QO/SoundEngine/Plugins/QoBonkelWireFormat.h"
#include "QoBonkel.h"
#include "QoBonkelParams.h"
#include "QoHostAllocator.h"
#include "QoSoundDescription.h"
#include "SceneFile.h"
#include "SoundSettings.h"
#include "ValueText.h"
#include "ValueWarnings.h"

namespace
{
struct Params
{
    QoHostAllocator heap;
    QoBonkelParams* p = nullptr;
    Params()
    {
        p = static_cast<QoBonkelParams*>(CreateBonkelParams(&heap));
        p->Init(&heap, nullptr, 0);
    }
    ~Params() { p->Term(&heap); }
};

// What the plug-in makes of a float parameter set to `v`: the value it uses
// (OutputLevel: the level its gain stands for, -96 once muted; LoopInterval:
// the interval a one-frame sound repeats at, from the instance's iteration
// length). False for a row the plug-in has no clamp for.
bool PluginUses(const BonkelParamInfo& row, float v, float& used)
{
    if (row.id == kParamLoopInterval)
    {
        const QoBonkel::IterationInputs in = {0, 1.0f, 0, 4, 0.0f, 0.0f, v, 48000};
        used = float(QoBonkel::IterationFrames(in)) / 48000.0f;
        return true;
    }
    Params params;
    if (params.p->SetParameter(row.id, &v, sizeof(v)) != QO_Success)
        return false;
    const DerivedValues& d = params.p->nextHit;
    switch (row.id)
    {
    case kParamWeight: used = d.weightClamped; return true;
    case kParamForce: used = d.forceClamped; return true;
    case kParamStrikePoint: used = d.strikePoint; return true;
    case kParamCoarseness: used = d.coarseness; return true;
    case kParamOutputLevel: used = d.outputGain == 0.0f ? -96.0f : 20.0f * std::log10(d.outputGain); return true;
    default: return false;
    }
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}
}  // namespace

TEST(ParameterTable, ThePluginClampsEveryClampedRowToItsRange)
{
    for (const BonkelParamInfo& row : kBonkelParams)
    {
        if (!row.clamped)
            continue;
        SCOPED_TRACE(row.name);
        const float span = row.high - row.low;
        const struct
        {
            float set, expected;
        } cases[] = {
            {row.low - span, row.low},
            {row.high + span, row.high},
            {row.low + span / 4, row.low + span / 4},
            {NAN, row.low},
        };
        for (const auto& c : cases)
        {
            float used = 0.0f;
            ASSERT_TRUE(PluginUses(row, c.set, used)) << "no reading of what the plug-in makes of this row";
            // The interval comes back through whole frames, the level through a gain.
            EXPECT_NEAR(used, c.expected, std::fabs(c.expected) * 1e-5f + 1e-4f) << "set " << c.set;
        }
    }
}

TEST(ParameterTable, TheHostKitsDefaultsBlockAndChecksFollowTheTable)
{
    QoSoundDescription sound;
    EXPECT_EQ(sound.exciterMask, uint64_t(kDefaultFileMaskHigh) << 32 | kDefaultFileMaskLow);
    EXPECT_EQ(sound.resonatorMask, sound.exciterMask);
    const int16_t selects[] = {sound.exciterSelectMode, sound.exciterFixedIndex, sound.resonatorSelectMode,
                               sound.resonatorFixedIndex};
    for (int16_t id = kParamExciterSelectMode; id <= kParamResonatorFixedIndex; ++id)
        EXPECT_EQ(selects[id - kParamExciterSelectMode], BonkelParam(id).defaultValue) << BonkelParam(id).name;

    // Each float gets a value of its own; the block the host builds must put
    // it where the plug-in reads it.
    float distinct = 0.25f;
    for (const BonkelParamInfo& row : kBonkelParams)
        if (row.type == BonkelParamType::Float32)
        {
            ASSERT_NE(sound.Float(row.id), nullptr) << row.name;
            EXPECT_EQ(*sound.Float(row.id), row.defaultValue) << row.name;
            *sound.Float(row.id) = distinct;
            distinct += 0.0625f;
        }
    sound.files.resize(3);
    sound.exciterMask = 0x0000000500000006ull;
    sound.resonatorMask = 0x0000000300000001ull;
    const std::vector<uint8_t> block = sound.ParameterBlock();
    ASSERT_EQ(block.size(), kParamBlockSize);
    for (const BonkelParamInfo& row : kBonkelParams)
    {
        if (row.blockOffset == kNoBlockOffset)
            continue;
        const uint8_t* at = block.data() + row.blockOffset;
        if (row.type == BonkelParamType::Float32)
        {
            float v;
            std::memcpy(&v, at, 4);
            EXPECT_EQ(v, *sound.Float(row.id)) << row.name;
        }
        else if (row.type == BonkelParamType::Int32)
        {
            int32_t v;
            std::memcpy(&v, at, 4);
            EXPECT_EQ(v, 3) << row.name;
        }
        else if (row.type == BonkelParamType::Mask64)
        {
            uint32_t words[2];
            std::memcpy(words, at, 8);
            const uint64_t mask = row.id == kParamExciterFileMask ? sound.exciterMask : sound.resonatorMask;
            EXPECT_EQ(words[0], uint32_t(mask)) << row.name;
            EXPECT_EQ(words[1], uint32_t(mask >> 32)) << row.name;
        }
    }
    // The plug-in reads the same block back into the same values.
    Params params;
    ASSERT_EQ(params.p->SetFromBlock(block.data(), uint32_t(block.size())), QO_Success);
    EXPECT_EQ(params.p->nextHit.weightRaw, sound.Value(kParamWeight));
    EXPECT_EQ(params.p->nextHit.forceRaw, sound.Value(kParamForce));
    EXPECT_EQ(params.p->nextHit.strikePointRaw, sound.Value(kParamStrikePoint));
    EXPECT_EQ(params.p->nextHit.coarsenessRaw, sound.Value(kParamCoarseness));
    EXPECT_EQ(params.p->nextHit.loopInterval, sound.Value(kParamLoopInterval));
    EXPECT_EQ(params.p->weightRandomRange, sound.Value(kParamWeightRandom));
    EXPECT_EQ(params.p->forceRandomRange, sound.Value(kParamForceRandom));
    EXPECT_EQ(params.p->strikePointRandomRange, sound.Value(kParamStrikePointRandom));
    EXPECT_EQ(params.p->coarsenessRandomRange, sound.Value(kParamCoarsenessRandom));
    EXPECT_FLOAT_EQ(params.p->nextHit.outputGain, std::pow(10.0f, sound.Value(kParamOutputLevel) / 20.0f));
    EXPECT_EQ(params.p->fileCount, 3);
    EXPECT_EQ(params.p->exciterFileMask[1], 5u);
    EXPECT_EQ(params.p->resonatorFileMask[0], 1u);

    // A value that is not a number is refused by the name the table gives.
    for (const BonkelParamInfo& row : kBonkelParams)
        if (row.type == BonkelParamType::Float32)
        {
            QoSoundDescription bad;
            bad.files.resize(1);
            *bad.Float(row.id) = NAN;
            EXPECT_EQ(bad.Check(), std::string(row.name) + " is not a finite number");
        }
}

TEST(ParameterTable, TheLibraryWarnsBeyondEveryRangeAndNotAtItsEnds)
{
    const bonkel::ValueSource source = [](const std::string& key) { return "<" + key + ">"; };
    for (const BonkelParamInfo& row : kBonkelParams)
    {
        if (!row.clamped)
            continue;
        SCOPED_TRACE(row.name);
        const std::string key = bonkel::ParameterKey(row);
        for (float ok : {row.low + (row.high - row.low) / 2, row.high})
        {
            QoSoundDescription sound;
            *sound.Float(row.id) = ok;
            std::vector<std::string> warnings;
            std::string error;
            ASSERT_TRUE(bonkel::CheckSoundValues(sound, 1, source, warnings, error)) << error;
            EXPECT_TRUE(warnings.empty()) << ok << ": " << warnings.front();
        }
        QoSoundDescription sound;
        *sound.Float(row.id) = row.high + 1.0f;
        std::vector<std::string> warnings;
        std::string error;
        ASSERT_TRUE(bonkel::CheckSoundValues(sound, 1, source, warnings, error)) << error;
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].rfind("<" + key + "> ", 0), 0u) << warnings[0];
        EXPECT_NE(warnings[0].find(bonkel::ShortFloat(row.high)), std::string::npos) << warnings[0];
        EXPECT_EQ(bonkel::PluginValue(key.c_str(), row.high + 1.0f), row.high);

        // A random range that carries the value past the clamp names the range.
        if (row.randomRange != kNoParam)
        {
            QoSoundDescription varied;
            varied.loopCount = 2;
            *varied.Float(row.id) = row.high;
            *varied.Float(row.randomRange) = 0.5f;
            warnings.clear();
            ASSERT_TRUE(bonkel::CheckSoundValues(varied, 1, source, warnings, error)) << error;
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].rfind("<" + bonkel::ParameterKey(BonkelParam(row.randomRange)) + "> ", 0), 0u)
                << warnings[0];
        }
    }
}

TEST(ParameterTable, TheCommandLineOffersEveryParameterWithTheTablesHelp)
{
    const ProgramOutput help = RunProgram({BONKEL_PROGRAM, "render", "--help"});
    ASSERT_EQ(help.exitCode, 0) << help.err;
    // CLI11 wraps long descriptions: compare with the whitespace folded.
    const std::string text = std::regex_replace(help.out, std::regex("\\s+"), " ");
    for (const BonkelParamInfo& row : kBonkelParams)
    {
        if (row.id == kParamFileCount)  // the files given set it
            continue;
        SCOPED_TRACE(row.name);
        EXPECT_NE(text.find(bonkel::ParameterOption(row) + " "), std::string::npos);
        EXPECT_NE(text.find(bonkel::ParameterHelp(row)), std::string::npos);
        if (row.clamped)
        {
            EXPECT_NE(text.find("(the plug-in uses " + bonkel::RangeText(row) + ")"), std::string::npos);
        }
    }
}

namespace
{
// A distinct value inside each float row's range (the random ranges: a
// small one), the `k`th of a set.
float RowValue(const BonkelParamInfo& row, int k)
{
    const float step = float(k + 1) / 32.0f;
    return row.clamped ? row.low + (row.high - row.low) * step : step / 2.0f;
}

std::string Json(float v)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.9g", double(v));
    return text;
}

void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

// Whether `text` names `name` with `value` ("Weight 1.25", not "Weight 1.255").
bool Names(const std::string& text, const std::string& name, float value)
{
    const std::string said = name + " " + bonkel::ShortFloat(value);
    for (size_t at = text.find(said); at != std::string::npos; at = text.find(said, at + 1))
        if (at + said.size() == text.size() || !std::isdigit(static_cast<unsigned char>(text[at + said.size()])))
            return true;
    return false;
}
}  // namespace

// Every float row is read from a sound file and from a scene event by its
// key, set by its option, and shown in -v's line of what the plug-in plays.
TEST(ParameterTable, SoundFilesScenesOptionsAndTheValuesLineCarryEveryFloatRow)
{
    // A folder of this process's own: builds side by side run this test at once.
    const std::string folder = testing::TempDir() + "parameter-table-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << folder;
    std::string keys;
    int k = 0;
    for (const BonkelParamInfo& row : kBonkelParams)
        if (row.type == BonkelParamType::Float32)
            keys += ", \"" + bonkel::ParameterKey(row) + "\": " + Json(RowValue(row, k++));
    const std::string soundPath = folder + "/every-row.json";
    WriteText(soundPath, "{\"files\": [\"" BONKEL_DEMO_MEDIA "/wood-1.bonk\"]" + keys + "}");
    const std::string scenePath = folder + "/every-row-scene.json";
    WriteText(scenePath, "{\"events\": [{\"time\": 0, \"sound\": {\"files\": [\"a.bonk\"]}" + keys + "}]}");

    bonkel::SoundSettings sound;
    std::string error;
    ASSERT_TRUE(bonkel::ReadSoundFile(soundPath, sound, error)) << error;
    bonkel::SceneSettings scene;
    ASSERT_TRUE(bonkel::ReadSceneFile(scenePath, folder, scene, error)) << error;
    ASSERT_EQ(scene.events.size(), 1u);
    std::vector<std::string> args = {BONKEL_PROGRAM, "render", "-s", soundPath, "-v", "-q", "-o",
                                     folder + "/every-row.wav"};
    k = 0;
    for (const BonkelParamInfo& row : kBonkelParams)
        if (row.type == BonkelParamType::Float32)
        {
            SCOPED_TRACE(row.name);
            const float v = RowValue(row, k);
            EXPECT_EQ(sound.sound.Value(row.id), v);
            EXPECT_EQ(scene.events[0].settings.sound.Value(row.id), v);
            EXPECT_EQ(scene.events[0].ownKeys.count(bonkel::ParameterKey(row)), 1u);
            args.push_back(bonkel::ParameterOption(row));
            args.push_back(Json(RowValue(row, k + 16)));
            ++k;
        }

#ifdef BONKEL_HAVE_PLUGIN
    const ProgramOutput run = RunProgram(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const size_t line = run.out.find("the plug-in plays ");
    ASSERT_NE(line, std::string::npos) << run.out;
    const std::string plays = run.out.substr(line, run.out.find('\n', line) - line);
    const size_t split = plays.find("; random ranges");
    ASSERT_NE(split, std::string::npos) << plays;
    k = 0;
    for (const BonkelParamInfo& row : kBonkelParams)
        if (row.type == BonkelParamType::Float32)
        {
            const float v = RowValue(row, 16 + k++);
            if (bonkel::IsRandomRange(row))
                continue;
            EXPECT_TRUE(Names(plays.substr(0, split), row.name, v)) << row.name << " " << v << ": " << plays;
            if (row.randomRange != kNoParam)
            {
                const BonkelParamInfo& range = BonkelParam(row.randomRange);
                int rangeK = 0;
                for (const BonkelParamInfo& r : kBonkelParams)
                    if (r.type == BonkelParamType::Float32 && r.id < range.id)
                        ++rangeK;
                EXPECT_TRUE(Names(plays.substr(split), row.name, RowValue(range, 16 + rangeK)))
                    << range.name << ": " << plays;
            }
        }
#endif
    for (const char* name : {"/every-row.json", "/every-row-scene.json", "/every-row.wav"})
        std::remove((folder + name).c_str());
    rmdir(folder.c_str());
}

// Rows the instrument has no port for, and why. A row added to the table
// fails the test below until the instrument's .ttl has a port of its symbol
// or the row is named here.
const std::map<int16_t, const char*> kNoInstrumentPort = {
    {kParamForce, "a note's velocity times the force_scale port sets it"},
    {kParamLoopInterval, "every note plays one hit"},
    {kParamFileCount, "the files the instrument loads set it"},
    {kParamExciterFileMask, "every loaded file is a candidate; the select and index ports choose"},
    {kParamResonatorFileMask, "every loaded file is a candidate; the select and index ports choose"},
};

TEST(ParameterTable, TheInstrumentHasAPortForEveryRowWithTheTablesRangeAndDefault)
{
    const std::string ttl = ReadText(BONKEL_LV2_TTL);
    ASSERT_FALSE(ttl.empty()) << BONKEL_LV2_TTL;
    for (const BonkelParamInfo& row : kBonkelParams)
    {
        SCOPED_TRACE(row.name);
        // A port is the bracketed block that names the symbol, its brackets
        // on lines of their own (a comment may hold "[0, range]").
        const size_t at = ttl.find("lv2:symbol \"" + std::string(row.symbol) + "\"");
        if (kNoInstrumentPort.count(row.id) != 0)
        {
            EXPECT_EQ(at, std::string::npos) << "a port for a row said to have none";
            continue;
        }
        ASSERT_NE(at, std::string::npos) << "no port \"" << row.symbol << "\" in " << BONKEL_LV2_TTL
                                         << " (add one, or name the row in kNoInstrumentPort)";
        const size_t start = ttl.rfind("[\n", at);
        const std::string port = ttl.substr(start, ttl.find("\n\t]", at) - start);
        EXPECT_NE(port.find("lv2:InputPort , lv2:ControlPort"), std::string::npos) << port;
        const auto number = [&](const char* property) {
            std::smatch m;
            const std::regex pattern(std::string(property) + "\\s+(-?[0-9.eE+-]+)");
            return std::regex_search(port, m, pattern) ? std::stof(m[1]) : NAN;
        };
        EXPECT_EQ(number("lv2:default"), row.defaultValue);
        if (row.clamped)
        {
            EXPECT_EQ(number("lv2:minimum"), row.low);
            EXPECT_EQ(number("lv2:maximum"), row.high);
        }
    }
}

// The sound and scene formats' documents against the table: the JSON
// schema's float keys (default, no bounds: values beyond the range are read
// and warned about, and the range named in the description), its integer
// keys' bounds and defaults, and the row of every key in FORMATS.md.
TEST(ParameterTable, TheSchemaAndTheFormatsTableFollowTheTable)
{
    const nlohmann::json schema = nlohmann::json::parse(ReadText(BONKEL_SCENE_SCHEMA));
    // FORMATS.md writes minus as U+2212.
    const std::string formats = std::regex_replace(ReadText(BONKEL_FORMATS_MD), std::regex("\xE2\x88\x92"), "-");
    ASSERT_FALSE(formats.empty()) << BONKEL_FORMATS_MD;
    for (const BonkelParamInfo& row : kBonkelParams)
    {
        if (row.id == kParamFileCount)  // the files given set it
            continue;
        SCOPED_TRACE(row.name);
        const std::string key = bonkel::ParameterKey(row);
        const std::string defaultText = row.type == BonkelParamType::Mask64 ? "`0x7FFFFFFFFFFFFFFF`"
                                        : row.id == kParamExciterSelectMode || row.id == kParamResonatorSelectMode
                                            ? "`\"random\"`"
                                            : bonkel::ShortFloat(row.defaultValue);
        for (const char* object : {"sound", "event"})
        {
            SCOPED_TRACE(object);
            const nlohmann::json& properties = schema["$defs"][object]["properties"];
            ASSERT_TRUE(properties.contains(key)) << key;
            const nlohmann::json& p = properties[key];
            switch (row.type)
            {
            case BonkelParamType::Float32:
                EXPECT_EQ(p.value("type", ""), "number");
                EXPECT_EQ(p.value("default", NAN), row.defaultValue);
                EXPECT_FALSE(p.contains("minimum") || p.contains("maximum")) << p;
                if (row.clamped)
                {
                    EXPECT_NE(p.value("description", "").find("the plug-in uses " + bonkel::ShortFloat(row.low) +
                                                              " to " + bonkel::ShortFloat(row.high)),
                              std::string::npos)
                        << p;
                }
                break;
            case BonkelParamType::Int16:
            {
                // A select mode is a name or a number; an index a number.
                const nlohmann::json& number = p.contains("oneOf") ? p["oneOf"][1] : p;
                EXPECT_EQ(number.value("type", ""), "integer") << p;
                EXPECT_EQ(number.value("minimum", 0), INT16_MIN) << p;
                EXPECT_EQ(number.value("maximum", 0), INT16_MAX) << p;
                if (p.contains("oneOf"))
                    EXPECT_EQ(p.value("default", ""), row.defaultValue == kSelectRandom ? "random" : "fixed");
                else
                    EXPECT_EQ(p.value("default", NAN), row.defaultValue);
                break;
            }
            case BonkelParamType::Mask64:
                EXPECT_EQ(p.value("type", nlohmann::json()), nlohmann::json({"integer", "string"})) << p;
                break;
            case BonkelParamType::Int32: break;
            }
        }

        // | `key` | type | default | `--option` | meaning |
        std::smatch m;
        const std::regex line("\\n\\| `" + key + "` \\|[^|]*\\| ([^|]*) \\| `([^`]*)`[^|]*\\|([^\\n]*)");
        ASSERT_TRUE(std::regex_search(formats, m, line)) << "no row of " << key << " in " << BONKEL_FORMATS_MD;
        EXPECT_EQ(m[1].str(), defaultText);
        EXPECT_EQ(m[2].str(), bonkel::ParameterOption(row));
        if (row.clamped)
        {
            EXPECT_NE(m[3].str().find(bonkel::ShortFloat(row.low) + " to " + bonkel::ShortFloat(row.high)),
                      std::string::npos)
                << m[3];
        }
    }
}
