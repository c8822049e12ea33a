// Strict reading of JSON objects.
#include "JsonFields.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "SoundSettings.h"

namespace bonkel
{
nlohmann::json ReadJsonFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw FieldError("cannot open " + path + ": " + std::strerror(errno));
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad())
        throw FieldError("cannot read " + path);
    try
    {
        return nlohmann::json::parse(text.str());
    }
    catch (const nlohmann::json::parse_error& e)
    {
        // The library's message names the line and column of the problem.
        std::string what = e.what();
        const std::string prefix = "[json.exception.parse_error.101] ";
        if (what.compare(0, prefix.size(), prefix) == 0)
            what = what.substr(prefix.size());
        throw FieldError(path + ": not valid JSON: " + what);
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
    known_.insert(key);
    auto it = value_.find(key);
    if (it == value_.end())
        Error(key, "missing");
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
    int64_t i = 0;
    if (v.is_number_unsigned())
    {
        const uint64_t u = v.get<uint64_t>();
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
    return Has(key) ? Integer(key, low, high) : fallback;
}

std::string JsonFields::String(const std::string& key)
{
    const nlohmann::json& v = Get(key);
    if (!v.is_string())
        Error(key, "expected a string, got " + JsonTypeName(v));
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
    if (v.is_number_integer())
        Error(key, "a mask cannot be negative");
    if (v.is_string())
    {
        uint64_t mask = 0;
        if (!ParseMask(v.get<std::string>(), mask))
            Error(key, "\"" + v.get<std::string>() + "\" is not a 64-bit mask (write 0x..., 0b... or decimal digits)");
        return mask;
    }
    Error(key, "expected a mask (an integer or a string such as \"0x3F\"), got " + JsonTypeName(v));
}

void JsonFields::Finish() const
{
    for (auto it = value_.begin(); it != value_.end(); ++it)
        if (known_.count(it.key()) == 0)
            throw FieldError(PathOf(it.key()) + ": unknown key");
}
}  // namespace bonkel
