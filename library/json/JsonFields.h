// Strict reading of JSON objects: known keys only, typed values, clear paths.
// Private to the library: its readers throw FieldError inside and hand the
// message on as a return value at their public boundary.
#pragma once

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace bonkel
{
// A field that cannot be read, with its file and path in the message. Never
// leaves the library: each public reader catches it and returns its text.
class FieldError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Runs `body`; false with `error` set to the message of a FieldError it
// throws. The public readers' boundary.
template <typename Body>
bool CatchFieldError(std::string& error, Body&& body)
{
    try
    {
        body();
        return true;
    }
    catch (const FieldError& e)
    {
        error = e.what();
        return false;
    }
}


// The largest JSON file read: descriptions, sounds and scenes are written by
// hand or by `info --json`, whose largest at 48000 Hz (a 60 s excitation
// listed sample by sample) is about 40 MB.
constexpr uint64_t kMaxJsonBytes = uint64_t(64) << 20;

// Parses a JSON file: a regular file of at most kMaxJsonBytes, strictly (a
// key given twice in one object is refused). Throws FieldError naming the
// file, and the place of a syntax error or the field of a number too large.
nlohmann::json ReadJsonFile(const std::string& path);

// One JSON object read field by field. Every getter throws FieldError naming
// the field's path ("sound.json: modes[2].frequency: expected a number, got
// a string"). Finish() throws for any key that no getter asked for.
class JsonFields
{
public:
    // Throws unless `value` is an object. `file` names the JSON file and
    // `path` the object within it ("" for the top level, "modes[2]").
    JsonFields(const nlohmann::json& value, std::string file, std::string path = "");

    bool Has(const std::string& key) const;
    // Marks an optional key as known without reading it.
    void Allow(const std::string& key) { known_.insert(key); }
    // The raw value; marks the key as known.
    const nlohmann::json& Get(const std::string& key);

    double Number(const std::string& key);
    double Number(const std::string& key, double fallback);
    // A number within [low, high].
    double Number(const std::string& key, double fallback, double low, double high);
    int64_t Integer(const std::string& key, int64_t low, int64_t high);
    int64_t Integer(const std::string& key, int64_t fallback, int64_t low, int64_t high);
    std::string String(const std::string& key);
    // A 64-bit mask: an unsigned integer or a string "0x...", "0b..." or
    // decimal digits.
    uint64_t Mask(const std::string& key, uint64_t fallback);

    // The path of a field within the file, for nested readers.
    std::string ChildPath(const std::string& key) const;
    // "file: path.key", for messages.
    std::string PathOf(const std::string& key) const;
    const std::string& File() const { return file_; }

    // Throws for the first key no getter asked for.
    void Finish() const;

    [[noreturn]] void Error(const std::string& key, const std::string& message) const;

private:
    const nlohmann::json& value_;
    std::string file_;
    std::string path_;
    std::set<std::string> known_;
};

// The name of a JSON value's type, for messages.
std::string JsonTypeName(const nlohmann::json& value);
}  // namespace bonkel
