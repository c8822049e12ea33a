// The bonkel program: a command-line host of the plug-in and its files.
#include <algorithm>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "CommandRegistry.h"
#include "QoBonkelVersion.h"

int main(int argc, char** argv)
{
    CLI::App app{"bonkel: renders, inspects and makes the analysis files of the QoBonkel plug-in"};
    app.require_subcommand(1);
    app.fallthrough(false);
    app.set_version_flag("--version", "bonkel " QOBONKEL_VERSION);

    // Subcommands in a stable order, whatever order their files initialised in.
    std::vector<bonkel::CommandEntry> commands = bonkel::Commands();
    std::stable_sort(commands.begin(), commands.end(), [](const bonkel::CommandEntry& a,
                                                          const bonkel::CommandEntry& b) {
        return std::strcmp(a.name, b.name) < 0;
    });
    for (const bonkel::CommandEntry& command : commands)
        command.add(app);

    try
    {
        app.parse(argc, argv);
    }
    catch (const CLI::ParseError& e)
    {
        return app.exit(e);
    }
    catch (const std::exception& e)
    {
        std::cerr << "bonkel: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
