// `bonkel studio`: a local web server for sound design in the browser. It
// serves the studio page (the plug-in compiled to WebAssembly plays inside
// it), lists the analysis files of the given folders, hands them out, runs
// the analyzer on recordings the page uploads and keeps what the page saves.
//
// Served paths are confined to the folders given: a name with "..", a
// hidden part or a symbolic link that leads outside is refused. Uploads are
// limited in size, read as audio in a private temporary folder before
// anything reaches a served folder, and every file the server writes lands
// under a name that did not exist (written beside it, then linked in), so
// nothing is overwritten and nothing appears half-written.
#include <httplib.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Analyzer.h"
#include "BonkelFile.h"
#include "CommandRegistry.h"
#include "DemoMedia.h"
#include "QO/SoundEngine/Plugins/QoBonkelWireFormat.h"
#include "QoSoundRenderer.h"
#include "Recording.h"
#include "ToolSupport.h"
#include "ValueWarnings.h"

namespace bonkel
{
namespace
{
namespace fs = std::filesystem;

// The largest recording the page may upload.
constexpr size_t kMaxUploadBytes = 32u << 20;
// The largest sound or scene the page may save.
constexpr size_t kMaxSaveBytes = 1u << 20;
constexpr int kListDepth = 3;

struct StudioOptions
{
    std::vector<std::string> folders;
    std::string host = "127.0.0.1";
    int port = 8460;
    std::string web;
    CommonOptions common;
};

// A served folder: the name the page shows and its resolved path.
struct Folder
{
    std::string name;
    std::string real;
};

std::string RealPath(const std::string& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return {};
    std::string out(resolved);
    std::free(resolved);
    return out;
}

// One part of a path the page names: letters, digits, '.', '-', '_', ' ';
// not empty, not hidden, not "..".
bool SafePart(const std::string& part)
{
    if (part.empty() || part.size() > 128 || part[0] == '.')
        return false;
    for (char c : part)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ' '))
            return false;
    return true;
}

// The real path of `relative` inside `folder`, or empty when it names
// anything outside it (after every symbolic link is followed) or does not
// exist.
std::string Confined(const Folder& folder, const std::string& relative)
{
    std::string part;
    for (size_t i = 0; i <= relative.size(); ++i)
    {
        if (i == relative.size() || relative[i] == '/')
        {
            if (!SafePart(part))
                return {};
            part.clear();
        }
        else
            part += relative[i];
    }
    const std::string real = RealPath(folder.real + "/" + relative);
    if (real.empty() || real.compare(0, folder.real.size() + 1, folder.real + "/") != 0)
        return {};
    return real;
}

std::string KindOf(const fs::path& path)
{
    const std::string ext = path.extension().string();
    if (ext == ".bonk")
        return "analysis";
    if (ext == ".wav" || ext == ".flac" || ext == ".aiff" || ext == ".ogg")
        return "recording";
    if (ext == ".json")
        return "sound";
    return {};
}

void ListFolder(const Folder& folder, size_t index, const std::string& relative, int depth, nlohmann::json& files)
{
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (const fs::directory_entry& e : fs::directory_iterator(folder.real + "/" + relative, ec))
        entries.push_back(e);
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
    for (const fs::directory_entry& e : entries)
    {
        const std::string name = e.path().filename().string();
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        if (!SafePart(name) || Confined(folder, rel).empty())
            continue;
        if (e.is_directory(ec))
        {
            if (depth > 0)
                ListFolder(folder, index, rel, depth - 1, files);
            continue;
        }
        const std::string kind = KindOf(e.path());
        if (kind.empty() || !e.is_regular_file(ec))
            continue;
        files.push_back({{"folder", index}, {"path", rel}, {"kind", kind}, {"size", e.file_size(ec)}});
    }
}

