#include "supervisor/ProgramSettings.h"

#include "supervisor/SettingsFile.h"

#include "base/LogText.h"
#include "base/SignalName.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>

// toml++ is compiled into this file alone, from its headers: the library
// then needs no runtime library of its own on an installed host, and the
// Windows build needs only a copy of the same headers. Without exceptions,
// a syntax error is a value to report, like every other mistake in a file.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <tuple>

namespace qrn {

namespace {

/// The most bytes of a syntax error's text that its line carries.
constexpr std::size_t syntaxErrorLimit = 160;
/// The longest duration a file may give: a year, far beyond any delay or
/// grace that makes sense, and far from overflowing milliseconds.
constexpr double longestSeconds = 365.0 * 24 * 3600;
/// The window of a start limit whose file gives none.
constexpr std::chrono::milliseconds defaultLimitWindow{60000};

/// The problems found in one file. Only one is told, the first in the
/// file's own order: toml++ keeps a table's keys sorted by name, so the
/// order of finding is not the order the operator reads.
class Findings
{
public:
    void add(const toml::source_region& where, const std::string& reason)
    {
        const auto at = std::make_pair(where.begin.line, where.begin.column);
        if (!reason_.empty() && !(at < at_))
            return;
        at_ = at;
        reason_ = reason;
    }
    bool any() const { return !reason_.empty(); }
    std::string line(const std::string& file) const
    {
        return file + (at_.first ? ":" + std::to_string(at_.first) : std::string()) + ": " + reason_;
    }

private:
    std::pair<toml::source_index, toml::source_index> at_{0, 0};
    std::string reason_;
};

/// One file being read into its settings.
struct Reading
{
    ProgramSettings& settings;
    Findings& findings;
    std::string file;
    /// Where restart.max_delay and restart.limit_window were given, for the
    /// checks that need the whole [restart] table.
    std::optional<toml::source_region> maxDelayAt;
    std::optional<toml::source_region> limitWindowAt;
};

const char* typeName(const toml::node& node)
{
    switch (node.type())
    {
    case toml::node_type::table:
        return "a table";
    case toml::node_type::array:
        return "an array";
    case toml::node_type::string:
        return "a string";
    case toml::node_type::integer:
        return "an integer";
    case toml::node_type::floating_point:
        return "a float";
    case toml::node_type::boolean:
        return "a boolean";
    case toml::node_type::date:
        return "a date";
    case toml::node_type::time:
        return "a time";
    case toml::node_type::date_time:
        return "a date-time";
    case toml::node_type::none:
        break;
    }
    return "nothing";
}

void wrongType(Reading& reading, const std::string& name, const toml::node& node, const char* wanted)
{
    reading.findings.add(node.source(), quotedFileText(name) + " must be " + wanted + ", not " + typeName(node));
}

void badValue(Reading& reading, const std::string& name, const toml::node& node, const std::string& reason)
{
    reading.findings.add(node.source(), quotedFileText(name) + " " + reason);
}

std::optional<bool> flag(Reading& reading, const std::string& name, const toml::node& node)
{
    if (const auto* value = node.as_boolean())
        return value->get();
    wrongType(reading, name, node, "true or false");
    return std::nullopt;
}

/// A string; `emptyOk` false refuses "". No string that holds a NUL: no
/// argument, path or name handed to the system can.
std::optional<std::string> text(Reading& reading, const std::string& name, const toml::node& node, bool emptyOk = false)
{
    const auto* value = node.as_string();
    if (!value)
    {
        wrongType(reading, name, node, "a string");
        return std::nullopt;
    }
    const std::string& got = value->get();
    if (!emptyOk && got.empty())
        badValue(reading, name, node, "must not be empty");
    else if (got.find('\0') != std::string::npos)
        badValue(reading, name, node, "must not hold a NUL character");
    else
        return got;
    return std::nullopt;
}

std::optional<std::vector<std::string>> texts(Reading& reading, const std::string& name, const toml::node& node,
                                              bool emptyOk)
{
    const auto* array = node.as_array();
    if (!array)
    {
        wrongType(reading, name, node, "an array of strings");
        return std::nullopt;
    }
    std::vector<std::string> got;
    for (const toml::node& item : *array)
    {
        const std::string itemName = name + "[" + std::to_string(got.size()) + "]";
        if (!item.is_string())
        {
            wrongType(reading, itemName, item, "a string");
            return std::nullopt;
        }
        auto one = text(reading, itemName, item, emptyOk);
        if (!one)
            return std::nullopt;
        got.push_back(*one);
    }
    return got;
}

std::optional<long long> integer(Reading& reading, const std::string& name, const toml::node& node, long long least,
                                 long long most)
{
    const auto* value = node.as_integer();
    if (!value)
    {
        wrongType(reading, name, node, "an integer");
        return std::nullopt;
    }
    const long long got = value->get();
    if (got < 0 && least >= 0)
        badValue(reading, name, node, "must not be negative");
    else if (got < least && most == std::numeric_limits<long long>::max())
        badValue(reading, name, node, "must be at least " + std::to_string(least));
    else if (got < least || got > most)
        badValue(reading, name, node, "must be from " + std::to_string(least) + " to " + std::to_string(most));
    else
        return got;
    return std::nullopt;
}

/// A number, integer or not, within [least, most].
std::optional<double> number(Reading& reading, const std::string& name, const toml::node& node, double least,
                             double most)
{
    double got = 0;
    if (const auto* whole = node.as_integer())
        got = static_cast<double>(whole->get());
    else if (const auto* real = node.as_floating_point())
        got = real->get();
    else
    {
        wrongType(reading, name, node, "a number");
        return std::nullopt;
    }
    if (!std::isfinite(got))
        badValue(reading, name, node, "must be a finite number");
    else if (got < 0 && least >= 0)
        badValue(reading, name, node, "must not be negative");
    else if (got < least || got > most)
    {
        char range[64];
        std::snprintf(range, sizeof range, "must be from %.10g to %.10g", least, most);
        badValue(reading, name, node, range);
    }
    else
        return got;
    return std::nullopt;
}

std::optional<std::chrono::milliseconds> duration(Reading& reading, const std::string& name, const toml::node& node)
{
    const auto seconds = number(reading, name, node, 0, longestSeconds);
    if (!seconds)
        return std::nullopt;
    return std::chrono::milliseconds(std::llround(*seconds * 1000));
}

/// A size: integer bytes, or a string of digits with an optional K, M or G
/// (or KiB, MiB, GiB) after them.
std::optional<unsigned long long> size(Reading& reading, const std::string& name, const toml::node& node)
{
    if (node.is_integer())
    {
        const auto bytes = integer(reading, name, node, 0, std::numeric_limits<long long>::max());
        return bytes ? std::optional<unsigned long long>(static_cast<unsigned long long>(*bytes)) : std::nullopt;
    }
    if (!node.is_string())
    {
        wrongType(reading, name, node, "a size (bytes, or a string such as \"64M\")");
        return std::nullopt;
    }
    const std::string& given = node.as_string()->get();
    std::size_t at = 0;
    unsigned long long digits = 0;
    bool overflow = false;
    while (at < given.size() && given[at] >= '0' && given[at] <= '9')
    {
        overflow = overflow || digits > (std::numeric_limits<unsigned long long>::max() - 9) / 10;
        digits = digits * 10 + static_cast<unsigned long long>(given[at++] - '0');
    }
    const bool hasDigits = at > 0;
    while (at < given.size() && given[at] == ' ')
        ++at;
    const std::string unit = given.substr(at);
    unsigned long long scale = 0;
    if (unit.empty())
        scale = 1;
    else if (unit == "K" || unit == "KiB")
        scale = 1ULL << 10;
    else if (unit == "M" || unit == "MiB")
        scale = 1ULL << 20;
    else if (unit == "G" || unit == "GiB")
        scale = 1ULL << 30;
    if (!hasDigits || scale == 0)
        badValue(reading, name, node,
                 "must be a size: bytes, or a number with K, M or G after it, not " + quotedFileText(given));
    else if (overflow || digits > std::numeric_limits<unsigned long long>::max() / scale)
        badValue(reading, name, node, "is too large: " + quotedFileText(given));
    else
        return digits * scale;
    return std::nullopt;
}

using KeyReader = void (*)(Reading& reading, const std::string& name, const toml::node& node);
struct KnownKey
{
    const char* key;
    KeyReader read;
};

/// Reads each key of `table` with its reader in `known`; any other key is
/// a mistake (a misspelt key would otherwise be a setting silently lost).
template <std::size_t count>
void readTable(Reading& reading, const toml::table& table, const std::string& prefix, const KnownKey (&known)[count])
{
    for (auto&& [key, node] : table)
    {
        const std::string bare(key.str());
        const std::string name = prefix + bare;
        const auto match =
            std::find_if(std::begin(known), std::end(known), [&](const KnownKey& one) { return bare == one.key; });
        if (match == std::end(known))
            reading.findings.add(key.source(), "unknown key " + quotedFileText(name));
        else
            match->read(reading, name, node);
    }
}

template <std::size_t count>
void readSection(Reading& reading, const std::string& name, const toml::node& node, const KnownKey (&known)[count])
{
    if (const auto* table = node.as_table())
        readTable(reading, *table, name + ".", known);
    else
        wrongType(reading, name, node, "a table");
}

void readEnv(Reading& reading, const std::string& name, const toml::node& node)
{
    const auto* table = node.as_table();
    if (!table)
    {
        wrongType(reading, name, node, "a table of NAME = \"value\"");
        return;
    }
    // Set in the file's order, so that what the status and the launch show
    // reads as the file does.
    std::vector<std::tuple<toml::source_index, toml::source_index, std::string, std::string>> found;
    for (auto&& [key, value] : *table)
    {
        const std::string variable(key.str());
        const std::string problem = variableNameProblem(variable);
        if (!problem.empty())
        {
            reading.findings.add(key.source(),
                                 quotedFileText(name) + ": variable name " + quotedFileText(variable) + " " + problem);
            continue;
        }
        if (auto got = text(reading, name + "." + variable, value, true))
            found.emplace_back(key.source().begin.line, key.source().begin.column, variable, *got);
    }
    std::sort(found.begin(), found.end());
    for (auto& [line, column, variable, value] : found)
        reading.settings.env.emplace_back(std::move(variable), std::move(value));
}

void readEnvUnset(Reading& reading, const std::string& name, const toml::node& node)
{
    auto got = texts(reading, name, node, true);
    if (!got)
        return;
    for (std::size_t i = 0; i < got->size(); ++i)
    {
        const std::string problem = variableNameProblem((*got)[i]);
        if (!problem.empty())
            reading.findings.add(node.as_array()->get(i)->source(),
                                 quotedFileText(name) + ": variable name " + quotedFileText((*got)[i]) + " " + problem);
    }
    reading.settings.envUnset = std::move(*got);
}

void readEnvFile(Reading& reading, const std::string& name, const toml::node& node)
{
    const auto given = text(reading, name, node);
    if (!given)
        return;
    // Taken from the settings file's folder now, so that a later change of
    // the host's folder changes nothing.
    const Poco::Path path(*given);
    reading.settings.envFile = path.isAbsolute() ? *given : Poco::Path(reading.file).parent().resolve(path).toString();
}

void readSignal(Reading& reading, const std::string& name, const toml::node& node)
{
    std::string given;
    if (const auto* number = node.as_integer())
        given = number->get() > 0 ? std::to_string(number->get()) : "";
    else if (const auto* word = node.as_string())
        given = word->get();
    else
    {
        wrongType(reading, name, node, "a signal's name or number");
        return;
    }
    const int sig = signalNumber(given);
    if (sig == 0)
        badValue(reading, name, node,
                 "names no signal: " +
                     quotedFileText(node.is_integer() ? std::to_string(node.as_integer()->get()) : given));
    else
        reading.settings.stopSignal = sig;
}

void readPolicy(Reading& reading, const std::string& name, const toml::node& node)
{
    const auto given = text(reading, name, node);
    if (!given)
        return;
    if (*given == "always")
        reading.settings.restart = RestartPolicy::always;
    else if (*given == "on-failure")
        reading.settings.restart = RestartPolicy::onFailure;
    else if (*given == "never")
        reading.settings.restart = RestartPolicy::never;
    else
        badValue(reading, name, node, "must be \"always\", \"on-failure\" or \"never\", not " + quotedFileText(*given));
}

void readSuccessCodes(Reading& reading, const std::string& name, const toml::node& node)
{
    const auto* array = node.as_array();
    if (!array)
    {
        wrongType(reading, name, node, "an array of exit codes");
        return;
    }
    std::vector<int> codes;
    for (const toml::node& item : *array)
    {
        const auto code = integer(reading, name + "[" + std::to_string(codes.size()) + "]", item, 0, 255);
        if (!code)
            return;
        codes.push_back(static_cast<int>(*code));
    }
    reading.settings.successCodes = std::move(codes);
}

const KnownKey limitKeys[] = {
    {"open_files",
     [](Reading& r, const std::string& name, const toml::node& node) {
         if (auto got = integer(r, name, node, 1, std::numeric_limits<long long>::max()))
             r.settings.limits.openFiles = static_cast<unsigned long long>(*got);
     }},
    {"core_size",
     [](Reading& r, const std::string& name, const toml::node& node) {
         if (auto got = size(r, name, node))
             r.settings.limits.coreSize = *got;
     }},
    {"memory",
     [](Reading& r, const std::string& name, const toml::node& node) {
         auto got = size(r, name, node);
         if (got && *got == 0)
             badValue(r, name, node, "must be more than 0 (no program starts with no memory)");
         else if (got)
             r.settings.limits.memory = *got;
     }},
};

const KnownKey restartKeys[] = {
    {"policy", readPolicy},
    {"success_codes", readSuccessCodes},
    {"delay",
     [](Reading& r, const std::string& name, const toml::node& node) {
         if (auto got = duration(r, name, node))
             r.settings.backOff.first = *got;
     }},
    {"factor",
     [](Reading& r, const std::string& name, const toml::node& node) {
         if (auto got = number(r, name, node, 1, 1000))
             r.settings.backOff.factor = *got;
     }},
    {"max_delay",
     [](Reading& r, const std::string& name, const toml::node& node) {
         r.maxDelayAt = node.source();
         if (auto got = duration(r, name, node))
             r.settings.backOff.ceiling = *got;
     }},
    {"reset_after",
     [](Reading& r, const std::string& name, const toml::node& node) {
         if (auto got = duration(r, name, node))
             r.settings.backOff.resetAfter = *got;
     }},
    {"limit",
     [](Reading& r, const std::string& name, const toml::node& node) {
         if (auto got = integer(r, name, node, 0, std::numeric_limits<int>::max()))
             r.settings.startLimit.exits = static_cast<int>(*got);
     }},
    {"limit_window",
     [](Reading& r, const std::string& name, const toml::node& node) {
         r.limitWindowAt = node.source();
         if (auto got = duration(r, name, node))
             r.settings.startLimit.window = *got;
     }},
};

const KnownKey stopKeys[] = {
    {"signal", readSignal},
    {"grace",
     [](Reading& r, const std::string& name, const toml::node& node) {
         if (auto got = duration(r, name, node))
             r.settings.stopGrace = *got;
     }},
};

const KnownKey topKeys[] = {
    {"enabled",
     [](Reading& r, const std::string& name, const toml::node& node) {
         if (auto got = flag(r, name, node))
             r.settings.enabled = *got;
     }},
    {"args",
     [](Reading& r, const std::string& name, const toml::node& node) {
         if (auto got = texts(r, name, node, true))
             r.settings.args = std::move(*got);
     }},
    {"working_dir",
     [](Reading& r, const std::string& name, const toml::node& node) {
         if (auto got = text(r, name, node))
             r.settings.workingDir = *got;
     }},
    {"user",
     [](Reading& r, const std::string& name, const toml::node& node) {
         if (auto got = text(r, name, node))
             r.settings.user = *got;
     }},
    {"group",
     [](Reading& r, const std::string& name, const toml::node& node) {
         if (auto got = text(r, name, node))
             r.settings.group = *got;
     }},
    {"env", readEnv},
    {"env_file", readEnvFile},
    {"env_unset", readEnvUnset},
    {"limits",
     [](Reading& r, const std::string& name, const toml::node& node) { readSection(r, name, node, limitKeys); }},
    {"restart",
     [](Reading& r, const std::string& name, const toml::node& node) { readSection(r, name, node, restartKeys); }},
    {"stop", [](Reading& r, const std::string& name, const toml::node& node) { readSection(r, name, node, stopKeys); }},
};

/// What needs more than one key of [restart].
void checkRestart(Reading& reading)
{
    RestartBackOff& backOff = reading.settings.backOff;
    if (reading.maxDelayAt && backOff.ceiling.count() != 0 && backOff.ceiling < backOff.first)
        reading.findings.add(*reading.maxDelayAt, "'restart.max_delay' must not be less than 'restart.delay'");
    StartLimit& limit = reading.settings.startLimit;
    if (limit.exits > 0 && !reading.limitWindowAt)
        limit.window = defaultLimitWindow;
    else if (limit.exits > 0 && limit.window.count() == 0)
        reading.findings.add(*reading.limitWindowAt,
                             "'restart.limit_window' must be more than 0 where 'restart.limit' is set");
}

} // namespace

std::string settingsFileOf(const std::string& programPath)
{
    return programPath + ".toml";
}

SettingsRead readProgramSettings(const std::string& programPath)
{
    const std::string file = settingsFileOf(programPath);
    SettingsRead read;
    if (!Poco::File(file).exists())
        return read;
    std::string text;
    try
    {
        text = readSettingsText(file);
    }
    catch (const Poco::Exception& e)
    {
        read.settings.file = file;
        read.error = e.message();
        return read;
    }
    return parseProgramSettings(text, file);
}

SettingsRead parseProgramSettings(const std::string& text, const std::string& file)
{
    SettingsRead read;
    read.settings.file = file;
    if (text.size() > settingsFileLimit)
    {
        read.error =
            file + ": larger than " + std::to_string(settingsFileLimit / 1024) + " KiB, the most such a file may hold";
        return read;
    }
    toml::parse_result parsed = toml::parse(std::string_view(text));
    if (!parsed)
    {
        const toml::parse_error& error = parsed.error();
        read.error = file + ":" + std::to_string(error.source().begin.line) + ": " +
                     logText(std::string(error.description()), syntaxErrorLimit, CutNote::Plain);
        return read;
    }
    Findings findings;
    Reading reading{read.settings, findings, file, std::nullopt, std::nullopt};
    readTable(reading, parsed.table(), "", topKeys);
    checkRestart(reading);
    if (findings.any())
    {
        read.error = findings.line(file);
        read.settings = ProgramSettings{};
        read.settings.file = file;
    }
    return read;
}

} // namespace qrn
