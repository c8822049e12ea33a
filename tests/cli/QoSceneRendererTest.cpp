// The scene mixer against the scripted fake plug-in: voices land on their
// exact frames, overlap and add, pan with constant power, stream in bounded
// blocks, and every voice ends cleanly whatever goes wrong.
#include <gtest/gtest.h>

#include <tuple>

#include "FakeSourcePlugin.h"
#include "QoSceneRenderer.h"
#include "QoSoundParameters.h"
#include "QoSoundVoice.h"

namespace
{
struct Mixed
{
    QoSceneResult result;
    std::vector<float> samples;  // interleaved
    std::vector<QoHitInfo> hits;
    size_t largestBlock = 0;
};

Mixed Mix(QoSceneRenderer& renderer, const std::vector<QoSceneEvent>& events, uint32_t channels)
{
    Mixed m;
    m.result = renderer.Render(
        events, channels,
        [&m, channels](const float* data, size_t frames) {
            m.samples.insert(m.samples.end(), data, data + frames * channels);
            m.largestBlock = std::max(m.largestBlock, frames);
            return true;
        },
        [&m](const QoHitInfo& hit) { m.hits.push_back(hit); });
    return m;
}

QoSceneEvent Event(QoSoundDescription sound, uint64_t at, uint32_t seed, float gain = 1.0f, float pan = 0.0f)
{
    QoSceneEvent e;
    e.sound = std::move(sound);
    e.sound.seed = seed;
    e.startFrame = at;
    e.gain = gain;
    e.pan = pan;
    return e;
}
}  // namespace

