/*
 * Finds the settings file of a program and turns its TOML text into a ProgramSettings value or a
 * one-line error. readProgramSettings loads the text and hands it to parseProgramSettings, which
 * walks the table with topKeys; each entry there names a key and the function that reads it. Those
 * functions share one Reading: they write values into its settings, faults into its findings, and
 * the positions of some keys for later. checkRestart and checkHealth must run after the walk,
 * since they compare values of several keys. A single finding discards the whole file's settings
 * in favour of the defaults.
 */
#include "supervisor/ProgramSettings.h"

#include "supervisor/SettingsFile.h"
#include "supervisor/SettingsReading.h"

#include "base/LogText.h"
#include "base/SignalName.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include <algorithm>
#include <limits>
#include <tuple>

namespace qrn {

namespace {

using namespace settings;

/// The most bytes of a syntax error's text that its line carries.
constexpr std::size_t syntaxErrorLimit = 160;
/// The window of a start limit whose file gives none.
constexpr std::chrono::milliseconds defaultLimitWindow{60000};

// Reads a table of variables into settings.env. A bad name or value leaves out that variable alone
// and the loop goes on, so one pass can report several faults.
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
    // A toml++ table iterates by key, not by place in the file, hence the sort on line and then
    // column. For { B = "1", A = "2" } the loop meets A first, but B has the smaller column and
    // ends up first in env.
    std::sort(found.begin(), found.end());
    for (auto& [line, column, variable, value] : found)
        reading.settings.env.emplace_back(std::move(variable), std::move(value));
}

void readEnvUnset(Reading& reading, const std::string& name, const toml::node& node)
{
    auto got = texts(reading, name, node, true);
    if (!got)
        return;
    // Index i serves both lists: texts() has accepted the node as an array, and entry i of got
    // belongs to item i, whose position the finding takes. A bad name stays in the list, which
    // does no harm because its finding makes parseProgramSettings drop all settings.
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
    // parent() drops the file name and resolve() appends the given path: with
    // "microservices/ping.toml", "ping.env" becomes "microservices/ping.env". An absolute path is
    // kept exactly as written.
    reading.settings.envFile = path.isAbsolute() ? *given : Poco::Path(reading.file).parent().resolve(path).toString();
}

// Accepts a number or a word and brings both to text, so that signalNumber() is the one place that
// decides which signals exist. Its result 0 stands for no such signal.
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
    // The message takes an integer from the node again, because given is empty for numbers below
    // 1: for -3 the operator reads -3 and not an empty name.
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
    // The words are compared exactly, so "Always" is refused. A refused word leaves the policy as
    // it was.
    if (*given == "always")
        reading.settings.restart = RestartPolicy::always;
    else if (*given == "on-failure")
        reading.settings.restart = RestartPolicy::onFailure;
    else if (*given == "never")
        reading.settings.restart = RestartPolicy::never;
    else
        badValue(reading, name, node, "must be \"always\", \"on-failure\" or \"never\", not " + quotedFileText(*given));
}

// Replaces the default list {0} as a whole: [3] means that exit code 0 no longer counts as
// success, and an empty array leaves no success code at all.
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
        // codes.size() is also the index of the item, because the first bad item ends the reading.
        // For [0, 300] the fault is reported at index [1]. The range 0 to 255 makes the cast to
        // int below exact.
        const auto code = integer(reading, name + "[" + std::to_string(codes.size()) + "]", item, 0, 255);
        if (!code)
            return;
        codes.push_back(static_cast<int>(*code));
    }
    reading.settings.successCodes = std::move(codes);
}

