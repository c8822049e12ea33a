// The registry of bonkel's subcommands.
#include "CommandRegistry.h"

namespace bonkel
{
std::vector<CommandEntry>& Commands()
{
    // A function-local list: registrations run during static initialisation,
    // in whatever order the program's files are initialised.
    static std::vector<CommandEntry> commands;
    return commands;
}

bool RegisterCommand(const char* name, AddCommandFunc add)
{
    Commands().push_back(CommandEntry{name, add});
    return true;
}
}  // namespace bonkel
