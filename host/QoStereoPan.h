// Constant-power placement of a mono signal between two channels.
#pragma once

// The gains of one placement: left = gain x cos(a), right = gain x sin(a),
// a = (pan + 1) x pi/4, so left^2 + right^2 = gain^2 wherever the sound is
// placed. Pan -1 is left, 0 the centre (each side -3 dB), +1 right; values
// outside -1 to 1 are taken as the nearer end. Pure arithmetic: any thread,
// no allocation.
class QoStereoPan
{
public:
    QoStereoPan(float pan, float gain);

    float Left() const { return left_; }
    float Right() const { return right_; }

private:
    float left_;
    float right_;
};
