// Subcommands of the bonkel program register themselves here.
#pragma once

#include <CLI/CLI.hpp>

#include <vector>

namespace bonkel
{
// Adds one subcommand to the program's app. The subcommand's callback does
// the work; on failure it prints a clear message to standard error and throws
// CLI::RuntimeError(exitCode) with a non-zero code.
using AddCommandFunc = void (*)(CLI::App& app);

struct CommandEntry
{
    const char* name;
    AddCommandFunc add;
};

// Every registered subcommand, in registration order.
std::vector<CommandEntry>& Commands();

// Registers a subcommand at static-initialisation time:
//   static const bool registered = bonkel::RegisterCommand("info", &AddInfoCommand);
bool RegisterCommand(const char* name, AddCommandFunc add);
}  // namespace bonkel
