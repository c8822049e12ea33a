// Runs a program with a fixed argument vector and collects its output.
#pragma once

#include <string>
#include <vector>

struct ProgramOutput
{
    int exitCode = -1;  // -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Starts `argv[0]` with exactly these arguments (no shell), with `workDir`
// as its working folder when not empty, and waits for it.
ProgramOutput RunProgram(const std::vector<std::string>& argv, const std::string& workDir = "");
