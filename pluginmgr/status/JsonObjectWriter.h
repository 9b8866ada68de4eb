// A JSON object written member by member straight into a string.
#pragma once

#include <chrono>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qrn {

class JsonObjectWriter;

/// Appends one JSON object to `out`, whose members fill(writer, args...)
/// writes.
template <typename Fill, typename... Args>
void writeJsonObject(std::string& out, Fill&& fill, Args&&... args);

/// The members of one JSON object, appended to a string in the order given;
/// no tree of values is built. Each call writes one member, with the comma
/// before it when it is not the first, and returns the writer, so that an
/// object's members read as one list:
///
///     writeJsonObject(out, [&](JsonObjectWriter& o) {
///         o.text("name", name).number("pid", pid).object("last_exit", exitMembers, exit);
///     });
///
/// Names are written as given: they are the document's own literals and need
/// no escaping. Values are escaped as JSON strings.
class JsonObjectWriter
{
public:
    /// Members are appended to `out`, which holds the object's "{" already.
    explicit JsonObjectWriter(std::string& out) : out_(out) {}
    JsonObjectWriter(const JsonObjectWriter&) = delete;
    JsonObjectWriter& operator=(const JsonObjectWriter&) = delete;

    /// "name":"value", escaped.
    JsonObjectWriter& text(const char* name, const std::string& value);
    /// As text(), but null for an empty value: a member that only some
    /// records have.
    JsonObjectWriter& textOrNull(const char* name, const std::string& value);
    /// "name":123, any integer type, written whole.
    template <typename Integer>
    JsonObjectWriter& number(const char* name, Integer value)
    {
        static_assert(std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>, "a number member is an integer");
        if constexpr (std::is_signed_v<Integer>)
            return signedNumber(name, value);
        else
            return unsignedNumber(name, value);
    }
    /// "name":true or false.
    JsonObjectWriter& flag(const char* name, bool value);
    /// "name":"2026-01-31T12:00:00.000Z" (ISO 8601 in UTC with milliseconds),
    /// or null for the clock's epoch, which a record holds for "never".
    JsonObjectWriter& time(const char* name, std::chrono::system_clock::time_point at);
    /// "name":null.
    JsonObjectWriter& null(const char* name);
    /// "name":{"key":"value",...}, one text member per pair, names and
    /// values escaped: an object whose names come from the records.
    JsonObjectWriter& texts(const char* name, const std::vector<std::pair<std::string, std::string>>& members);
    /// "name":["a","b"], each text escaped.
    JsonObjectWriter& textList(const char* name, const std::vector<std::string>& items);

    /// "name":{...}, whose members fill(writer, args...) writes.
    template <typename Fill, typename... Args>
    JsonObjectWriter& object(const char* name, Fill&& fill, Args&&... args)
    {
        key(name);
        writeJsonObject(out_, std::forward<Fill>(fill), std::forward<Args>(args)...);
        return *this;
    }

    /// "name":[{...},...], one object per item of `items`, whose members
    /// fill(writer, item, args...) writes.
    template <typename Items, typename Fill, typename... Args>
    JsonObjectWriter& array(const char* name, const Items& items, Fill&& fill, Args&&... args)
    {
        key(name);
        out_ += '[';
        bool first = true;
        for (const auto& item : items)
        {
            if (!first)
                out_ += ',';
            first = false;
            writeJsonObject(out_, fill, item, args...);
        }
        out_ += ']';
        return *this;
    }

private:
    JsonObjectWriter& signedNumber(const char* name, long long value);
    JsonObjectWriter& unsignedNumber(const char* name, unsigned long long value);
    // The comma before every member but the first, then "name":.
    void key(const char* name);

    std::string& out_;
    bool first_ = true;
};

template <typename Fill, typename... Args>
void writeJsonObject(std::string& out, Fill&& fill, Args&&... args)
{
    out += '{';
    JsonObjectWriter members(out);
    fill(members, std::forward<Args>(args)...);
    out += '}';
}

} // namespace qrn
