// The module's entry points for the page and its worklet. Every value crosses
// as a number or a pointer into the module's memory.
#include <emscripten/emscripten.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "StudioEngine.h"

namespace
{
StudioEngine g_engine;
QoRenderResult g_render;
StudioEngine::PressInfo g_press;
uint32_t g_heapRequests = 0;

// The fields of a sound as the page lays them out in a Float64Array.
enum SoundField
{
    kWeight,
    kForce,
    kStrikePoint,
    kCoarseness,
    kOutputLevel,
    kLoopInterval,
    kWeightRandom,
    kForceRandom,
    kStrikePointRandom,
    kCoarsenessRandom,
    kExciterMaskLow,
    kExciterMaskHigh,
    kResonatorMaskLow,
    kResonatorMaskHigh,
    kExciterSelect,
    kResonatorSelect,
    kExciterIndex,
    kResonatorIndex,
    kLoopCount,
    kBufferFrames,
    kSeed,
    kSelectionKey,
    kMaxSeconds,
    kSoundFieldCount
};

// The names the page gives the fields: the keys of a sound file, the masks
// split into their 32-bit words.
const char* const kSoundFieldNames[kSoundFieldCount] = {
    "weight",        "force",          "strikePoint",       "coarseness",       "outputLevel",
    "loopInterval",  "weightRandom",   "forceRandom",       "strikePointRandom", "coarsenessRandom",
    "exciterMaskLow", "exciterMaskHigh", "resonatorMaskLow", "resonatorMaskHigh", "exciterSelect",
    "resonatorSelect", "exciterIndex",  "resonatorIndex",    "loopCount",        "bufferFrames",
    "seed",          "selectionKey",   "maxSeconds"};

// The fields of a sound, in the page's order.
void FieldsOf(const QoSoundDescription& s, double* f)
{
    f[kWeight] = s.Value(kParamWeight);
    f[kForce] = s.Value(kParamForce);
    f[kStrikePoint] = s.Value(kParamStrikePoint);
    f[kCoarseness] = s.Value(kParamCoarseness);
    f[kOutputLevel] = s.Value(kParamOutputLevel);
    f[kLoopInterval] = s.Value(kParamLoopInterval);
    f[kWeightRandom] = s.Value(kParamWeightRandom);
    f[kForceRandom] = s.Value(kParamForceRandom);
    f[kStrikePointRandom] = s.Value(kParamStrikePointRandom);
    f[kCoarsenessRandom] = s.Value(kParamCoarsenessRandom);
    f[kExciterMaskLow] = double(uint32_t(s.exciterMask));
    f[kExciterMaskHigh] = double(uint32_t(s.exciterMask >> 32));
    f[kResonatorMaskLow] = double(uint32_t(s.resonatorMask));
    f[kResonatorMaskHigh] = double(uint32_t(s.resonatorMask >> 32));
    f[kExciterSelect] = s.exciterSelectMode;
    f[kResonatorSelect] = s.resonatorSelectMode;
    f[kExciterIndex] = s.exciterFixedIndex;
    f[kResonatorIndex] = s.resonatorFixedIndex;
    f[kLoopCount] = s.loopCount;
    f[kBufferFrames] = s.bufferFrames;
    f[kSeed] = s.seed;
    f[kSelectionKey] = s.selectionKey;
    f[kMaxSeconds] = s.maxSeconds;
}

QoSoundDescription SoundOf(const double* f)
{
    QoSoundDescription s;
    s.Value(kParamWeight) = float(f[kWeight]);
    s.Value(kParamForce) = float(f[kForce]);
    s.Value(kParamStrikePoint) = float(f[kStrikePoint]);
    s.Value(kParamCoarseness) = float(f[kCoarseness]);
    s.Value(kParamOutputLevel) = float(f[kOutputLevel]);
    s.Value(kParamLoopInterval) = float(f[kLoopInterval]);
    s.Value(kParamWeightRandom) = float(f[kWeightRandom]);
    s.Value(kParamForceRandom) = float(f[kForceRandom]);
    s.Value(kParamStrikePointRandom) = float(f[kStrikePointRandom]);
    s.Value(kParamCoarsenessRandom) = float(f[kCoarsenessRandom]);
    s.exciterMask = uint64_t(f[kExciterMaskLow]) | (uint64_t(f[kExciterMaskHigh]) << 32);
    s.resonatorMask = uint64_t(f[kResonatorMaskLow]) | (uint64_t(f[kResonatorMaskHigh]) << 32);
    s.exciterSelectMode = int16_t(f[kExciterSelect]);
    s.resonatorSelectMode = int16_t(f[kResonatorSelect]);
    s.exciterFixedIndex = int16_t(f[kExciterIndex]);
    s.resonatorFixedIndex = int16_t(f[kResonatorIndex]);
    s.loopCount = int16_t(f[kLoopCount]);
    s.bufferFrames = uint16_t(f[kBufferFrames]);
    s.seed = uint32_t(f[kSeed]);
    s.selectionKey = uint32_t(f[kSelectionKey]);
    s.maxSeconds = f[kMaxSeconds];
    return s;
}
}  // namespace

