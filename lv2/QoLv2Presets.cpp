// The bundle's presets as the instrument itself reads them: the first one's files.
#include "QoLv2Presets.h"

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <serd/serd.h>
#include <sys/stat.h>

namespace
{
// Matching is on full URIs: Expand has replaced each prefixed name before any comparison, so the
// prefixes a file picks make no difference.
constexpr const char* kRdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";
constexpr const char* kRdfsLabel = "http://www.w3.org/2000/01/rdf-schema#label";
constexpr const char* kRdfsSeeAlso = "http://www.w3.org/2000/01/rdf-schema#seeAlso";
constexpr const char* kLv2AppliesTo = "http://lv2plug.in/ns/lv2core#appliesTo";
constexpr const char* kPsetPreset = "http://lv2plug.in/ns/ext/presets#Preset";
constexpr const char* kStateState = "http://lv2plug.in/ns/ext/state#state";

// The statements of one Turtle file with every name expanded: URIs absolute
// (relative ones against the file), blank nodes as "_:id", literals as text.
struct Triple
{
    // Expansion leaves plain text, in which a literal and a URI can look the same; objectIsUri
    // keeps the difference.
    std::string subject, predicate, object;
    bool objectIsUri = false;
};

// The handle passed to the reader's callbacks. env holds the base and prefixes seen so far, so
// OnBase and OnPrefix must update it before a later statement is expanded.
struct Reading
{
    SerdEnv* env = nullptr;
    std::vector<Triple> triples;
};

// The "_:" prefix marks blank nodes apart from URIs. A name that cannot be expanded, such as one
// with an undeclared prefix, becomes empty text, which matches none of the URIs above.
std::string Expand(const SerdEnv* env, const SerdNode* node)
{
    if (node->type == SERD_BLANK)
        return "_:" + std::string(reinterpret_cast<const char*>(node->buf), node->n_bytes);
    if (node->type == SERD_LITERAL)
        return std::string(reinterpret_cast<const char*>(node->buf), node->n_bytes);
    SerdNode full = serd_env_expand_node(env, node);
    std::string text = full.buf != nullptr ? std::string(reinterpret_cast<const char*>(full.buf), full.n_bytes) : "";
    // The expanded node owns its buffer, so it is freed only after the text has been copied.
    serd_node_free(&full);
    return text;
}

SerdStatus OnBase(void* handle, const SerdNode* uri)
{
    return serd_env_set_base_uri(static_cast<Reading*>(handle)->env, uri);
}

SerdStatus OnPrefix(void* handle, const SerdNode* name, const SerdNode* uri)
{
    return serd_env_set_prefix(static_cast<Reading*>(handle)->env, name, uri);
}

SerdStatus OnStatement(void* handle, SerdStatementFlags, const SerdNode*, const SerdNode* subject,
                       const SerdNode* predicate, const SerdNode* object, const SerdNode*, const SerdNode*)
{
    auto* reading = static_cast<Reading*>(handle);
    Triple t;
    t.subject = Expand(reading->env, subject);
    t.predicate = Expand(reading->env, predicate);
    t.object = Expand(reading->env, object);
    // A prefixed name is a URI in short form and counts as one; blank nodes and literals do not.
    t.objectIsUri = object->type == SERD_URI || object->type == SERD_CURIE;
    reading->triples.push_back(std::move(t));
    return SERD_SUCCESS;
}

SerdStatus OnError(void*, const SerdError*)
{
    return SERD_SUCCESS;  // a broken file reads as fewer statements; the caller reports what is missing
}

// Reads the Turtle file at `path` (a regular file only). False when it
// cannot be opened.
bool ReadTurtle(const std::string& path, std::vector<Triple>& triples)
{
    struct stat info;
    // Refusing anything but a regular file also keeps fopen from blocking on a named pipe.
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    SerdNode base = serd_node_new_file_uri(reinterpret_cast<const uint8_t*>(path.c_str()), nullptr, nullptr, true);
    Reading reading;
    reading.env = serd_env_new(&base);
    SerdReader* reader = serd_reader_new(SERD_TURTLE, &reading, nullptr, OnBase, OnPrefix, OnStatement, nullptr);
    serd_reader_set_error_sink(reader, OnError, nullptr);
    serd_reader_read_file_handle(reader, file, base.buf);
    serd_reader_free(reader);
    serd_env_free(reading.env);
    serd_node_free(&base);
    std::fclose(file);
    // The caller's list is replaced, not extended. The read's status is not examined, so true
    // means the file was opened, not that it parsed completely.
    triples = std::move(reading.triples);
    return true;
}

std::string PathOfFileUri(const std::string& uri)
{
    // The parsed path is allocated by serd and freed here after copying. Null gives an empty path,
    // which ReadTurtle turns down.
    uint8_t* path = serd_file_uri_parse(reinterpret_cast<const uint8_t*>(uri.c_str()), nullptr);
    std::string text = path != nullptr ? reinterpret_cast<const char*>(path) : "";
    serd_free(path);
    return text;
}

// A files value as the instrument's state holds it: one path per line,
// relative lines taken from `folder` (as hosts resolve a preset's paths
// against its bundle).
std::string AbsoluteLines(const std::string& lines, const std::string& folder)
{
    // `folder` must end in '/'. With "/b/", the lines "x", "" and "/k/y" give "/b/x" and "/k/y":
    // empty lines vanish and absolute ones stay as they are.
    std::string out;
    size_t start = 0;
    while (start < lines.size())
    {
        size_t end = lines.find('\n', start);
        if (end == std::string::npos)
            end = lines.size();
        const std::string one = lines.substr(start, end - start);
        if (!one.empty())
        {
            if (!out.empty())
                out += '\n';
            out += one[0] == '/' ? one : folder + one;
        }
        start = end + 1;
    }
    return out;
}
}  // namespace

