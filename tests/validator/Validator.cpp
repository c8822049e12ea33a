// The per-case check log, case seeds and name patterns.
#include "Validator.h"

#include <cstdio>

namespace validator
{
void CaseLog::Record(const char* format, va_list args)
{
    // Counted before the cap, so FailureCount() keeps rising after the twentieth message while the
    // stored list stays at 20.
    ++failureCount_;
    if (failures_.size() >= 20)
        return;
    char text[512];
    std::vsnprintf(text, sizeof(text), format, args);
    // The context is joined after formatting, so it takes none of the 511 characters the message
    // may fill.
    failures_.push_back(context_ + text);
}

bool CaseLog::Expect(bool ok, const char* format, ...)
{
    if (ok)
        return true;
    va_list args;
    va_start(args, format);
    Record(format, args);
    va_end(args);
    return false;
}

void CaseLog::Fail(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Record(format, args);
    va_end(args);
}

void CaseLog::Note(const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    notes_.push_back(text);
}

uint32_t CaseSeed(uint32_t runSeed, const std::string& name)
{
    uint32_t h = 2166136261u ^ runSeed;  // FNV-1a over the name
    // Unsigned bytes keep characters above 127 from sign-extending into the hash.
    for (unsigned char c : name)
        h = (h ^ c) * 16777619u;
    return h;
}

bool GlobMatch(const char* pattern, const char* text)
{
    if (*pattern == 0)
        return *text == 0;
    // The star matches nothing, or takes one character and stays: "a*c" on "abc" fails at "bc",
    // takes 'b', then matches "c".
    if (*pattern == '*')
        return GlobMatch(pattern + 1, text) || (*text != 0 && GlobMatch(pattern, text + 1));
    // The end-of-text test stops '?' from matching the terminator and stepping past it.
    if (*text != 0 && (*pattern == '?' || *pattern == *text))
        return GlobMatch(pattern + 1, text + 1);
    return false;
}
}  // namespace validator