// Writes `bytes` into `folder` under `stem` + `ext`, or stem-2, stem-3 ...
// when that name is taken: written to a hidden temporary file first, then
// linked to the new name (link never replaces a file), so the file appears
// whole or not at all. The name written, or empty with `error`.
std::string WriteNew(const Folder& folder, const std::string& stem, const std::string& ext, const void* bytes,
                     size_t size, std::string& error)
{
    std::string temp = folder.real + "/.studio-XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
    {
        error = "cannot write into " + folder.name + ": " + std::strerror(errno);
        return {};
    }
    const char* p = static_cast<const char*>(bytes);
    size_t left = size;
    bool ok = true;
    while (left > 0 && ok)
    {
        const ssize_t n = ::write(fd, p, left);
        ok = n > 0;
        if (ok)
        {
            p += n;
            left -= size_t(n);
        }
    }
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    std::string written;
    for (int attempt = 1; ok && attempt < 1000 && written.empty(); ++attempt)
    {
        const std::string name = attempt == 1 ? stem + ext : stem + "-" + std::to_string(attempt) + ext;
        if (::link(temp.c_str(), (folder.real + "/" + name).c_str()) == 0)
            written = name;
        else if (errno != EEXIST)
            ok = false;
    }
    ::unlink(temp.c_str());
    if (written.empty())
        error = "cannot write into " + folder.name + ": " + (ok ? "no free name" : std::strerror(errno));
    return written;
}

// The stem of a name the page proposes, made safe; `fallback` when nothing
// of it is left.
std::string SafeStem(const std::string& name, const std::string& fallback)
{
    std::string stem = fs::path(name).stem().string();
    std::string out;
    for (char c : stem)
        out += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '-';
    while (!out.empty() && out[0] == '-')
        out.erase(0, 1);
    if (out.size() > 64)
        out.resize(64);
    return out.empty() ? fallback : out;
}

// Names the analysis files of a sound the page saves so that `bonkel
// render`, `make` and `scene` find them when they read the saved file, which
// lands at the top of `home`. The page names each file as {"folder": index,
// "path": name inside that served folder}; the name written is the path
// relative to `home` where the file lies inside it (so the folder can be
// moved or copied whole), else the file's absolute real path, which lies
// inside another served folder (a "../" name would break as soon as either
// folder moves, and would read wrong against the demo's files, which the CLI
// tries for a relative name it does not find). A file given any other way,
// or one outside the served folders, is refused: false with `error`.
bool NameFiles(nlohmann::json& files, const std::vector<Folder>& folders, const Folder& home, const std::string& where,
               std::string& error)
{
    if (!files.is_array())
    {
        error = where + ": expected a list of files";
        return false;
    }
    for (nlohmann::json& file : files)
    {
        const nlohmann::json* folder = file.is_object() ? &file["folder"] : nullptr;
        const nlohmann::json* path = file.is_object() ? &file["path"] : nullptr;
        if (folder == nullptr || !folder->is_number_unsigned() || !path->is_string())
        {
            error = where + ": each file is named as {\"folder\": index, \"path\": name in that folder}";
            return false;
        }
        const size_t index = folder->get<size_t>();
        const std::string real = index < folders.size() ? Confined(folders[index], path->get<std::string>()) : "";
        std::error_code ec;
        if (real.empty() || !fs::is_regular_file(real, ec) || KindOf(real) != "analysis")
        {
            error = where + ": " + path->get<std::string>() + " is not an analysis file of the served folders";
            return false;
        }
        const std::string prefix = home.real + "/";
        file = real.compare(0, prefix.size(), prefix) == 0 ? real.substr(prefix.size()) : real;
    }
    return true;
}

// NameFiles for every list of files a saved sound or scene holds: the
// sound's own, each named sound's of a scene, each event's own sound's.
bool NameAllFiles(nlohmann::json& root, const std::vector<Folder>& folders, const Folder& home, std::string& error)
{
    if (root.contains("files") && !NameFiles(root["files"], folders, home, "files", error))
        return false;
    if (root.contains("sounds") && root["sounds"].is_object())
        for (auto it = root["sounds"].begin(); it != root["sounds"].end(); ++it)
            if (it.value().is_object() && it.value().contains("files") &&
                !NameFiles(it.value()["files"], folders, home, "sounds." + it.key() + ".files", error))
                return false;
    if (root.contains("events") && root["events"].is_array())
        for (size_t i = 0; i < root["events"].size(); ++i)
        {
            nlohmann::json& event = root["events"][i];
            if (event.is_object() && event.contains("sound") && event["sound"].is_object() &&
                event["sound"].contains("files") &&
                !NameFiles(event["sound"]["files"], folders, home, "events[" + std::to_string(i) + "].sound.files",
                           error))
                return false;
        }
    return true;
}