// Collects the presets from the manifest, then reads the files of the first one that applies to
// `pluginUri`. On false, `error` is set, but `preset` may already hold a label or URI.
bool QoLv2Presets::First(const std::string& bundlePath, const char* pluginUri, const char* filesUri, Preset& preset,
                         std::string& error)
{
    std::string folder = bundlePath;
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    std::vector<Triple> manifest;
    if (!ReadTurtle(folder + "manifest.ttl", manifest))
    {
        error = "cannot read " + folder + "manifest.ttl";
        return false;
    }
    // Presets in the manifest's order, with the files that describe them.
    std::vector<std::string> order;
    // Kept apart because a preset's statements may come in any order, with appliesTo ahead of its
    // type.
    std::set<std::string> presets, applies;
    std::map<std::string, std::vector<std::string>> seeAlso;
    for (const Triple& t : manifest)
    {
        // A repeated type statement fails the insert, so each preset enters the order once.
        if (t.predicate == kRdfType && t.object == kPsetPreset && presets.insert(t.subject).second)
            order.push_back(t.subject);
        else if (t.predicate == kLv2AppliesTo && t.object == pluginUri)
            applies.insert(t.subject);
        else if (t.predicate == kRdfsSeeAlso && t.objectIsUri)
            seeAlso[t.subject].push_back(t.object);
    }
    for (const std::string& uri : order)
    {
        if (applies.count(uri) == 0)
            continue;
        // Starting from the manifest's statements lets a preset be described there, in its seeAlso
        // files, or split between them; a file that cannot be read is skipped.
        std::vector<Triple> all = manifest;
        for (const std::string& file : seeAlso[uri])
        {
            std::vector<Triple> more;
            if (ReadTurtle(PathOfFileUri(file), more))
                all.insert(all.end(), more.begin(), more.end());
        }
        // The state nodes are gathered in a full pass first, so the next loop finds their files
        // value wherever it stands. With several labels, the last one read stays.
        std::set<std::string> states;
        for (const Triple& t : all)
        {
            if (t.subject == uri && t.predicate == kStateState)
                states.insert(t.object);
            else if (t.subject == uri && t.predicate == kRdfsLabel)
                preset.label = t.object;
        }
        for (const Triple& t : all)
        {
            if (states.count(t.subject) == 0 || t.predicate != filesUri)
                continue;
            preset.uri = uri;
            // A URI was already resolved against its own file, a literal is taken from the bundle.
            // In "/b/p/x.ttl", <kit> gives "/b/p/kit" but "kit" gives "/b/kit". An empty result
            // moves on to the next value.
            preset.paths = t.objectIsUri ? PathOfFileUri(t.object) : AbsoluteLines(t.object, folder);
            if (!preset.paths.empty())
                return true;
        }
        // Later presets are not tried: the first that applies decides the outcome.
        error = "the first preset, " + uri + ", carries no files";
        return false;
    }
    error = "the bundle's manifest names no preset of the instrument";
    return false;
}
