// Constant-power placement of a mono signal between two channels.
#include "QoStereoPan.h"

#include <cmath>

namespace
{
constexpr float kQuarterPi = 0.785398163f;
}  // namespace

QoStereoPan::QoStereoPan(float pan, float gain)
{
    const float p = pan < -1.0f ? -1.0f : (pan > 1.0f ? 1.0f : pan);
    const float angle = (p + 1.0f) * kQuarterPi;
    left_ = gain * std::cos(angle);
    right_ = gain * std::sin(angle);
}
