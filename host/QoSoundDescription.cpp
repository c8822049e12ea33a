// The vocabulary every host part shares: the parameter block, the checks and
// the per-hit values of a sound's description.
#include "QoSoundDescription.h"

#include <cmath>
#include <cstring>

#include "QO/SoundEngine/Plugins/QoBonkelWireFormat.h"
#include "QoVariationGenerator.h"

namespace
{
// Writes the lowest byte first whatever the machine's own byte order: 48000 (0x0000BB80) becomes
// 80 BB 00 00. The caller makes sure that four bytes fit at the offset.
void PutU32(std::vector<uint8_t>& out, size_t offset, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[offset + size_t(i)] = uint8_t(v >> (8 * i));
}

void PutF32(std::vector<uint8_t>& out, size_t offset, float f)
{
    // Copies the float's bits; a pointer cast would break the aliasing rules.
    uint32_t v;
    std::memcpy(&v, &f, 4);
    PutU32(out, offset, v);
}

}  // namespace

float* QoSoundDescription::Float(int16_t id)
{
    // Shares the id check with the const overload. Casting const away is allowed because this
    // object is not const.
    return const_cast<float*>(static_cast<const QoSoundDescription*>(this)->Float(id));
}

const float* QoSoundDescription::Float(int16_t id) const
{
    // The range test must come first, since the id is then used to look up the table row.
    if (id < 0 || id >= kBonkelParamCount || BonkelParam(id).type != BonkelParamType::Float32)
        return nullptr;
    return &floats[size_t(id)];
}

std::vector<uint8_t> QoSoundDescription::ParameterBlock() const
{
    // Bytes that no table row covers stay 0.
    std::vector<uint8_t> block(kParamBlockSize, 0);
    for (const BonkelParamInfo& p : kBonkelParams)
    {
        if (p.blockOffset == kNoBlockOffset)
            continue;
        const size_t at = size_t(p.blockOffset);
        switch (p.type)
        {
        case BonkelParamType::Float32: PutF32(block, at, *Float(p.id)); break;
        // This writes the file count for any Int32 row with a block offset, so a further such row
        // needs a case of its own.
        case BonkelParamType::Int32: PutU32(block, at, uint32_t(int32_t(files.size()))); break;  // FileCount
        case BonkelParamType::Mask64:
        {
            // Every Mask64 row other than the exciter's gets the resonator mask.
            const uint64_t mask = p.id == kParamExciterFileMask ? exciterMask : resonatorMask;
            PutU32(block, at, uint32_t(mask));
            PutU32(block, at + 4, uint32_t(mask >> 32));
            break;
        }
        case BonkelParamType::Int16: break;  // no 16-bit value rides in the block
        }
    }
    return block;
}

std::string QoSoundDescription::Check() const
{
    if (bufferFrames < 4 || bufferFrames > kQoMaxBufferFrames || bufferFrames % 4 != 0)
        return "buffer size " + std::to_string(bufferFrames) +
               " is not a multiple of 4 between 4 and 4096 frames";
    if (files.size() > 32767)
        return "a sound holds at most 32767 files, not " + std::to_string(files.size());
    if (loopCount < 0)
        return "loop count " + std::to_string(loopCount) + " is negative (0 means endless)";
    // The negated comparison also catches NaN; the second test catches infinity.
    if (!(maxSeconds > 0.0) || !std::isfinite(maxSeconds))
        return "the longest render must be a positive number of seconds";
    for (const BonkelParamInfo& p : kBonkelParams)
        if (p.type == BonkelParamType::Float32 && !std::isfinite(*Float(p.id)))
            return std::string(p.name) + " is not a finite number";
    return {};
}

QoHitValues QoSoundDescription::HitValues(uint32_t voiceSeed, uint32_t hitNumber) const
{
    QoHitValues values;
    // Counted from the table, so that a newly varied row moves the skip below along with it.
    uint64_t drawsPerHit = 0;
    for (const BonkelParamInfo& p : kBonkelParams)
        if (p.randomRange != kNoParam)
        {
            values.Value(p.id) = Value(p.id);
            ++drawsPerHit;
        }
    // Also keeps hitNumber - 2 from wrapping around.
    if (hitNumber < 2)
        return values;
    QoVariationGenerator random(voiceSeed);
    // With four varied rows, hit 5 skips 4 x 3 = 12 draws and uses the next four, one per row in
    // table order.
    random.Skip(drawsPerHit * uint64_t(hitNumber - 2));
    for (const BonkelParamInfo& p : kBonkelParams)
        if (p.randomRange != kNoParam)
            values.Value(p.id) += random.Offset(Value(p.randomRange));
    return values;
}
