// Sample-rate conversion of rendered sound from the plug-in's 48000 Hz, as
// every output of the programs does it (libsoxr, high quality).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct soxr;

namespace bonkel
{
// Converts interleaved float frames from one rate to another in pieces, so
// memory does not grow with the length; the frames out are the same however
// the input is cut. One thread at a time; Init allocates, Process and Flush
// grow `out` as needed.
class RateConverter
{
public:
    RateConverter() = default;
    RateConverter(const RateConverter&) = delete;
    RateConverter& operator=(const RateConverter&) = delete;
    ~RateConverter();

    // False with `error` set when the converter cannot be made.
    bool Init(uint32_t fromRate, uint32_t toRate, uint32_t channels, std::string& error);

    // Takes `frames` frames and replaces `out` with the frames ready so far
    // (interleaved). False with `error` set when the converter fails.
    bool Process(const float* in, size_t frames, std::vector<float>& out, std::string& error);

    // Replaces `out` with the next piece of the tail (at most 4096 frames);
    // empty once the tail is out.
    bool Flush(std::vector<float>& out, std::string& error);

private:
    soxr* soxr_ = nullptr;
    uint32_t fromRate_ = 0;
    uint32_t toRate_ = 0;
    uint32_t channels_ = 1;
};
}  // namespace bonkel
