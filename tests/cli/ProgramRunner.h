// Runs a program with a fixed argument vector and collects its output.
#pragma once

#include <string>
#include <vector>

struct ProgramOutput
{
    int exitCode = -1;  // -1 when the program did not exit normally
    std::string out;
    std::string err;
    long peakRssKb = 0;  // the child's peak resident set, kilobytes
};

// Starts `argv[0]` with exactly these arguments (no shell), with `workDir`
// as its working folder when not empty, and waits for it. With `keepOut`
// false its standard output goes to /dev/null, unread.
ProgramOutput RunProgram(const std::vector<std::string>& argv, const std::string& workDir = "", bool keepOut = true);
