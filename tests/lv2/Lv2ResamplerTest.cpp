// The LV2 instrument's host-rate resampler: event placement, latency, band limits, real time.
#include "QoLv2Resampler.h"
#include "RealtimeProbe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <string>
#include <vector>

namespace
{
// A source that checks the frames come in order and plays impulses and a tone.
struct Source
{
    std::vector<int64_t> impulses;
    double toneHz = 0.0;
    int64_t next = 0;
    bool inOrder = true;

    static void Fill(void* cookie, float* out, uint32_t frames, int64_t first)
    {
        auto* s = static_cast<Source*>(cookie);
        s->inOrder = s->inOrder && first == s->next;
        s->next = first + frames;
        for (uint32_t i = 0; i < frames; ++i)
        {
            const int64_t n = first + i;
            float v = s->toneHz > 0.0 ? static_cast<float>(std::sin(2.0 * M_PI * s->toneHz * double(n) / 48000.0)) : 0.0f;
            for (int64_t at : s->impulses)
                v += n == at ? 1.0f : 0.0f;
            out[i] = v;
        }
    }
};

int64_t ArgMaxAbs(const std::vector<float>& x, size_t from, size_t to)
{
    size_t best = from;
    for (size_t i = from; i < std::min(to, x.size()); ++i)
    {
        if (std::fabs(x[i]) > std::fabs(x[best]))
            best = i;
    }
    return static_cast<int64_t>(best);
}

// Amplitude of frequency f in x[from, from + count), Hann-windowed.
double Amplitude(const std::vector<float>& x, double rate, double f, size_t from, size_t count)
{
    double re = 0.0, im = 0.0, wsum = 0.0;
    for (size_t i = 0; i < count; ++i)
    {
        const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(count));
        re += w * x[from + i] * std::cos(2.0 * M_PI * f * double(i) / rate);
        im += w * x[from + i] * std::sin(2.0 * M_PI * f * double(i) / rate);
        wsum += w;
    }
    return 2.0 * std::sqrt(re * re + im * im) / wsum;
}

double Rms(const std::vector<float>& x, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t i = from; i < to; ++i)
        sum += double(x[i]) * x[i];
    return std::sqrt(sum / double(to - from));
}
}  // namespace

// An impulse placed, when output frame j is due, at InputFrameFor(j) has not
// been pulled yet and peaks at j + Latency(), at every rate and however the
// host splits its buffers.
TEST(Lv2ResamplerTest, EventsPlacedAtAnOutputFramePeakThereAfterTheLatency)
{
    for (double rate : {44100.0, 96000.0, 32000.0, 88200.0, 192000.0, 22050.0})
    {
        for (uint32_t block : {1u, 7u, 64u, 4096u})
        {
            SCOPED_TRACE("rate " + std::to_string(int(rate)) + ", block " + std::to_string(block));
            QoLv2Resampler r;
            ASSERT_TRUE(r.Init(rate));
            EXPECT_GT(r.Latency(), 0u);
            const std::vector<int64_t> notes = {0, 333, 1001, 5000};
            Source source;
            std::vector<float> out;
            std::vector<float> buffer(block);
            size_t next = 0;
            int64_t slack = INT64_MAX;
            const int64_t total = 8000;
            while (int64_t(out.size()) < total)
            {
                const int64_t pos = int64_t(out.size());
                // Any output frame could carry a note: its input frame must still be ahead.
                slack = std::min(slack, r.InputFrameFor(pos) - r.InputEnd());
                while (next < notes.size() && notes[next] == pos)
                {
                    const int64_t at = r.InputFrameFor(pos);
                    EXPECT_GE(at, r.InputEnd()) << "note at " << pos << " falls on input already pulled";
                    source.impulses.push_back(at);
                    ++next;
                }
                int64_t n = std::min<int64_t>(block, total - pos);
                if (next < notes.size())
                    n = std::min<int64_t>(n, notes[next] - pos);
                r.Render(buffer.data(), uint32_t(n), &Source::Fill, &source);
                out.insert(out.end(), buffer.begin(), buffer.begin() + n);
            }
            EXPECT_TRUE(source.inOrder);
            EXPECT_GE(slack, 0) << "a note would fall on input already pulled";
            for (int64_t j : notes)
            {
                const int64_t expected = j + r.Latency();
                // The input grid rounds a note onto the next 48 kHz frame: up
                // to one input frame late, that is rate / 48000 output frames;
                // the peak sample is the nearest to the true peak.
                const int64_t peak = ArgMaxAbs(out, size_t(expected - 8), size_t(expected + 8));
                EXPECT_GE(double(peak), double(expected) - 0.5) << "note at " << j;
                EXPECT_LE(double(peak), double(expected) + rate / 48000.0 + 0.5) << "note at " << j;
            }
        }
    }
}

