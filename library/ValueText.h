// Values as the programs write and read them: floats, masks, select modes.
#pragma once

#include <cstdint>
#include <string>

namespace bonkel
{
// A float as the shortest text that reads back as the same float, in plain
// notation for everyday magnitudes ("50", not "5e+01"); "nan", "inf", "-inf".
std::string ShortFloat(float v);

// "random" (1), "fixed" (0) or a number; false for anything else.
bool ParseSelectMode(const std::string& text, int16_t& mode);
// A 64-bit mask written as text: "0x...", "0b..." or decimal digits, with
// '_' or '\'' between digits allowed; false when it is not one.
bool ParseMask(const std::string& text, uint64_t& mask);
// The select mode as text.
std::string SelectModeName(int16_t mode);
}  // namespace bonkel