// Every request of the module's own C++ heap (containers of the host code)
// is counted too: a hit or a quantum that asks for memory shows there.
void* operator new(size_t size)
{
    ++g_heapRequests;
    void* p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr)
        std::abort();
    return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

extern "C" {
EMSCRIPTEN_KEEPALIVE int studio_start() { return g_engine.Start() ? 1 : 0; }
EMSCRIPTEN_KEEPALIVE uint32_t studio_sound_fields() { return kSoundFieldCount; }
EMSCRIPTEN_KEEPALIVE const char* studio_sound_field_name(uint32_t i)
{
    return i < kSoundFieldCount ? kSoundFieldNames[i] : "";
}
// The field's value in a sound nobody has set (the host kit's defaults).
EMSCRIPTEN_KEEPALIVE double studio_sound_field_default(uint32_t i)
{
    double f[kSoundFieldCount];
    FieldsOf(QoSoundDescription{}, f);
    return i < kSoundFieldCount ? f[i] : 0.0;
}
EMSCRIPTEN_KEEPALIVE void* studio_scratch(uint32_t bytes)
{
    // A block the page fills before a call; freed by studio_free.
    return std::malloc(bytes != 0 ? bytes : 1);
}
EMSCRIPTEN_KEEPALIVE void studio_free(void* block) { std::free(block); }
EMSCRIPTEN_KEEPALIVE uint8_t* studio_media_buffer(uint32_t size) { return g_engine.MediaBuffer(size); }
EMSCRIPTEN_KEEPALIVE void studio_media_commit(int32_t id) { g_engine.CommitMedia(id); }
EMSCRIPTEN_KEEPALIVE int studio_set_pad(uint32_t pad, const double* fields, const int32_t* mediaIds,
                                        uint32_t fileCount, uint32_t voices)
{
    const std::vector<int32_t> ids(mediaIds, mediaIds + fileCount);
    return g_engine.SetPad(pad, SoundOf(fields), ids, voices) ? 1 : 0;
}
EMSCRIPTEN_KEEPALIVE void studio_clear_pad(uint32_t pad) { g_engine.ClearPad(pad); }
EMSCRIPTEN_KEEPALIVE const char* studio_error() { return g_engine.Error().c_str(); }
// Presses a pad; the press's details are read with studio_press_*.
EMSCRIPTEN_KEEPALIVE int32_t studio_press(uint32_t pad)
{
    g_press = g_engine.Press(pad);
    return g_press.voice;
}
EMSCRIPTEN_KEEPALIVE uint32_t studio_press_hit() { return g_press.hitNumber; }
EMSCRIPTEN_KEEPALIVE uint32_t studio_press_stolen() { return g_press.stolen; }
EMSCRIPTEN_KEEPALIVE uint32_t studio_press_seed() { return g_press.voiceSeed; }
EMSCRIPTEN_KEEPALIVE float studio_press_value(uint32_t which)
{
    const float v[4] = {g_press.values.Value(kParamWeight), g_press.values.Value(kParamForce),
                        g_press.values.Value(kParamStrikePoint), g_press.values.Value(kParamCoarseness)};
    return which < 4 ? v[which] : 0.0f;
}
EMSCRIPTEN_KEEPALIVE const float* studio_process() { return g_engine.Process(); }
EMSCRIPTEN_KEEPALIVE uint32_t studio_sounding() { return g_engine.SoundingVoices(); }
EMSCRIPTEN_KEEPALIVE uint32_t studio_allocations() { return g_engine.Allocator().AllocationCount(); }
EMSCRIPTEN_KEEPALIVE uint32_t studio_heap_requests() { return g_heapRequests; }
EMSCRIPTEN_KEEPALIVE uint32_t studio_live_blocks() { return g_engine.Allocator().LiveBlocks(); }
// Renders a sound as `bonkel render` does; the samples are read with
// studio_render_samples until the next render.
EMSCRIPTEN_KEEPALIVE int studio_render(const double* fields, const int32_t* mediaIds, uint32_t fileCount,
                                       uint32_t voices, uint32_t gapFrames)
{
    const std::vector<int32_t> ids(mediaIds, mediaIds + fileCount);
    g_render = g_engine.RenderSound(SoundOf(fields), ids, voices, gapFrames);
    return g_render.ok ? 1 : 0;
}
EMSCRIPTEN_KEEPALIVE const float* studio_render_samples() { return g_render.samples.data(); }
EMSCRIPTEN_KEEPALIVE uint32_t studio_render_frames() { return uint32_t(g_render.samples.size()); }
EMSCRIPTEN_KEEPALIVE const char* studio_render_error() { return g_render.error.c_str(); }
}
