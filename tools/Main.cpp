// The bonkel program: a command-line host of the plug-in and its files.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "CommandRegistry.h"
#include "QoBonkelVersion.h"
#include "DemoMedia.h"
#include "ToolSupport.h"

namespace
{
// The program's app with every subcommand, and the conventions they share:
// defaults shown in --help, the last of a repeated option counts.
void Build(CLI::App& app)
{
    app.name("bonkel");
    app.require_subcommand(1);
    app.fallthrough(false);
    app.set_version_flag("--version", "bonkel " QOBONKEL_VERSION);
    app.footer(bonkel::kExitCodeHelp);
    app.option_defaults()->always_capture_default()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    // Subcommands in a stable order, whatever order their files initialised in.
    std::vector<bonkel::CommandEntry> commands = bonkel::Commands();
    std::stable_sort(commands.begin(), commands.end(), [](const bonkel::CommandEntry& a,
                                                          const bonkel::CommandEntry& b) {
        return std::strcmp(a.name, b.name) < 0;
    });
    for (const bonkel::CommandEntry& command : commands)
    {
        command.add(app);
        CLI::App* sub = app.get_subcommand(command.name);
        sub->footer(bonkel::kExitCodeHelp);
    }
    app.add_subcommand("help", "Show the options of a subcommand: bonkel help [COMMAND]")
        ->allow_extras()
        ->footer(bonkel::kExitCodeHelp);
}

std::string CommandList(const CLI::App& app)
{
    std::string list;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        list += (list.empty() ? "" : ", ") + sub->get_name();
    return list;
}

int Usage(const CLI::App& app, const std::string& message, const std::string& command)
{
    std::cerr << "bonkel: " << message << "\n";
    if (command.empty())
        std::cerr << "Subcommands: " << CommandList(app) << ". Run 'bonkel help COMMAND' for a command's options.\n";
    else
        std::cerr << "Run 'bonkel help " << command << "' for its options.\n";
    return bonkel::kExitUsage;
}

// The first option of a subcommand's arguments that it does not know, or
// empty. Checked before parsing so that the unknown option is named even
// when a required one is missing too.
std::string UnknownOption(const CLI::App& command, int argc, char** argv)
{
    for (int i = 2; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--")
            break;
        if (arg.size() < 2 || arg[0] != '-' || std::isdigit(static_cast<unsigned char>(arg[1])) || arg[1] == '.')
            continue;
        if (arg[1] != '-' && arg.size() > 2)
            continue;  // -qv: stacked short flags, left to the parser
        const std::string name = arg.substr(0, arg.find('='));
        if (command.get_option_no_throw(name) == nullptr)
            return name;
    }
    return {};
}

// `bonkel help [COMMAND]`, answered before parsing.
int Help(CLI::App& app, int argc, char** argv)
{
    if (argc < 3)
    {
        std::cout << app.help();
        return bonkel::kExitSuccess;
    }
    const std::string name = argv[2];
    for (CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        if (sub->get_name() == name)
        {
            std::cout << sub->help();
            return bonkel::kExitSuccess;
        }
    return Usage(app, "unknown subcommand \"" + name + "\"", "");
}
}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"bonkel: renders, inspects and makes the analysis files of the QoBonkel plug-in"};
    Build(app);
    // Relative analysis-file names of sounds and scenes fall back to the
    // demo's files (build/demo, or the installed prefix's media folder).
    bonkel::SetDemoMediaFolder(bonkel::FindDemoMediaFolder());

    if (argc < 2)
        return Usage(app, "a subcommand is required", "");
    const std::string first = argv[1];
    if (first == "help")
        return Help(app, argc, argv);
    bool known = first.empty() || first[0] == '-';
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        known = known || sub->get_name() == first;
    if (!known)
        return Usage(app, "unknown subcommand \"" + first + "\"", "");
    if (first[0] != '-')
    {
        const std::string unknown = UnknownOption(*app.get_subcommand(first), argc, argv);
        if (!unknown.empty())
            return Usage(app, first + ": unknown option " + unknown, first);
    }

    try
    {
        app.parse(argc, argv);
    }
    catch (const CLI::CallForHelp& e)
    {
        return app.exit(e);
    }
    catch (const CLI::CallForAllHelp& e)
    {
        return app.exit(e);
    }
    catch (const CLI::CallForVersion& e)
    {
        return app.exit(e);
    }
    catch (const CLI::RuntimeError& e)
    {
        // A command that failed has already said why.
        return e.get_exit_code();
    }
    catch (const CLI::ParseError& e)
    {
        const std::string command = first[0] == '-' ? "" : first;
        return Usage(app, (command.empty() ? "" : command + ": ") + std::string(e.what()), command);
    }
    catch (const std::exception& e)
    {
        std::cerr << "bonkel: " << e.what() << "\n";
        return bonkel::kExitFailure;
    }
    return bonkel::kExitSuccess;
}
