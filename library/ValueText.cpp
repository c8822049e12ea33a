// Values as the programs write and read them.
#include "ValueText.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bonkel
{
// Turns floats, select modes and masks into text and back for the messages and settings readers.
// The functions stand alone and share no state. Both parsers write their output argument only on
// success, so a caller's old value survives a refused text, and what SelectModeName writes can be
// read again by ParseSelectMode.
std::string ShortFloat(float v)
{
    if (std::isnan(v))
        return "nan";
    if (std::isinf(v))
        return v < 0 ? "-inf" : "inf";
    // The fewest digits that read back as the same float; plain notation
    // for everyday magnitudes ("50", not "5e+01").
    const bool plain = v == 0.0f || (std::fabs(v) >= 1e-4f && std::fabs(v) < 1e9f);
    char text[48];
    // Nine significant digits are enough to tell any two floats apart, so a finite value returns
    // from inside the loop. 0.1f already passes at one digit.
    for (int digits = 1; digits <= 9; ++digits)
    {
        std::snprintf(text, sizeof(text), "%.*g", digits, double(v));
        if (std::strtof(text, nullptr) != v)
            continue;
        // For 50 the first try gives "5e+01", which reads back equal; the decimals loop then
        // writes "50" at once.
        if (plain && std::strchr(text, 'e') != nullptr)
        {
            // Exponent only because the digits are few: as many decimals
            // as the value needs.
            for (int decimals = 0; decimals <= 12; ++decimals)
            {
                std::snprintf(text, sizeof(text), "%.*f", decimals, double(v));
                if (std::strtof(text, nullptr) == v)
                    return text;
            }
        }
        return text;
    }
    std::snprintf(text, sizeof(text), "%.9g", double(v));
    return text;
}

bool ParseSelectMode(const std::string& text, int16_t& mode)
{
    if (text == "random")
        mode = 1;
    else if (text == "fixed")
        mode = 0;
    else
    {
        char* end = nullptr;
        const long v = std::strtol(text.c_str(), &end, 10);
        // The end pointer catches trailing text such as "12x", and the limits keep the cast to
        // int16_t exact.
        if (text.empty() || *end != 0 || v < -32768 || v > 32767)
            return false;
        mode = int16_t(v);
    }
    return true;
}

bool ParseMask(const std::string& text, uint64_t& mask)
{
    if (text.empty())
        return false;
    int base = 10;
    size_t at = 0;
    // A bare "0x" stays decimal and is refused at its x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        base = 16, at = 2;
    else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B'))
        base = 2, at = 2;
    uint64_t value = 0;
    for (; at < text.size(); ++at)
    {
        const char c = text[at];
        if (c == '_' || c == '\'')
            continue;  // digit separators
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        if (digit >= base)
            return false;
        // Tested before multiplying, because unsigned arithmetic would wrap silently. In base 16
        // with digit 15, value may be at most 0x0FFFFFFFFFFFFFFF.
        if (value > (UINT64_MAX - uint64_t(digit)) / uint64_t(base))
            return false;
        value = value * uint64_t(base) + uint64_t(digit);
    }
    mask = value;
    return true;
}

std::string SelectModeName(int16_t mode)
{
    if (mode == 1)
        return "random";
    if (mode == 0)
        return "fixed";
    return std::to_string(mode);
}
}  // namespace bonkel