// The defining property: the mix is each voice rendered alone, shifted to
// its frame, and added. Three files make the fake pick files with its
// random integers, so a voice that drew from the wrong stream differs.
TEST_F(RendererTest, SceneIsTheSumOfItsVoicesRenderedAloneAndShifted)
{
    script.iterationLength = 700;
    const QoSoundDescription a = Sound(3, 3, 64);   // 2100 frames
    const QoSoundDescription b = Sound(3, 2, 256);  // 1400 frames
    const std::vector<QoSceneEvent> events = {Event(b, 1501, 9), Event(a, 37, 4)};

    QoHostGlobalContext aloneProcess{1};
    QoSoundRenderer alone(node, aloneProcess, &heap);
    QoSoundDescription aSeeded = events[1].sound;
    QoSoundDescription bSeeded = events[0].sound;
    const QoRenderResult ra = alone.Render(aSeeded);
    const QoRenderResult rb = alone.Render(bSeeded);
    ASSERT_TRUE(ra.ok && rb.ok);

    QoSceneRenderer scene(node, process, &heap);
    const Mixed m = Mix(scene, events, 1);
    ASSERT_TRUE(m.result.ok) << m.result.error;
    std::vector<float> expected(1501 + rb.samples.size(), 0.0f);
    for (size_t i = 0; i < ra.samples.size(); ++i)
        expected[37 + i] += ra.samples[i];
    for (size_t i = 0; i < rb.samples.size(); ++i)
        expected[1501 + i] += rb.samples[i];
    ASSERT_EQ(m.samples.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(m.samples[i], expected[i]) << "frame " << i;
    EXPECT_EQ(m.result.frames, expected.size());

    // Hits at their frames in the scene, named by event, with the files the
    // voice alone picked.
    ASSERT_EQ(ra.hits.size(), 3u);
    ASSERT_EQ(rb.hits.size(), 2u);
    EXPECT_EQ(m.result.hitCount, 5u);
    std::vector<std::tuple<uint64_t, uint32_t, int32_t, int32_t>> seen, want;
    for (const QoHitInfo& h : m.hits)
        seen.emplace_back(h.startFrame, h.voice, h.exciterFile, h.resonatorFile);
    for (const QoHitInfo& h : ra.hits)
        want.emplace_back(h.startFrame + 37, 1u, h.exciterFile, h.resonatorFile);
    for (const QoHitInfo& h : rb.hits)
        want.emplace_back(h.startFrame + 1501, 0u, h.exciterFile, h.resonatorFile);
    std::sort(seen.begin(), seen.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(seen, want);
    EXPECT_EQ(m.result.voices[1].startFrame, 37u);
    EXPECT_EQ(m.result.voices[0].frames, rb.samples.size());
}

TEST_F(RendererTest, SceneStreamsInBoundedBlocksUpToTheLastVoicesEnd)
{
    script.iterationLength = 1000;
    // Voices far apart: silence between them is streamed, not held. (The
    // fake starts a hit with a buffer, so 200-frame buffers keep its hits
    // 1000 frames apart.)
    const std::vector<QoSceneEvent> events = {Event(Sound(1, 1, 200), 0, 1), Event(Sound(1, 2, 200), 100000, 2)};
    QoSceneRenderer scene(node, process, &heap);
    const Mixed m = Mix(scene, events, 1);
    ASSERT_TRUE(m.result.ok) << m.result.error;
    EXPECT_EQ(m.samples.size(), 102000u);
    EXPECT_LE(m.largestBlock, size_t(QoSceneRenderer::kBlockFrames));
    std::vector<size_t> impulses;
    for (size_t i = 0; i < m.samples.size(); ++i)
        if (m.samples[i] != 0.0f)
            impulses.push_back(i);
    EXPECT_EQ(impulses, (std::vector<size_t>{0, 100000, 101000}));
}

// Gain and pan from a table; the fake's impulse of 1 shows each channel's
// gain directly.
TEST_F(RendererTest, ScenePlacesVoicesWithGainAndConstantPowerPan)
{
    const struct
    {
        float gain, pan, left, right;
    } cases[] = {
        {1.0f, -1.0f, 1.0f, 0.0f},
        {1.0f, 1.0f, 0.0f, 1.0f},
        {1.0f, 0.0f, 0.70710678f, 0.70710678f},
        {0.5f, 0.5f, 0.5f * 0.38268343f, 0.5f * 0.92387953f},
        {2.0f, -0.5f, 2.0f * 0.92387953f, 2.0f * 0.38268343f},
    };
    for (const auto& c : cases)
    {
        QoSceneRenderer scene(node, process, &heap);
        const Mixed m = Mix(scene, {Event(Sound(1, 1), 10, 1, c.gain, c.pan)}, 2);
        ASSERT_TRUE(m.result.ok) << m.result.error;
        ASSERT_GT(m.samples.size(), 21u);
        EXPECT_NEAR(m.samples[20], c.left, 1e-6) << "gain " << c.gain << " pan " << c.pan;
        EXPECT_NEAR(m.samples[21], c.right, 1e-6) << "gain " << c.gain << " pan " << c.pan;
        EXPECT_EQ(m.samples[18], 0.0f);
        EXPECT_EQ(m.samples[19], 0.0f);
    }
    // Mono ignores pan and keeps the gain.
    QoSceneRenderer scene(node, process, &heap);
    const Mixed mono = Mix(scene, {Event(Sound(1, 1), 10, 1, 0.25f, 1.0f)}, 1);
    ASSERT_TRUE(mono.result.ok);
    EXPECT_EQ(mono.samples[10], 0.25f);
}

TEST_F(RendererTest, SceneFailuresNameTheEventAndEndEveryVoice)
{
    QoSceneRenderer scene(node, process, &heap);
    // A voice already sounding when a later one is refused (no files).
    Mixed refused = Mix(scene, {Event(Sound(1, 5), 0, 1), Event(Sound(0, 1), 2000, 2)}, 1);
    EXPECT_FALSE(refused.result.ok);
    EXPECT_NE(refused.result.error.find("event 1"), std::string::npos) << refused.result.error;
    EXPECT_NE(refused.result.error.find("No input files"), std::string::npos) << refused.result.error;

    // A sink that stops taking samples ends the render.
    int calls = 0;
    const QoSceneResult stopped = scene.Render({Event(Sound(1, 5), 0, 1)}, 1, [&calls](const float*, size_t) {
        return ++calls < 2;
    });
    EXPECT_FALSE(stopped.ok);
    EXPECT_EQ(calls, 2);

    // A plug-in fault in one voice.
    script.fault = Fault::BadState;
    const Mixed faulty = Mix(scene, {Event(Sound(1, 1), 0, 1), Event(Sound(1, 1), 5, 1)}, 1);
    EXPECT_FALSE(faulty.result.ok);
    EXPECT_NE(faulty.result.error.find("event 0"), std::string::npos) << faulty.result.error;
    script.fault = Fault::None;

    // Checked before any voice starts.
    const struct
    {
        float gain, pan;
        uint32_t channels;
        const char* says;
    } bad[] = {
        {NAN, 0.0f, 1, "gain"},
        {1.0f, 1.5f, 2, "pan"},
        {1.0f, NAN, 2, "pan"},
        {1.0f, 0.0f, 3, "channels"},
    };
    for (const auto& b : bad)
    {
        const int before = script.executeCalls;
        const Mixed m = Mix(scene, {Event(Sound(1, 1), 0, 1, b.gain, b.pan)}, b.channels);
        EXPECT_FALSE(m.result.ok);
        EXPECT_NE(m.result.error.find(b.says), std::string::npos) << m.result.error;
        EXPECT_EQ(script.executeCalls, before);
    }
}

TEST_F(RendererTest, StreamingARenderGivesTheWholeRenderBitForBit)
{
    script.iterationLength = 5000;
    QoSoundDescription sound = Sound(3, 4, 100);
    QoSoundRenderer whole(node, process, &heap);
    const QoRenderResult all = whole.Render(sound, 3, 777);
    ASSERT_TRUE(all.ok);
    std::vector<float> streamed;
    std::vector<QoHitInfo> hits;
    size_t largest = 0;
    const QoRenderResult piece = whole.Stream(
        sound, 3, 777,
        [&](const float* s, size_t n) {
            streamed.insert(streamed.end(), s, s + n);
            largest = std::max(largest, n);
            return true;
        },
        [&](const QoHitInfo& h) { hits.push_back(h); });
    ASSERT_TRUE(piece.ok);
    EXPECT_TRUE(piece.samples.empty());
    EXPECT_EQ(piece.frames, all.samples.size());
    EXPECT_LE(largest, size_t(QoSoundRenderer::kMaxBufferFrames));
    ASSERT_EQ(streamed.size(), all.samples.size());
    EXPECT_EQ(std::memcmp(streamed.data(), all.samples.data(), sizeof(float) * streamed.size()), 0);
    ASSERT_EQ(hits.size(), all.hits.size());
    for (size_t h = 0; h < hits.size(); ++h)
        EXPECT_EQ(hits[h].startFrame, all.hits[h].startFrame);
}

// A voice's samples do not depend on the pieces they are pulled in: the
// plug-in is always offered the sound's buffer size.
TEST_F(RendererTest, AVoicePulledInAnyPiecesGivesTheSameSamples)
{
    script.iterationLength = 900;
    QoSoundDescription sound = Sound(3, 5, 96);
    std::vector<std::vector<float>> renders;
    std::vector<std::vector<uint64_t>> hitFrames;
    for (uint32_t piece : {1u, 7u, 96u, 1000u, 4096u})
    {
        QoSoundParameters params(node, heap);
        ASSERT_TRUE(params.Create(sound));
        QoHostGlobalContext random{3};
        QoSoundVoice voice(node, heap, process, random);
        ASSERT_TRUE(voice.Start(sound, params.Object()));
        std::vector<float> out;
        std::vector<float> block(piece);
        while (!voice.Ended())
        {
            const uint32_t n = voice.Render(block.data(), piece);
            ASSERT_TRUE(n == piece || voice.Ended()) << "piece " << piece;
            out.insert(out.end(), block.begin(), block.begin() + n);
        }
        EXPECT_TRUE(voice.Error().empty());
        renders.push_back(out);
        std::vector<uint64_t> frames;
        for (const QoHitInfo& h : voice.Hits())
            frames.push_back(h.startFrame);
        hitFrames.push_back(frames);
    }
    ASSERT_EQ(ImpulseFrames(renders[0]).size(), 5u);  // five hits, each an impulse
    for (size_t r = 1; r < renders.size(); ++r)
    {
        EXPECT_EQ(renders[r], renders[0]) << r;
        EXPECT_EQ(hitFrames[r], hitFrames[0]) << r;
    }
}
