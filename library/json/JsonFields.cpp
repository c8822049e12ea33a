// Strict reading of JSON objects.
#include "JsonFields.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <sstream>
#include <vector>

#include "InputFile.h"
#include "ValueText.h"

namespace bonkel
{
namespace
{
// Where the parser is: one entry per open object or array, with the key
// being read or the number of elements read so far. It refuses a key given
// twice in one object, and names the field of a parse error.
class JsonPosition
{
public:
    explicit JsonPosition(std::string file) : file_(std::move(file)) {}

    // Called by the parser for each event. It returns true throughout, so no value is dropped from
    // the result; a refusal is a thrown FieldError, which is not one of the library's exceptions
    // and so passes the catch in ReadJsonFile unchanged.
    bool Event(nlohmann::json::parse_event_t event, const nlohmann::json& parsed)
    {
        using Event = nlohmann::json::parse_event_t;
        switch (event)
        {
        case Event::object_start: open_.push_back({false, 0, {}, {}}); break;
        case Event::array_start: open_.push_back({true, 0, {}, {}}); break;
        case Event::key:
        {
            Level& level = open_.back();
            level.key = parsed.get<std::string>();
            // The set belongs to one open object, so the same key may appear again in a nested or
            // neighbouring object. In {"a":1,"a":2} the insertion fails at the second "a".
            if (!level.keys.insert(level.key).second)
                throw FieldError(file_ + ": " + Path() + ": the key is given twice in one object");
            break;
        }
        case Event::object_end:
        case Event::array_end:
            // A closed object or array is itself one element of its parent, so its level must go
            // before Advance counts. In [[1],[2]] the outer count becomes 1 after the first inner
            // array closes.
            open_.pop_back();
            Advance();
            break;
        case Event::value: Advance(); break;
        }
        return true;
    }

    // "modes[2].breakpoints[0]": the field being read; "" at the top.
    std::string Path() const
    {
        std::string path;
        for (const Level& level : open_)
        {
            // The number of finished elements is also the index of the one being read: after two
            // complete modes the count is 2 and the path says "modes[2]".
            if (level.array)
                path += "[" + std::to_string(level.count) + "]";
            else if (!level.key.empty())
                path += (path.empty() ? "" : ".") + level.key;
        }
        return path;
    }

private:
    struct Level
    {
        bool array;
        size_t count;
        std::string key;
        // The keys met so far in this object, kept to find repeats; it stays empty for an array.
        std::set<std::string> keys;
    };
    void Advance()
    {
        // In an object the key marks the place, so only arrays count. The stack is empty once the
        // top-level value has closed.
        if (!open_.empty() && open_.back().array)
            ++open_.back().count;
    }

