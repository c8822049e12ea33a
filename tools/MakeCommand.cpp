// `bonkel make`: writes an analysis file from a JSON description.
#include <iostream>
#include <memory>

#include "AnalysisDescription.h"
#include "CommandRegistry.h"
#include "LevelConvention.h"
#include "ToolSupport.h"

namespace bonkel
{
namespace
{
struct MakeOptions
{
    std::string description;
    std::string output;
    // A description written by hand states its own levels; the analyzer's
    // level convention is applied only when asked for.
    bool levelConvention = false;
    CommonOptions common;
};

void Run(const MakeOptions& o)
{
    BonkelFile file;
    std::vector<std::string> warnings;
    std::string error;
    const bool read = ReadAnalysisDescription(o.description, file, warnings, error);
    for (const std::string& w : warnings)
        Warn(w);
    if (!read)
        throw InputError(error);
    // Trades level between excitation and body filter; the file's own sound stays.
    const double excitationScale = o.levelConvention ? LevelConvention::Apply(file) : 1.0;
    // What the plug-in will read back must be what was described.
    const std::vector<uint8_t> bytes = Encode(file);
    BonkelFile check;
    if (!Decode(bytes.data(), bytes.size(), check, error))
        throw InputError(o.description + ": describes no valid analysis file: " + error);
    if (!WriteFile(o.output, file, error))
        throw InputError(error);
    if (o.common.quiet)
        return;
    std::cout << o.output << ": " << file.modes.size() << " modes, " << file.poles.size() << " poles, "
              << file.excitation.size() << " excitation samples at " << file.sampleRate << " Hz, " << bytes.size()
              << " bytes";
    if (o.levelConvention)
        std::cout << ", excitation divided by " << excitationScale;
    std::cout << "\n";
}

void AddMakeCommand(CLI::App& app)
{
    CLI::App* command = app.add_subcommand("make", "Write an analysis file from a JSON description");
    auto o = std::make_shared<MakeOptions>();
    command->add_option("description", o->description, "JSON description (see docs/FORMATS.md)")->required();
    command->add_option("-o,--output", o->output, "Analysis file to write")->required();
    command->add_flag("--level-convention", o->levelConvention,
                      "Scale the excitation to the level convention of docs/FORMATS.md (about three quarters of "
                      "the file's own peak in dB) and the body filter by the inverse, as analyze does (the file sounds "
                      "the same)");
    AddCommonOptions(*command, o->common);
    command->callback([o]() { Guarded(o->common, [&] { Run(*o); }); });
}

const bool registered = RegisterCommand("make", &AddMakeCommand);
}  // namespace
}  // namespace bonkel
