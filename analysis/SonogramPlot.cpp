// Spectrogram plots on libpng: two STFT panels, a log frequency axis and the modes marked.
#include "SonogramPlot.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdint>

#include "RealFft.h"

#ifdef QOBONKEL_HAVE_PNG
#include <png.h>
#endif

namespace bonkel
{
namespace
{
constexpr int kPanelWidth = 600;
constexpr int kPanelHeight = 420;
constexpr int kMargin = 14;  // around and between the panels, where the mode ticks go
constexpr double kRangeDb = 80.0;
constexpr double kLowestHz = 40.0;

using Rgb = std::array<uint8_t, 3>;

// Black, dark red, red, orange, yellow, white.
Rgb Colour(double level)
{
    static const double stops[][3] = {{0, 0, 0}, {90, 0, 20}, {200, 30, 0}, {250, 140, 0}, {255, 230, 60}, {255, 255, 255}};
    level = std::clamp(level, 0.0, 1.0) * 5.0;
    const int i = std::min(4, int(level));
    const double t = level - double(i);
    Rgb c{};
    for (int k = 0; k < 3; ++k)
        c[size_t(k)] = uint8_t(std::lround(stops[i][k] + t * (stops[i + 1][k] - stops[i][k])));
    return c;
}

// Power spectra (dB) of `signal` in `columns` frames spread over [begin, end).
std::vector<std::vector<double>> Stft(const std::vector<float>& signal, size_t begin, size_t end, size_t window,
                                      int columns)
{
    const RealFft fft(window);
    std::vector<std::vector<double>> frames;
    for (int c = 0; c < columns; ++c)
    {
        const double centre = double(begin) + (double(c) + 0.5) * double(end - begin) / double(columns);
        const long start = long(centre) - long(window / 2);
        const std::vector<float> p = fft.HannPower(signal.data(), std::min(end, signal.size()), start, window);
        std::vector<double> db(p.size());
        for (size_t i = 0; i < p.size(); ++i)
            db[i] = 10.0 * std::log10(double(p[i]) + 1e-20);
        frames.push_back(std::move(db));
    }
    return frames;
}
#ifdef QOBONKEL_HAVE_PNG
// RGB rows to an open file; libpng reports its errors by longjmp, so this
// frame holds nothing that needs unwinding.
bool WritePng(FILE* file, const uint8_t* rgb, int width, int height)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr)
        return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr || setjmp(png_jmpbuf(png)) != 0)
    {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y)
        png_write_row(png, rgb + size_t(y) * size_t(width) * 3);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}
#endif
}  // namespace

bool SonogramPlot::Available()
{
#ifdef QOBONKEL_HAVE_PNG
    return true;
#else
    return false;
#endif
}

bool SonogramPlot::Write(const std::string& path, const std::vector<float>& recording,
                            const std::vector<float>& resynthesis, double sampleRate, size_t begin, size_t end,
                            const std::vector<double>& modeFrequencies, std::string& error)
{
#ifndef QOBONKEL_HAVE_PNG
    (void)path, (void)recording, (void)resynthesis, (void)sampleRate, (void)begin, (void)end, (void)modeFrequencies;
    error = "spectrogram plots are not available in this build (no libpng)";
    return false;
#else
    end = std::min({end, recording.size(), begin + size_t(4.0 * sampleRate)});
    if (end <= begin)
        end = std::min(recording.size(), begin + 1);
    // ~46 ms windows: fine enough in frequency for the modes of toms and bells.
    size_t window = 256;
    while (window * 2 <= size_t(0.046 * sampleRate))
        window *= 2;
    const auto left = Stft(recording, begin, end, window, kPanelWidth);
    const auto right = Stft(resynthesis, begin, end, window, kPanelWidth);
    double top = -200.0;
    for (const auto& frame : left)
        top = std::max(top, *std::max_element(frame.begin(), frame.end()));

    const int width = 3 * kMargin + 2 * kPanelWidth;
    const int height = 2 * kMargin + kPanelHeight;
    std::vector<Rgb> image(size_t(width) * size_t(height), Rgb{40, 40, 48});
    auto pixel = [&](int x, int y) -> Rgb& { return image[size_t(y) * size_t(width) + size_t(x)]; };
    const double nyquist = 0.5 * sampleRate;
    const double span = std::log(nyquist / kLowestHz);
    auto rowOf = [&](double f) {  // 0 at the top
        return int(std::lround((1.0 - std::log(f / kLowestHz) / span) * double(kPanelHeight - 1)));
    };
    const double binHz = sampleRate / double(window);

    const std::vector<std::vector<double>>* panels[2] = {&left, &right};
    for (int p = 0; p < 2; ++p)
    {
        const int x0 = kMargin + p * (kPanelWidth + kMargin);
        for (int y = 0; y < kPanelHeight; ++y)
        {
            // Bins the row covers: the loudest of them, so sparse high rows
            // and dense low rows both show their peaks.
            const double fHigh = kLowestHz * std::exp((1.0 - double(y) / double(kPanelHeight)) * span);
            const double fLow = kLowestHz * std::exp((1.0 - double(y + 1) / double(kPanelHeight)) * span);
            const size_t last = (*panels[p])[0].size() - 1;
            const size_t a = std::min(last, size_t(std::floor(fLow / binHz)));
            const size_t b = std::min(last, std::max(a, size_t(std::ceil(fHigh / binHz))));
            for (int x = 0; x < kPanelWidth; ++x)
            {
                const std::vector<double>& frame = (*panels[p])[size_t(x)];
                const double db = *std::max_element(frame.begin() + long(a), frame.begin() + long(b) + 1);
                pixel(x0 + x, kMargin + y) = Colour((db - (top - kRangeDb)) / kRangeDb);
            }
        }
        for (double f : {100.0, 1000.0, 10000.0})
            if (f < nyquist)
                for (int x = 0; x < kPanelWidth; x += 2)
                    pixel(x0 + x, kMargin + rowOf(f)) = Rgb{140, 140, 140};
        for (double f : modeFrequencies)
        {
            if (!(f > kLowestHz && f < nyquist))
                continue;
            const int y = kMargin + rowOf(f);
            for (int x = 0; x < kPanelWidth; x += 6)
                pixel(x0 + x, y) = Rgb{0, 230, 255};
            for (int x = x0 - kMargin + 2; x < x0 - 2; ++x)
                pixel(x, y) = Rgb{0, 230, 255};
            for (int x = x0 + kPanelWidth + 2; x < x0 + kPanelWidth + kMargin - 2; ++x)
                pixel(x, y) = Rgb{0, 230, 255};
        }
    }

    const std::string temporary = path + ".part";
    FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr)
    {
        error = "cannot write " + path;
        return false;
    }
    bool ok = WritePng(file, &image[0][0], width, height);
    ok = std::fclose(file) == 0 && ok;
    if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0)
    {
        std::remove(temporary.c_str());
        error = "cannot write " + path;
        return false;
    }
    return true;
#endif
}
}  // namespace bonkel
