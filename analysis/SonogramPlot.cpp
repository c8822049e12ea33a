// Spectrogram plots drawn with cairo: two STFT panels with time and frequency axes, a dB colour
// bar, a title, and the modes marked.
#include "SonogramPlot.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <string>

#include "RealFft.h"

#ifdef QOBONKEL_HAVE_CAIRO
#include <cairo.h>
#endif

#if defined(__SANITIZE_ADDRESS__) && defined(QOBONKEL_HAVE_CAIRO)
// Cairo's text goes through fontconfig, whose caches live until the process
// ends and are never freed: not ours to report in sanitized builds.
extern "C" const char* __lsan_default_suppressions()
{
    // LeakSanitizer finds this hook by its fixed name. A leak is dropped when a frame of its
    // allocation stack matches the pattern, so leaks without fontconfig in their stack are still
    // reported.
    return "leak:libfontconfig.so\n";
}
#endif

namespace bonkel
{
namespace
{
constexpr int kPanels = 3;  // recording, resynthesis, modes alone
constexpr int kPanelWidth = 560;
constexpr int kPanelHeight = 400;
constexpr int kLeft = 70;     // frequency labels of the left panel
constexpr int kGap = 70;      // frequency labels of the right panel
constexpr int kTop = 56;      // title and panel names
constexpr int kBottom = 50;   // time labels
constexpr int kBar = 18;      // colour bar
constexpr int kRight = 70;    // colour-bar labels
constexpr double kRangeDb = 80.0;
constexpr double kLowestHz = 40.0;

using Rgb = std::array<uint8_t, 3>;

// Black, dark red, red, orange, yellow, white.
Rgb Colour(double level)
{
    // Six stops make five equal segments. Level 0.5 scales to 2.5, so it lies halfway between
    // stops 2 and 3 and gives about (225, 85, 0).
    static const double stops[][3] = {{0, 0, 0}, {90, 0, 20}, {200, 30, 0}, {250, 140, 0}, {255, 230, 60}, {255, 255, 255}};
    level = std::clamp(level, 0.0, 1.0) * 5.0;
    // At level 1 the scaled value is 5; holding i at 4 keeps stops[i + 1] inside the table, and t
    // = 1 then gives pure white.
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
        // Each frame is centred in the middle of its column's share of the range: 48000 samples
        // over 560 columns put the first centre near sample 43. The start is signed because half a
        // window before that centre lies ahead of the signal.
        const double centre = double(begin) + (double(c) + 0.5) * double(end - begin) / double(columns);
        const long start = long(centre) - long(window / 2);
        // The length is cut both at end and at the signal's own size, since the range was fitted
        // to the recording and another signal may be shorter.
        const std::vector<float> p = fft.HannPower(signal.data(), std::min(end, signal.size()), start, window);
        std::vector<double> db(p.size());
        // The added 1e-20 turns a silent bin into -200 dB instead of minus infinity, so the later
        // maxima and colour arithmetic stay finite.
        for (size_t i = 0; i < p.size(); ++i)
            db[i] = 10.0 * std::log10(double(p[i]) + 1e-20);
        frames.push_back(std::move(db));
    }
    return frames;
}
}  // namespace

bool SonogramPlot::Available()
{
#ifdef QOBONKEL_HAVE_CAIRO
    return true;
#else
    return false;
#endif
}

#ifdef QOBONKEL_HAVE_CAIRO
namespace
{
void Text(cairo_t* cr, double x, double y, const std::string& text, double size, double alignX, double alignY)
{
    // The size must be set before measuring, because the extents depend on it. An align of 0 puts
    // the left or top edge of the ink at the point, 0.5 its centre, 1 its right or bottom edge;
    // subtracting the bearings moves from the text origin to the ink box.
    cairo_set_font_size(cr, size);
    cairo_text_extents_t e;
    cairo_text_extents(cr, text.c_str(), &e);
    cairo_move_to(cr, x - alignX * e.width - e.x_bearing, y - alignY * e.height - e.y_bearing);
    cairo_show_text(cr, text.c_str());
}

std::string HzLabel(double f)
{
    char text[32];
    if (f >= 1000.0)
        std::snprintf(text, sizeof text, "%g kHz", f / 1000.0);
    else
        std::snprintf(text, sizeof text, "%g Hz", f);
    return text;
}
}  // namespace
#endif

