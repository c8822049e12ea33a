// The parameter table of the wire-format header as the programs spell it.
#include "ParameterNames.h"

#include <algorithm>

#include "ValueText.h"

namespace bonkel
{
namespace
{
// Derives the texts of a parameter from its row in kBonkelParams: Recased turns the row's symbol
// into a file key or an option, and ParameterByKey goes back by building the key of row after row
// until one matches. The range text, the help and ClampToRange follow the row's clamped flag, so a
// row without it shows no range and lets values through unchanged.
std::string Recased(const char* symbol, bool camel)
{
    std::string out;
    bool upper = false;
    for (const char* c = symbol; *c != 0; ++c)
    {
        if (*c == '_')
        {
            upper = camel;
            if (!camel)
                out += '-';
            continue;
        }
        // Needs a lowercase letter after an underscore: in "strike_point" the 'p' becomes 'p' -
        // 'a' + 'A' = 'P'.
        out += upper ? char(*c - 'a' + 'A') : *c;
        upper = false;
    }
    return out;
}
}  // namespace

std::string ParameterKey(const BonkelParamInfo& parameter)
{
    return Recased(parameter.symbol, true);
}

std::string ParameterOption(const BonkelParamInfo& parameter)
{
    return "--" + Recased(parameter.symbol, false);
}

bool IsRandomRange(const BonkelParamInfo& parameter)
{
    for (const BonkelParamInfo& p : kBonkelParams)
        if (p.randomRange == parameter.id)
            return true;
    return false;
}

const BonkelParamInfo* ParameterByKey(const std::string& key)
{
    for (const BonkelParamInfo& p : kBonkelParams)
        if (ParameterKey(p) == key)
            return &p;
    return nullptr;
}

std::string RangeText(const BonkelParamInfo& parameter)
{
    if (!parameter.clamped)
        return {};
    std::string text = ShortFloat(parameter.low) + " to " + ShortFloat(parameter.high);
    if (parameter.unit[0] != 0)
        text += std::string(" ") + parameter.unit;
    return text;
}

std::string ParameterHelp(const BonkelParamInfo& parameter)
{
    std::string text = parameter.name;
    if (parameter.unit[0] != 0)
        text += std::string(" in ") + parameter.unit;
    text += std::string(": ") + parameter.help;
    if (parameter.clamped)
        text += " (the plug-in uses " + RangeText(parameter) + ")";
    return text;
}

float ClampToRange(const BonkelParamInfo& parameter, float value)
{
    // The order of arguments matters for NaN: it compares false, so max returns `low` and a
    // clamped parameter gets its low end.
    return parameter.clamped ? std::min(parameter.high, std::max(parameter.low, value)) : value;
}
}  // namespace bonkel