    std::string file_;
    std::vector<Level> open_;
};
}  // namespace

nlohmann::json ReadJsonFile(const std::string& path)
{
    std::vector<uint8_t> bytes;
    std::string error;
    if (!InputFile::Read(path, kMaxJsonBytes, bytes, error))
        throw FieldError(error);
    // Declared outside the try block so that the levels still open at a failure can be read in the
    // handler.
    JsonPosition position(path);
    try
    {
        return nlohmann::json::parse(bytes.begin(), bytes.end(),
                                     [&position](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
                                         return position.Event(event, parsed);
                                     });
    }
    catch (const nlohmann::json::exception& e)
    {
        // The library's message names the line and column of a syntax error;
        // the field is added for a number too large for a double.
        std::string what = e.what();
        // The library's texts begin with a tag such as "[json.exception.parse_error.101] ";
        // everything up to and including the bracket and space is cut, leaving the readable part.
        const size_t tag = what.find("] ");
        if (what.compare(0, 16, "[json.exception.") == 0 && tag != std::string::npos)
            what = what.substr(tag + 2);
        const std::string field = position.Path();
        throw FieldError(path + ": not valid JSON: " + what + (field.empty() ? "" : " (in " + field + ")"));
    }
}

std::string JsonTypeName(const nlohmann::json& value)
{
    switch (value.type())
    {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "an integer";
    case nlohmann::json::value_t::number_float: return "a number";
    default: return "an unexpected value";
    }
}

// Only a reference to the value is kept, so the parsed document must outlive this reader. The
// check here lets the getters rely on having an object.
JsonFields::JsonFields(const nlohmann::json& value, std::string file, std::string path)
    : value_(value), file_(std::move(file)), path_(std::move(path))
{
    if (!value_.is_object())
        throw FieldError(file_ + ": " + (path_.empty() ? std::string("the top level") : path_) +
                         ": expected an object, got " + JsonTypeName(value_));
}

std::string JsonFields::ChildPath(const std::string& key) const
{
    return path_.empty() ? key : path_ + "." + key;
}

std::string JsonFields::PathOf(const std::string& key) const
{
    return file_ + ": " + ChildPath(key);
}

void JsonFields::Error(const std::string& key, const std::string& message) const
{
    throw FieldError(PathOf(key) + ": " + message);
}

bool JsonFields::Has(const std::string& key) const
{
    return value_.contains(key);
}

const nlohmann::json& JsonFields::Get(const std::string& key)
{
    // Marked before the lookup and the type checks, so each getter that goes through here tells
    // Finish about its key.
    known_.insert(key);
    auto it = value_.find(key);
    if (it == value_.end())
        Error(key, "missing");
    // Error does not return, so the iterator is valid here. The reference points into the parsed
    // document.
    return *it;
}

double JsonFields::Number(const std::string& key)
{
    const nlohmann::json& v = Get(key);
    if (!v.is_number())
        Error(key, "expected a number, got " + JsonTypeName(v));
    const double d = v.get<double>();
    if (!std::isfinite(d))
        Error(key, "expected a finite number");
    return d;
}

double JsonFields::Number(const std::string& key, double fallback)
{
    known_.insert(key);
    return Has(key) ? Number(key) : fallback;
}

double JsonFields::Number(const std::string& key, double fallback, double low, double high)
{
    const double d = Number(key, fallback);
    // Written as a negated test so that NaN would fail too. The fallback passes through the same
    // limits, so a default outside them is reported under this key even when the file lacks it.
    if (!(d >= low && d <= high))
    {
        std::ostringstream range;
        range << "expected a number from " << low << " to " << high << ", got " << d;
        Error(key, range.str());
    }
    return d;
}

int64_t JsonFields::Integer(const std::string& key, int64_t low, int64_t high)
{
    const nlohmann::json& v = Get(key);
    // Three forms are accepted: unsigned, signed, and a float without a fraction, so 3.0 and 1e3
    // are integers while 2.5 is not. The bound of 9e15 lies below 2 to the power 53, up to which a
    // double holds every integer exactly.
    int64_t i = 0;
    if (v.is_number_unsigned())
    {
        const uint64_t u = v.get<uint64_t>();
        // A larger value would turn negative in the cast and could then slip into the allowed
        // range.
        if (u > uint64_t(INT64_MAX))
            Error(key, "expected an integer from " + std::to_string(low) + " to " + std::to_string(high));
        i = int64_t(u);
    }
    else if (v.is_number_integer())
        i = v.get<int64_t>();
    else if (v.is_number_float() && std::floor(v.get<double>()) == v.get<double>() &&
             std::fabs(v.get<double>()) < 9e15)
        i = int64_t(v.get<double>());
    else
        Error(key, "expected an integer, got " + JsonTypeName(v));
    if (i < low || i > high)
        Error(key, "expected an integer from " + std::to_string(low) + " to " + std::to_string(high) + ", got " +
                       std::to_string(i));
    return i;
}

int64_t JsonFields::Integer(const std::string& key, int64_t fallback, int64_t low, int64_t high)
{
    known_.insert(key);
    // Unlike the limited Number, the fallback is returned without a range check.
    return Has(key) ? Integer(key, low, high) : fallback;
}

std::string JsonFields::String(const std::string& key)
{
    const nlohmann::json& v = Get(key);
    if (!v.is_string())
        Error(key, "expected a string, got " + JsonTypeName(v));
    // A NUL would cut a file name short where the system reads it.
    if (v.get<std::string>().find('\0') != std::string::npos)
        Error(key, "the text holds a NUL character");
    return v.get<std::string>();
}

uint64_t JsonFields::Mask(const std::string& key, uint64_t fallback)
{
    known_.insert(key);
    if (!Has(key))
        return fallback;
    const nlohmann::json& v = Get(key);
    if (v.is_number_unsigned())
        return v.get<uint64_t>();
    // The library stores integers without a minus sign as unsigned, and those returned above, so
    // an integer arriving here is negative. The order matters because this test is also true for
    // unsigned values.
    if (v.is_number_integer())
        Error(key, "a mask cannot be negative");
    if (v.is_string())
    {
        uint64_t mask = 0;
        if (!ParseMask(v.get<std::string>(), mask))
            Error(key, "\"" + v.get<std::string>() + "\" is not a 64-bit mask (write 0x..., 0b... or decimal digits)");
        return mask;
    }
    // Floats end here as well, so 1.0 is refused as a mask although Integer would take it.
    Error(key, "expected a mask (an integer or a string such as \"0x3F\"), got " + JsonTypeName(v));
}

void JsonFields::Finish() const
{
    // Must run after the last getter, or keys still to be read would count as unknown. The library
    // keeps an object's keys sorted, so the first one reported is first by name, not by place in
    // the file.
    for (auto it = value_.begin(); it != value_.end(); ++it)
        if (known_.count(it.key()) == 0)
            throw FieldError(PathOf(it.key()) + ": unknown key");
}
}  // namespace bonkel