// Computes one spectrum per pixel column for each signal, takes the colour scale from the
// recording, draws the panels and the bar on one surface, and moves the finished PNG into place.
bool SonogramPlot::Write(const std::string& path, const std::vector<float>& recording,
                         const std::vector<float>& resynthesis, const std::vector<float>& modesAlone, double sampleRate,
                         size_t begin, size_t end, const std::vector<double>& modeFrequencies, std::string& error)
{
#ifndef QOBONKEL_HAVE_CAIRO
    (void)path, (void)recording, (void)resynthesis, (void)modesAlone, (void)sampleRate, (void)begin, (void)end,
        (void)modeFrequencies;
    error = "spectrogram plots are not available in this build (no cairo)";
    return false;
#else
    end = std::min({end, recording.size(), begin + size_t(4.0 * sampleRate)});
    // With begin inside the recording, an empty range becomes one sample, so the time axis does
    // not divide by zero.
    if (end <= begin)
        end = std::min(recording.size(), begin + 1);
    // ~46 ms windows: fine enough in frequency for the modes of toms and bells.
    size_t window = 256;
    // Ends at the largest power of two within 46 ms, and at no less than 256: at 48000 Hz the
    // limit is 2208 samples and the window 2048.
    while (window * 2 <= size_t(0.046 * sampleRate))
        window *= 2;
    const auto left = Stft(recording, begin, end, window, kPanelWidth);
    const auto right = Stft(resynthesis, begin, end, window, kPanelWidth);
    const auto modal = Stft(modesAlone, begin, end, window, kPanelWidth);
    // Only the recording sets the top of the scale, so equal colours mean equal levels in all
    // panels. A louder bin in another panel is clamped to white.
    double top = -200.0;
    for (const auto& frame : left)
        top = std::max(top, *std::max_element(frame.begin(), frame.end()));

    const int width = kLeft + kPanels * kPanelWidth + (kPanels - 1) * kGap + 24 + kBar + kRight;
    const int height = kTop + kPanelHeight + kBottom;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

    const double nyquist = 0.5 * sampleRate;
    const double span = std::log(nyquist / kLowestHz);
    // Maps 40 Hz to the panel's bottom edge (400) and the Nyquist frequency to its top (0). At
    // 48000 Hz, 1000 Hz lands near 199. The pixel loop below uses the inverse of this formula, so
    // the two must change together for lines and image to agree.
    auto rowOf = [&](double f) { return (1.0 - std::log(f / kLowestHz) / span) * double(kPanelHeight); };
    const double binHz = sampleRate / double(window);
    const double seconds = double(end - begin) / sampleRate;

    const std::vector<std::vector<double>>* panels[kPanels] = {&left, &right, &modal};
    const char* names[kPanels] = {"recording", "resynthesis (the plug-in, same file)", "modes alone"};
    for (int p = 0; p < kPanels; ++p)
    {
        const int x0 = kLeft + p * (kPanelWidth + kGap);
        cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kPanelWidth, kPanelHeight);
        // Cairo requires a flush before its pixels are touched directly, and the matching
        // mark_dirty after the last write.
        cairo_surface_flush(image);
        unsigned char* data = cairo_image_surface_get_data(image);
        const int stride = cairo_image_surface_get_stride(image);
        for (int y = 0; y < kPanelHeight; ++y)
        {
            // Bins the row covers: the loudest of them, so sparse high rows
            // and dense low rows both show their peaks.
            const double fHigh = kLowestHz * std::exp((1.0 - double(y) / double(kPanelHeight)) * span);
            const double fLow = kLowestHz * std::exp((1.0 - double(y + 1) / double(kPanelHeight)) * span);
            const size_t last = (*panels[p])[0].size() - 1;
            // Rounding outwards and holding b at or above a leaves at least one bin per row. At
            // 48000 Hz with a 2048 window the bottom row takes bins 1 to 2, the top row 1007 to
            // 1024.
            const size_t a = std::min(last, size_t(std::floor(fLow / binHz)));
            const size_t b = std::min(last, std::max(a, size_t(std::ceil(fHigh / binHz))));
            // The stride counts bytes and may exceed the visible width, so the row's address is
            // worked out in bytes before the cast.
            uint32_t* row = reinterpret_cast<uint32_t*>(data + size_t(y) * size_t(stride));
            for (int x = 0; x < kPanelWidth; ++x)
            {
                const std::vector<double>& frame = (*panels[p])[size_t(x)];
                const double db = *std::max_element(frame.begin() + long(a), frame.begin() + long(b) + 1);
                // The loudest bin of the recording gives 1, 40 dB below it 0.5, and 80 dB or more
                // below it black.
                const Rgb c = Colour((db - (top - kRangeDb)) / kRangeDb);
                row[x] = (uint32_t(c[0]) << 16) | (uint32_t(c[1]) << 8) | uint32_t(c[2]);
            }
        }
        cairo_surface_mark_dirty(image);
        cairo_set_source_surface(cr, image, x0, kTop);
        cairo_paint(cr);
        // This drops only our reference; the context holds its own while the image is its source.
        cairo_surface_destroy(image);

        // Modes: dotted cyan lines across, ticks beside the panel.
        cairo_set_line_width(cr, 1.0);
        for (double f : modeFrequencies)
        {
            // Written as a negation so that a NaN frequency is skipped too.
            if (!(f > kLowestHz && f < nyquist))
                continue;
            const double y = kTop + rowOf(f) + 0.5;
            const double dash[2] = {2.0, 4.0};
            cairo_set_dash(cr, dash, 2, 0.0);
            cairo_set_source_rgba(cr, 0.0, 0.9, 1.0, 0.6);
            cairo_move_to(cr, x0, y);
            cairo_line_to(cr, x0 + kPanelWidth, y);
            cairo_stroke(cr);
            // The dash pattern stays in the context, so it is cleared here to keep the ticks, the
            // frame and the axes solid.
            cairo_set_dash(cr, nullptr, 0, 0.0);
            cairo_set_source_rgb(cr, 0.0, 0.6, 0.8);
            cairo_move_to(cr, x0 + kPanelWidth, y);
            cairo_line_to(cr, x0 + kPanelWidth + 8, y);
            cairo_stroke(cr);
        }

        // Frame, frequency axis (log) and time axis.
        cairo_set_source_rgb(cr, 0, 0, 0);
        // Half-pixel offsets centre a one-pixel stroke on a pixel row or column, which keeps the
        // frame sharp.
        cairo_rectangle(cr, x0 + 0.5, kTop + 0.5, kPanelWidth - 1, kPanelHeight - 1);
        cairo_stroke(cr);
        for (double f : {50.0, 100.0, 200.0, 500.0, 1000.0, 2000.0, 5000.0, 10000.0, 20000.0})
        {
            if (f >= nyquist)
                continue;
            const double y = kTop + rowOf(f) + 0.5;
            cairo_move_to(cr, x0 - 5, y);
            cairo_line_to(cr, x0, y);
            cairo_stroke(cr);
            Text(cr, x0 - 8, y, HzLabel(f), 11, 1.0, 0.5);
        }
        // Moves to a coarser step while more than 8 intervals would fit. For 4 s the steps 0.05,
        // 0.1 and 0.2 give 80, 40 and 20 intervals, and 0.5 gives 8, so it stays.
        double step = 0.05;
        for (double s : {0.1, 0.2, 0.5, 1.0})
            if (seconds / step > 8.0)
                step = s;
        // The small margin keeps the last tick when the summed steps land slightly past the end.
        for (double t = 0.0; t <= seconds + 1e-9; t += step)
        {
            const double x = x0 + t / seconds * kPanelWidth + 0.5;
            cairo_move_to(cr, x, kTop + kPanelHeight);
            cairo_line_to(cr, x, kTop + kPanelHeight + 5);
            cairo_stroke(cr);
            char label[16];
            std::snprintf(label, sizeof label, "%g", std::round(t * 1000.0) / 1000.0);
            Text(cr, x, kTop + kPanelHeight + 8, label, 11, 0.5, 0.0);
        }
        Text(cr, x0 + kPanelWidth / 2.0, kTop + kPanelHeight + 28, "time after the onset (s)", 12, 0.5, 0.0);
        Text(cr, x0 + kPanelWidth / 2.0, kTop - 6, names[p], 13, 0.5, 1.0);
        // The rotation makes the label read upwards. It must be undone before the next panel,
        // whose coordinates are absolute.
        cairo_save(cr);
        cairo_translate(cr, x0 - 58, kTop + kPanelHeight / 2.0);
        cairo_rotate(cr, -M_PI / 2.0);
        Text(cr, 0, 0, "frequency", 12, 0.5, 0.5);
        cairo_restore(cr);
    }

    // The dB colour bar: 0 dB at the recording's loudest bin.
    const int barX = kLeft + kPanels * kPanelWidth + (kPanels - 1) * kGap + 24;
    for (int y = 0; y < kPanelHeight; ++y)
    {
        // Dividing by the height less one makes the first row exactly 1 and the last exactly 0, so
        // the bar shows both ends of the scale.
        const Rgb c = Colour(1.0 - double(y) / double(kPanelHeight - 1));
        cairo_set_source_rgb(cr, c[0] / 255.0, c[1] / 255.0, c[2] / 255.0);
        cairo_rectangle(cr, barX, kTop + y, kBar, 1);
        cairo_fill(cr);
    }
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_rectangle(cr, barX + 0.5, kTop + 0.5, kBar - 1, kPanelHeight - 1);
    cairo_stroke(cr);
    for (int db = 0; db >= -int(kRangeDb); db -= 20)
    {
        const double y = kTop + (-double(db) / kRangeDb) * (kPanelHeight - 1) + 0.5;
        cairo_move_to(cr, barX + kBar, y);
        cairo_line_to(cr, barX + kBar + 4, y);
        cairo_stroke(cr);
        Text(cr, barX + kBar + 7, y, std::to_string(db) + " dB", 11, 0.0, 0.5);
    }
    Text(cr, barX + kBar / 2.0, kTop - 6, "level", 12, 0.5, 1.0);

    const std::string name = std::filesystem::path(path).stem().string();
    Text(cr, width / 2.0, 8, name + ": recording, resynthesis and its modes alone (cyan lines: modes)", 15, 0.5, 0.0);
    cairo_destroy(cr);

    // The image is written beside its target and renamed only once complete, so a failed write
    // leaves an earlier plot at the path untouched.
    const std::string temporary = path + ".part";
    const cairo_status_t status = cairo_surface_write_to_png(surface, temporary.c_str());
    cairo_surface_destroy(surface);
    // The rename is tried only after a successful write; if either fails, the partial file is
    // removed.
    if (status != CAIRO_STATUS_SUCCESS || std::rename(temporary.c_str(), path.c_str()) != 0)
    {
        std::remove(temporary.c_str());
        error = "cannot write " + path;
        return false;
    }
    return true;
#endif
}
}  // namespace bonkel
