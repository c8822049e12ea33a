// Sample-rate conversion of rendered sound (libsoxr, high quality).
#include "RateConverter.h"

#include <soxr.h>

namespace bonkel
{
namespace
{
// Wraps one soxr stream, which keeps its filter state between calls so that sound can be fed in
// pieces. Init makes the stream, Process feeds it and hands back what is ready, which may be
// nothing at first, and Flush, repeated until `out` is empty, drains the rest. Errors from soxr
// are texts and are passed on behind a common prefix.
constexpr size_t kTailFrames = 4096;
}  // namespace

RateConverter::~RateConverter()
{
    if (soxr_ != nullptr)
        soxr_delete(soxr_);
}

bool RateConverter::Init(uint32_t fromRate, uint32_t toRate, uint32_t channels, std::string& error)
{
    fromRate_ = fromRate;
    toRate_ = toRate;
    channels_ = channels;
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_ = soxr_create(fromRate, toRate, channels, &err, &io, &quality, nullptr);
    if (err != nullptr)
    {
        error = std::string("the resampler: ") + err;
        return false;
    }
    return true;
}

bool RateConverter::Process(const float* in, size_t frames, std::vector<float>& out, std::string& error)
{
    // Room for the frames this input makes plus a margin of 64: 480 frames from 48000 to 44100 Hz
    // give 441 + 64 = 505, times the channels.
    out.resize((size_t(double(frames) * toRate_ / fromRate_) + 64) * channels_);
    size_t used = 0;
    size_t made = 0;
    const soxr_error_t err = soxr_process(soxr_, in, frames, &used, out.data(), out.size() / channels_, &made);
    if (err != nullptr)
    {
        error = std::string("the resampler: ") + err;
        return false;
    }
    out.resize(made * channels_);
    return true;
}

bool RateConverter::Flush(std::vector<float>& out, std::string& error)
{
    out.resize(kTailFrames * channels_);
    size_t made = 0;
    // A null input tells soxr that the sound has ended, so no Process call may follow.
    const soxr_error_t err = soxr_process(soxr_, nullptr, 0, nullptr, out.data(), kTailFrames, &made);
    if (err != nullptr)
    {
        error = std::string("the resampler: ") + err;
        return false;
    }
    out.resize(made * channels_);
    return true;
}
}  // namespace bonkel