// The same stream comes out however the output is split into buffers.
TEST(Lv2ResamplerTest, OutputDoesNotDependOnTheBufferSplit)
{
    const auto render = [](uint32_t block) {
        QoLv2Resampler r;
        EXPECT_TRUE(r.Init(44100.0));
        Source source;
        source.toneHz = 3000.0;
        source.impulses = {100, 2000};
        std::vector<float> out(6000);
        for (size_t at = 0; at < out.size(); at += block)
            r.Render(out.data() + at, uint32_t(std::min<size_t>(block, out.size() - at)), &Source::Fill, &source);
        return out;
    };
    const std::vector<float> whole = render(6000);
    EXPECT_GT(Rms(whole, 1000, 6000), 0.5);
    for (uint32_t block : {1u, 5u, 64u, 1000u})
    {
        const std::vector<float> split = render(block);
        float worst = 0.0f;
        for (size_t i = 0; i < whole.size(); ++i)
            worst = std::max(worst, std::fabs(split[i] - whole[i]));
        EXPECT_LT(worst, 1e-6f) << "block " << block;
    }
}

// Tones in the pass band keep their level; a tone above the host's Nyquist
// frequency is removed instead of folding back. Dropping or repeating
// samples (no filter) would leave the 23 kHz tone at full level as a
// 21.1 kHz alias.
TEST(Lv2ResamplerTest, PassBandKeptAndAliasesRemovedAt44100)
{
    struct Case
    {
        double toneHz;
        double minGain;
        double maxGain;
    };
    const Case cases[] = {{1000.0, 0.99, 1.01}, {12000.0, 0.99, 1.01}, {19000.0, 0.97, 1.01}, {23000.0, 0.0, 1e-3}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE("tone " + std::to_string(int(c.toneHz)) + " Hz");
        QoLv2Resampler r;
        ASSERT_TRUE(r.Init(44100.0));
        Source source;
        source.toneHz = c.toneHz;
        std::vector<float> out(16384);
        r.Render(out.data(), uint32_t(out.size()), &Source::Fill, &source);
        const size_t from = 4096, count = 8192;
        if (c.maxGain < 0.5)
        {
            EXPECT_LT(Rms(out, from, from + count), c.maxGain);
            EXPECT_LT(Amplitude(out, 44100.0, 44100.0 - c.toneHz, from, count), c.maxGain);
        }
        else
        {
            const double gain = Amplitude(out, 44100.0, c.toneHz, from, count);
            EXPECT_GE(gain, c.minGain);
            EXPECT_LE(gain, c.maxGain);
        }
    }
}

// At 48 kHz the stream passes through untouched and undelayed.
TEST(Lv2ResamplerTest, HostRateOf48kHzIsAStraightCopy)
{
    QoLv2Resampler r;
    ASSERT_TRUE(r.Init(48000.0));
    EXPECT_TRUE(r.Bypass());
    EXPECT_EQ(r.Latency(), 0u);
    EXPECT_EQ(r.InputFrameFor(1234), 1234);
    Source source;
    source.toneHz = 5000.0;
    std::vector<float> out(1000);
    r.Render(out.data(), 1000, &Source::Fill, &source);
    for (size_t i = 0; i < out.size(); i += 37)
        EXPECT_FLOAT_EQ(out[i], static_cast<float>(std::sin(2.0 * M_PI * 5000.0 * double(i) / 48000.0)));
}

TEST(Lv2ResamplerTest, RejectsRatesItCannotPlay)
{
    for (double rate : {0.0, -44100.0, 7999.0, 44100.5, 800000.0, std::nan("")})
    {
        QoLv2Resampler r;
        EXPECT_FALSE(r.Init(rate)) << rate;
    }
}

// Render neither allocates nor locks, buffer sizes from 1 frame up.
TEST(Lv2ResamplerTest, RenderIsRealtime)
{
    if (!RealtimeProbe::Active())
        GTEST_SKIP() << "allocation counting is off under this sanitizer";
    for (double rate : {44100.0, 96000.0})
    {
        QoLv2Resampler r;
        ASSERT_TRUE(r.Init(rate));
        Source source;
        source.toneHz = 440.0;
        std::vector<float> out(4096);
        RealtimeProbe::Clear();
        for (uint32_t block : {1u, 3u, 64u, 512u, 4096u})
        {
            RealtimeProbe::Arm();
            for (int i = 0; i < 4; ++i)
                r.Render(out.data(), block, &Source::Fill, &source);
            RealtimeProbe::Disarm();
        }
        EXPECT_EQ(RealtimeProbe::Allocations(), 0u) << "rate " << rate;
        EXPECT_EQ(RealtimeProbe::Locks(), 0u) << "rate " << rate;
    }
}