// The keys of [limits]. This table, restartKeys and stopKeys must be declared before topKeys,
// whose functions refer to them.
const KnownKey limitKeys[] = {
    {"open_files",
     [](Reading& r, const std::string& name, const toml::node& node) {
         // The lower bound of 1 keeps negative numbers away from the cast to unsigned, which would
         // turn them into huge limits.
         if (auto got = integer(r, name, node, 1, std::numeric_limits<long long>::max()))
             r.settings.limits.openFiles = static_cast<unsigned long long>(*got);
     }},
    {"core_size",
     [](Reading& r, const std::string& name, const toml::node& node) {
         // A size of 0 is stored, and differs from leaving the key out: 0 sets a limit of no core
         // file, while an unset optional inherits the host's limit.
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

// Each function here judges its own value alone. Rules between two keys wait for checkRestart,
// because the keys may be read in another order than they depend on each other.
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
         // A factor below 1 would make the waits shrink with each relaunch, so the range starts at
         // 1, where they stay equal.
         if (auto got = number(r, name, node, 1, 1000))
             r.settings.backOff.factor = *got;
     }},
    {"max_delay",
     [](Reading& r, const std::string& name, const toml::node& node) {
         // The position is kept so that checkRestart can point at this key. If the duration is
         // refused, the ceiling stays 0 and checkRestart adds no second complaint about it.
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
         // 0 is valid and means no limit. The upper bound is that of int, so the cast keeps the
         // value.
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

// The keys outside any section, and the sections themselves, which hand their table on with a key
// list of their own. A new key needs an entry here or in its section's list; readCritical,
// readReport, readProbe and readStart are defined in ProgramSettingsHealth.cpp.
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
    {"critical", readCritical},
    {"report", readReport},
    {"probe", readProbe},
    {"start", readStart},
};

/// What needs more than one key of [restart].
void checkRestart(Reading& reading)
{
    RestartBackOff& backOff = reading.settings.backOff;
    // A ceiling of 0 means none, so it is not compared. With delay = 5 and max_delay = 2, 2000 ms
    // is less than 5000 ms and the file is refused; equal values pass.
    if (reading.maxDelayAt && backOff.ceiling.count() != 0 && backOff.ceiling < backOff.first)
        reading.findings.add(*reading.maxDelayAt, "'restart.max_delay' must not be less than 'restart.delay'");
    StartLimit& limit = reading.settings.startLimit;
    // limit = 5 alone gets the 60000 ms window. A window written as 0 is refused instead of
    // replaced, since no run of exits could be counted in it. Without a limit the window is not
    // looked at.
    if (limit.exits > 0 && !reading.limitWindowAt)
        limit.window = defaultLimitWindow;
    else if (limit.exits > 0 && limit.window.count() == 0)
        reading.findings.add(*reading.limitWindowAt,
                             "'restart.limit_window' must be more than 0 where 'restart.limit' is set");
}

} // namespace

std::string settingsFileOf(const std::string& programPath)
{
    // namesItself in ProgramSettingsHealth.cpp cuts this same suffix off again to get the
    // program's path, so the two must change together.
    return programPath + ".toml";
}

SettingsRead readProgramSettings(const std::string& programPath)
{
    const std::string file = settingsFileOf(programPath);
    SettingsRead read;
    // Returning here leaves settings.file empty, which tells a program without a file from one
    // whose file failed: there the settings are defaults too, but file is set.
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
    // Checked before parsing, and here because callers may pass text of their own. Exactly 1048576
    // bytes still pass; one more is refused.
    if (text.size() > settingsFileLimit)
    {
        read.error =
            file + ": larger than " + std::to_string(settingsFileLimit / 1024) + " KiB, the most such a file may hold";
        return read;
    }
    toml::parse_result parsed = toml::parse(std::string_view(text));
    // toml++ is used without exceptions here: the result itself says whether parsing failed. A
    // syntax error ends the reading at once, as there is no table to look for further faults in.
    if (!parsed)
    {
        const toml::parse_error& error = parsed.error();
        read.error = file + ":" + std::to_string(error.source().begin.line) + ": " +
                     logText(std::string(error.description()), syntaxErrorLimit, CutNote::Plain);
        return read;
    }
    Findings findings;
    // The key functions write through reading straight into read.settings, so values are already
    // in the result while faults are still being gathered.
    Reading reading{read.settings, findings, file};
    readTable(reading, parsed.table(), "", topKeys);
    checkRestart(reading);
    checkHealth(reading);
    if (findings.any())
    {
        // Some keys have been stored by now. Resetting everything keeps a half-read file from
        // taking effect, and file is set again because the reset clears it.
        read.error = findings.line(file);
        read.settings = ProgramSettings{};
        read.settings.file = file;
    }
    return read;
}

} // namespace qrn