// What `bonkel info --json FILE` prints (the description `bonkel make`
// reads), from this very program; empty when it fails.
std::string DescriptionOf(const std::string& file)
{
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
    std::string self = "/proc/self/exe", info = "info", json = "--json", path = file;
    char* argv[] = {self.data(), info.data(), json.data(), path.data(), nullptr};
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    std::string out;
    char chunk[65536];
    ssize_t n;
    while (spawned == 0 && (n = ::read(pipeEnds[0], chunk, sizeof chunk)) > 0)
        out.append(chunk, size_t(n));
    ::close(pipeEnds[0]);
    int status = 1;
    if (spawned == 0)
        ::waitpid(child, &status, 0);
    return spawned == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : std::string();
}

void Answer(httplib::Response& res, int status, const nlohmann::json& body)
{
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void Refuse(httplib::Response& res, int status, const std::string& message)
{
    Answer(res, status, {{"error", message}});
}

// A float as the shortest decimal that reads back as it (0.01, not
// 0.009999999776).
double Decimal(float v) { return std::stod(ShortFloat(v)); }

// A parameter's symbol ("strike_point") as the key of sound files
// ("strikePoint").
std::string CamelCase(const char* symbol)
{
    std::string out;
    bool upper = false;
    for (const char* c = symbol; *c != '\0'; ++c)
    {
        if (*c == '_')
            upper = true;
        else
        {
            out += upper ? char(std::toupper(static_cast<unsigned char>(*c))) : *c;
            upper = false;
        }
    }
    return out;
}

// The parameters a user sets by value, as the page shows them: the rows of
// the wire format's parameter table that the plug-in clamps, with their
// random ranges. The slider step is the page's own choice.
nlohmann::json ParameterFacts()
{
    nlohmann::json out = nlohmann::json::array();
    for (const BonkelParamInfo& p : kBonkelParams)
    {
        if (!p.clamped || p.type != BonkelParamType::Float32)
            continue;
        const std::string unit = p.unit;
        const float step = unit == "dB" ? 0.5f : unit == "s" ? 0.001f : 0.01f;
        out.push_back({{"key", CamelCase(p.symbol)},
                       {"name", p.name},
                       {"id", p.id},
                       {"randomId", p.randomRange},
                       {"randomKey", p.randomRange != kNoParam ? CamelCase(BonkelParam(p.randomRange).symbol) : ""},
                       {"unit", unit},
                       {"min", Decimal(p.low)},
                       {"max", Decimal(p.high)},
                       {"default", Decimal(p.defaultValue)},
                       {"step", Decimal(step)},
                       {"help", p.help}});
    }
    return out;
}

#ifdef QOBONKEL_STUDIO_FROM_BINDIR
#define QOBONKEL_STUDIO_PAGE_FROM_BINDIR QOBONKEL_STUDIO_FROM_BINDIR
#else
#define QOBONKEL_STUDIO_PAGE_FROM_BINDIR ""
#endif

// The build tree's folder beside the program (../NAME), or else the
// installed one (`installed`, relative to the program's folder) when it
// holds `probe`.
std::string DefaultFolder(const std::string& name, const char* installed, const char* probe)
{
    const std::string built = ExecutableDirectory() + "/../" + name;
    if (fs::exists(built + probe) || installed[0] == '\0')
        return built;
    const std::string prefix = ExecutableDirectory() + "/" + installed;
    return fs::exists(prefix + probe) ? prefix : built;
}

// Serves until the process is ended. The handlers run on the server's
// threads; they share only the folder list, which nothing changes after
// start, and every file they write goes through WriteNew. Throws InputError
// for a folder that is not one, a missing page or a port it cannot take.
void Run(const StudioOptions& o)
{
    std::vector<Folder> folders;
    std::vector<std::string> given = o.folders;
    if (given.empty())
    {
        if (DemoMediaFolder().empty())
            throw InputError("no folder given, and the demo's analysis files are not beside the program");
        given.push_back(DemoMediaFolder());
    }
    for (const std::string& path : given)
    {
        const std::string real = RealPath(path);
        struct stat info;
        if (real.empty() || ::stat(real.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            throw InputError(path + ": not a folder");
        folders.push_back({fs::path(real).filename().string(), real});
    }
    const std::string webGiven =
        o.web.empty() ? DefaultFolder("studio/web", QOBONKEL_STUDIO_PAGE_FROM_BINDIR, "/index.html") : o.web;
    const std::string web = RealPath(webGiven);
    if (web.empty() || !fs::exists(web + "/index.html"))
        throw InputError("the studio page is not in " + webGiven +
                         " (the build makes it where emscripten is installed; or name it with --web)");

    httplib::Server server;
    server.set_payload_max_length(kMaxUploadBytes);
    server.set_mount_point("/", web);
    server.set_file_extension_and_mimetype_mapping("wasm", "application/wasm");
    server.set_file_extension_and_mimetype_mapping("mjs", "text/javascript");
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.status == 413)
            Refuse(res, 413, "the upload is larger than " + std::to_string(kMaxUploadBytes >> 20) + " MB");
        else if (res.body.empty())
            Refuse(res, res.status, "nothing here");
    });

    server.Get("/api/files", [&](const httplib::Request&, httplib::Response& res) {
        nlohmann::json list = nlohmann::json::array();
        nlohmann::json names = nlohmann::json::array();
        for (size_t i = 0; i < folders.size(); ++i)
        {
            names.push_back(folders[i].name);
            ListFolder(folders[i], i, "", kListDepth, list);
        }
        Answer(res, 200, {{"folders", names}, {"files", list}, {"maxUploadBytes", kMaxUploadBytes}});
    });
    server.Get("/api/parameters", [](const httplib::Request&, httplib::Response& res) {
        Answer(res, 200, ParameterFacts());
    });
    server.Get(R"(/media/(\d+)/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
        const size_t index = std::stoul(req.matches[1].str());
        const std::string real = index < folders.size() ? Confined(folders[index], req.matches[2].str()) : "";
        std::error_code ec;
        if (real.empty() || !fs::is_regular_file(real, ec))
            return Refuse(res, 404, "no such file in the served folders");
        std::FILE* f = std::fopen(real.c_str(), "rb");
        if (f == nullptr)
            return Refuse(res, 404, "cannot read the file");
        std::string bytes;
        char chunk[65536];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
            bytes.append(chunk, n);
        std::fclose(f);
        res.set_content(bytes, "application/octet-stream");
    });

    // A recording: read as audio in a private folder, analysed, then the
    // recording and its analysis file are written into the served folder.
    server.Post("/api/analyze", [&](const httplib::Request& req, httplib::Response& res) {
        const size_t index = req.has_param("folder") ? std::strtoul(req.get_param_value("folder").c_str(), nullptr, 10) : 0;
        if (index >= folders.size())
            return Refuse(res, 400, "no such folder");
        if (req.body.empty())
            return Refuse(res, 400, "the upload is empty");
        const std::string stem = SafeStem(req.get_param_value("name"), "recording");
        std::string privateDir = (fs::temp_directory_path() / "bonkel-studio-XXXXXX").string();
        if (::mkdtemp(privateDir.data()) == nullptr)
            return Refuse(res, 500, "cannot make a temporary folder");
        const std::string temp = privateDir + "/upload";
        std::string error;
        Recording recording;
        AnalysisResult result;
        bool ok = false;
        {
            std::FILE* f = std::fopen(temp.c_str(), "wb");
            ok = f != nullptr && std::fwrite(req.body.data(), 1, req.body.size(), f) == req.body.size();
            if (f != nullptr)
                ok = std::fclose(f) == 0 && ok;
        }
        if (!ok)
            error = "cannot keep the upload";
        else if (!RecordingIo::Read(temp, recording, error))
            error = "not a recording this program can read (WAV, FLAC, AIFF or Ogg)";
        else if (!Analyzer::Analyze(recording, AnalyzerOptions{}, result, error))
            error = "the recording cannot be analysed: " + error;
        fs::remove_all(privateDir);
        if (!error.empty())
            return Refuse(res, 422, error);
        const std::string ext = fs::path(req.get_param_value("name")).extension().string();
        const std::string recExt = KindOf(fs::path("upload" + ext)) == "recording" ? ext : ".wav";
        const std::string recName =
            WriteNew(folders[index], stem, recExt, req.body.data(), req.body.size(), error);
        if (recName.empty())
            return Refuse(res, 500, error);
        const std::vector<uint8_t> encoded = Encode(result.file);
        const std::string name =
            WriteNew(folders[index], fs::path(recName).stem().string(), ".bonk", encoded.data(), encoded.size(), error);
        if (name.empty())
            return Refuse(res, 500, error);
        Answer(res, 200,
               {{"folder", index},
                {"path", name},
                {"recording", recName},
                {"modes", result.file.modes.size()},
                {"warnings", result.warnings}});
    });

    // A sound or a scene as JSON, under a new name, its analysis files named
    // as the CLI finds them from there (NameAllFiles).
    server.Post("/api/save", [&](const httplib::Request& req, httplib::Response& res) {
        const size_t index = req.has_param("folder") ? std::strtoul(req.get_param_value("folder").c_str(), nullptr, 10) : 0;
        if (index >= folders.size())
            return Refuse(res, 400, "no such folder");
        if (req.body.size() > kMaxSaveBytes)
            return Refuse(res, 413, "a sound is at most 1 MB");
        nlohmann::json parsed = nlohmann::json::parse(req.body, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object())
            return Refuse(res, 400, "not a JSON object");
        std::string error;
        if (!NameAllFiles(parsed, folders, folders[index], error))
            return Refuse(res, 400, error);
        const std::string text = parsed.dump(2) + "\n";
        const std::string name =
            WriteNew(folders[index], SafeStem(req.get_param_value("name"), "sound"), ".json", text.data(), text.size(), error);
        if (name.empty())
            return Refuse(res, 500, error);
        Answer(res, 200, {{"folder", index}, {"path", name}});
    });

    // An analysis file of a served folder as the description `bonkel make`
    // reads, written beside it under a new name.
    server.Post("/api/describe", [&](const httplib::Request& req, httplib::Response& res) {
        const size_t index = req.has_param("folder") ? std::strtoul(req.get_param_value("folder").c_str(), nullptr, 10) : 0;
        const std::string path = req.get_param_value("path");
        const std::string real = index < folders.size() ? Confined(folders[index], path) : "";
        if (real.empty() || KindOf(real) != "analysis")
            return Refuse(res, 404, "no such analysis file in the served folders");
        const std::string text = DescriptionOf(real);
        if (text.empty())
            return Refuse(res, 422, "the analysis file cannot be read");
        std::string error;
        const std::string name = WriteNew(folders[index], SafeStem(path, "analysis"), ".json", text.data(), text.size(), error);
        if (name.empty())
            return Refuse(res, 500, error);
        Answer(res, 200, {{"folder", index}, {"path", name}});
    });

    int port = o.port;
    if (port == 0)
        port = server.bind_to_any_port(o.host);
    else if (!server.bind_to_port(o.host, port))
        port = -1;
    if (port < 0)
        throw InputError("cannot listen on " + o.host + ":" + std::to_string(o.port));
    std::cout << "bonkel studio: http://" << o.host << ":" << port << "/ (Ctrl-C ends it)" << std::endl;
    for (const Folder& f : folders)
        std::cout << "  serving " << f.real << std::endl;
    server.listen_after_bind();
}

void AddStudioCommand(CLI::App& app)
{
    CLI::App* command =
        app.add_subcommand("studio", "Sound design in the browser: a local server for the studio page");
    auto o = std::make_shared<StudioOptions>();
    command->add_option("folders", o->folders, "Folders of analysis files (default: the demo's)");
    command->add_option("--port", o->port, "Port (0: any free one)")->check(CLI::Range(0, 65535))->capture_default_str();
    command->add_option("--host", o->host, "Address to listen on")->capture_default_str();
    command->add_option("--web", o->web, "Folder of the studio page")->default_str("../studio/web beside bonkel");
    AddCommonOptions(*command, o->common);
    command->callback([o]() { Guarded(o->common, [&] { Run(*o); }); });
}

const bool registered = RegisterCommand("studio", &AddStudioCommand);
}  // namespace
}  // namespace bonkel
