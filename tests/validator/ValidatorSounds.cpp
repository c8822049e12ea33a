// The analysis files and sounds the validator plays.
#include "ValidatorSounds.h"

#include <cmath>
#include <complex>

namespace validator
{
// Generates analysis files from a few numbers and packs them into the sounds the cases play.
// MakeFile computes excitation, poles and modes from a FileShape with its own integer generator,
// so the same shape gives the same file in every run. Named encodes the files, derives the modes
// and wideband flags from their shapes and sets the file count. The public functions then fill in
// the remaining block parameters, so a new sound needs its shapes complete before Named is called.
bonkel::BonkelFile MakeFile(const FileShape& shape)
{
    bonkel::BonkelFile f;
    f.sampleRate = shape.sampleRate;
    f.onsetTime = shape.onsetTime;
    f.directGain = shape.directGain;
    f.endTime = shape.endTime;
    uint32_t state = shape.seed * 2654435761u + 12345u;
    auto noise = [&state] {
        state = state * 1664525u + 1013904223u;
        // The upper 24 bits, shifted down by 8388608, give -1 up to just below 1. The cast comes
        // before the subtraction so that it is signed, and 24 bits fit a float exactly.
        return float(int32_t(state >> 8) - (1 << 23)) / float(1 << 23);
    };
    // A fifth of the length: 2000 samples decay with a constant of 400 and end near exp(-5), about
    // 0.007. The floor of 50 keeps short excitations from dying at once.
    const float decay = std::max(50.0f, float(shape.samples) / 5.0f);
    for (uint32_t i = 0; i < shape.samples; ++i)
        f.excitation.push_back(noise() * std::exp(-float(i) / decay));
    for (uint32_t k = 0; k < shape.polePairs; ++k)
    {
        const float radius = 0.995f - 0.004f * float(k);
        const float angle = 0.05f + 0.37f * float(k) + 0.01f * float(shape.seed % 7);
        // A pole and its conjugate stand next to each other, and the residues follow in the same
        // order, so index i means the same pole in both lists and the pair's response is real.
        f.poles.push_back(std::polar(radius, angle));
        f.poles.push_back(std::polar(radius, -angle));
        const std::complex<float> r(0.004f + 0.001f * float(k), 0.002f);
        f.residues.push_back(r);
        f.residues.push_back(std::conj(r));
    }
    for (uint32_t j = 0; j < shape.modes; ++j)
    {
        bonkel::Mode m;
        m.baseFrequency = 150.0f + 263.0f * float(j) + 11.0f * float(shape.seed % 5);
        m.initialPhase = 0.7f * float(j);
        const float gain = 0.2f / float(j + 1);
        // A shape with 0 breakpoints still gets the peak, so no mode has an empty envelope.
        const uint32_t n = std::max<uint32_t>(1, shape.breakpoints);
        for (uint32_t b = 0; b < n; ++b)
        {
            // Strictly increasing times below endTime, from an early peak down.
            const uint32_t time = b == 0 ? 20 : 20 + (shape.endTime - 40) * b / n;
            // With endTime 6000 and three breakpoints the times are 20, 2006 and 3993 and the
            // gains fall to 1, 1/3 and 1/5 of the peak. endTime must exceed 40 when there are
            // modes, because the subtraction above is unsigned.
            m.breakpoints.push_back({time, gain / float(1 + 2 * b)});
        }
        f.modes.push_back(m);
    }
    return f;
}

namespace
{
Sound Named(const char* name, const std::vector<FileShape>& shapes)
{
    Sound s;
    s.name = name;
    s.modes = false;
    s.wideband = false;
    for (const FileShape& shape : shapes)
    {
        s.media.push_back(EncodeMedia(MakeFile(shape)));
        // Modes count only when the same file also has pole pairs; one such file is enough for the
        // whole sound.
        s.modes = s.modes || (shape.modes != 0 && shape.polePairs != 0);
        s.wideband = s.wideband || shape.samples != 0;
    }
    s.block.fileCount = int32_t(shapes.size());
    return s;
}
}  // namespace

std::vector<Sound> MatrixSounds()
{
    std::vector<Sound> sounds;

    FileShape one;
    one.samples = 2000;
    one.modes = 6;
    one.endTime = 4800;
    Sound s = Named("one-file", {one});
    s.block.weight = 1.2f;
    s.block.force = 0.8f;
    s.block.strikePoint = 0.3f;
    s.block.outputLevel = -6.0f;
    s.block.loopInterval = 0.05f;
    sounds.push_back(s);

    FileShape a, b;
    a.samples = 1500;
    a.modes = 4;
    a.endTime = 3600;
    a.onsetTime = 0.01f;
    a.seed = 2;
    b.samples = 3000;
    b.modes = 9;
    b.endTime = 6000;
    b.onsetTime = 0.04f;
    b.breakpoints = 5;
    b.seed = 3;
    // Named returns a fresh Sound, so no block setting of the sound before carries over.
    s = Named("two-files", {a, b});
    s.block.coarseness = 0.3f;
    s.block.weightRandom = 0.3f;
    s.block.forceRandom = 0.3f;
    s.block.strikePointRandom = 0.2f;
    s.block.coarsenessRandom = 0.2f;
    s.block.force = 0.6f;
    sounds.push_back(s);

    FileShape nm;
    nm.samples = 4000;
    nm.polePairs = 3;
    nm.modes = 0;
    nm.endTime = 5000;
    s = Named("no-modes", {nm});
    s.block.force = 0.5f;
    s.block.weight = 0.7f;
    sounds.push_back(s);

    FileShape ne;
    // Without samples the wideband flag stays false, while the default two pole pairs keep the
    // modes flag true.
    ne.samples = 0;
    ne.modes = 5;
    ne.endTime = 5000;
    s = Named("no-excitation", {ne});
    s.block.coarseness = 0.5f;
    s.block.weight = 1.5f;
    sounds.push_back(s);

    std::vector<FileShape> three(3);
    for (uint32_t i = 0; i < 3; ++i)
    {
        three[i].sampleRate = 44100.0f;
        // The files grow together: 1000, 1900 and 2800 samples with 3, 7 and 11 modes.
        three[i].samples = 1000 + 900 * i;
        three[i].modes = 3 + 4 * i;
        three[i].endTime = 3000 + 1500 * i;
        three[i].onsetTime = 0.002f + 0.03f * float(i);
        three[i].seed = 10 + i;
    }
    s = Named("three-files-44k", three);
    s.block.weight = 1.8f;
    s.block.force = 0.3f;
    s.block.coarseness = 0.7f;
    s.block.weightRandom = 0.2f;
    s.block.coarsenessRandom = 0.3f;
    s.block.outputLevel = 3.0f;
    sounds.push_back(s);

    // Files that break what one sound's files should share: the buffers are
    // sized from the first exciter and resonator, later ones must still fit.
    std::vector<FileShape> mixed(3);
    mixed[0].sampleRate = 96000.0f;
    mixed[0].polePairs = 1;
    mixed[0].samples = 500;
    mixed[0].modes = 2;
    mixed[0].endTime = 6000;
    mixed[1].sampleRate = 22050.0f;
    // Four pole pairs and 30 modes follow a file with one pair and two modes, so the second file
    // needs more room than the first.
    mixed[1].polePairs = 4;
    mixed[1].samples = 2500;
    mixed[1].modes = 30;
    mixed[1].breakpoints = 12;
    mixed[1].endTime = 2500;
    mixed[1].seed = 5;
    mixed[2].sampleRate = 48000.0f;
    mixed[2].polePairs = 0;
    mixed[2].samples = 3000;
    mixed[2].modes = 0;
    mixed[2].endTime = 1000;
    mixed[2].seed = 6;
    s = Named("mixed-files", mixed);
    s.block.weight = 2.0f;
    s.block.strikePoint = 0.9f;
    // The one negative random amount among these sounds.
    s.block.weightRandom = -0.5f;
    sounds.push_back(s);

    s = Named("fixed-choice", {a, b});
    s.name = "fixed-choice";
    s.sendSelection = true;
    s.exciterSelectMode = 0;
    // Exciter and resonator get different indices, so the excitation of one file meets the body of
    // the other.
    s.exciterFixedIndex = 1;
    s.resonatorSelectMode = 0;
    s.resonatorFixedIndex = 0;
    s.block.loopInterval = 0.15f;
    sounds.push_back(s);
    return sounds;
}

Sound SplitSound(uint32_t modes, float coarseness)
{
    FileShape shape;
    shape.samples = 24000;
    shape.polePairs = 3;
    shape.modes = modes;
    shape.endTime = 36000;
    shape.breakpoints = 4;
    shape.seed = 21;
    // Zero modes decides the name first, whatever the coarseness; the exact comparison with 0 then
    // separates the other two.
    Sound s = Named(modes == 0 ? "split-wideband" : coarseness == 0.0f ? "split-modes" : "split-coarse", {shape});
    s.block.weight = 1.0f;  // no pitch change, no fades: the gains stay put
    s.block.force = 1.0f;
    s.block.outputLevel = -3.0f;
    s.block.strikePoint = 0.25f;
    s.block.coarseness = coarseness;
    s.block.loopInterval = 1.0f;
    return s;
}

Sound ChoiceSound(uint32_t files)
{
    std::vector<FileShape> shapes(files);
    for (uint32_t i = 0; i < files; ++i)
    {
        shapes[i].samples = 800 + 100 * i;
        // The mode count cycles through 2, 3 and 4 while lengths and seeds keep rising, so no two
        // files are alike.
        shapes[i].modes = 2 + i % 3;
        shapes[i].endTime = 2400 + 240 * i;
        shapes[i].seed = 30 + i;
    }
    Sound s = Named("choice", shapes);
    s.block.loopInterval = 0.01f;
    return s;
}

Sound LongExciterSound()
{
    std::vector<FileShape> shapes(2);
    for (uint32_t i = 0; i < 2; ++i)
    {
        // 43000 and 51192 samples, which is more than ten and more than twelve passes of 4096
        // frames.
        shapes[i].samples = 43000 + 8192 * i;
        shapes[i].modes = 2 + i;
        shapes[i].endTime = 9000 + 600 * i;
        shapes[i].seed = 70 + i;
    }
    Sound s = Named("long-exciter", shapes);
    s.block.loopInterval = 0.25f;
    return s;
}
}  // namespace validator
