/*
 * Compares the settings of two programs and writes out, as key and value pairs, those of one
 * program that a status should show. Full equality is built on sameLaunch(), so equal settings are
 * also the same launch, while settings of the same launch may still differ in how the program is
 * watched, ordered or stopped. settingsForStatus() measures against a default-constructed
 * ProgramSettings, or asks whether a value is set or non-empty, and leaves out what tells the
 * reader nothing new. The text helpers give lists, sizes and durations a compact form. Nothing
 * here changes the settings or keeps state between calls.
 */
#include "supervisor/ProgramSettings.h"

#include "base/SignalName.h"

#include <cstdio>
#include <iomanip>
#include <locale>
#include <sstream>

namespace qrn {

namespace {

// Quotes each item and escapes quotes, backslashes and control bytes, so an item holding a comma
// or a quote still reads as one item. The items a and b"c give ["a", "b\"c"]; an empty list gives
// [].
std::string listText(const std::vector<std::string>& items)
{
    std::string out = "[";
    for (const std::string& item : items)
    {
        // The opening bracket is already in `out`, so a size above 1 means an item came before and
        // a comma is due.
        out += out.size() > 1 ? ", \"" : "\"";
        for (char c : item)
        {
            if (c == '"' || c == '\\')
                out += std::string("\\") + c;
            else if (static_cast<unsigned char>(c) < 0x20)
            {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            }
            else
                out += c;
        }
        out += '"';
    }
    return out + "]";
}

// Uses the largest unit that divides the size exactly, so no digit is lost to rounding: 1572864 is
// no whole number of M and gives "1536K", 1073741824 gives "1G", and 1000 stays "1000".
std::string sizeText(unsigned long long bytes)
{
    // Largest first, since the loop returns at the first unit that fits; with K in front, 1 GiB
    // would come out as "1048576K".
    const std::pair<unsigned long long, const char*> units[] = {{1ULL << 30, "G"},
                                                                {1ULL << 20, "M"},
                                                                {1ULL << 10, "K"}};
    for (const auto& [scale, unit] : units)
        if (bytes != 0 && bytes % scale == 0)
            return std::to_string(bytes / scale) + unit;
    return std::to_string(bytes);
}

/// A number as a file would give it: "1.5", "60", never "6e+01".
std::string numberText(double value)
{
    std::ostringstream out;
    // Keeps the decimal point a '.' and the digits ungrouped, whatever global locale the process
    // has set.
    out.imbue(std::locale::classic());
    out << std::fixed << std::setprecision(3) << value;
    std::string text = out.str();
    // Fixed notation with three decimals has a '.' in the text, which stops the trimming before
    // the whole part: "60.000" becomes "60." and then "60", "1.500" becomes "1.5".
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.')
        text.pop_back();
    return text;
}

} // namespace

// Divides as a double to keep the fraction: 1500 ms gives "1.5", 250 ms "0.25". The three decimals
// of numberText() are just enough for a single millisecond.
std::string secondsText(std::chrono::milliseconds duration)
{
    return numberText(static_cast<double>(duration.count()) / 1000);
}

bool ResourceLimits::operator==(const ResourceLimits& other) const
{
    return openFiles == other.openFiles && coreSize == other.coreSize && memory == other.memory;
}

// Field by field, like the other comparisons here: a field added to the struct has to be added to
// its comparison too, or a change of it goes unnoticed.
bool RestartBackOff::operator==(const RestartBackOff& other) const
{
    return first == other.first && factor == other.factor && ceiling == other.ceiling && resetAfter == other.resetAfter;
}

// What only the watch, the health watch, the start order and the stop read
// (restart, stop, critical, report, probe, start) is left out: a running
// program is watched by its new settings from the reload on.
bool ProgramSettings::sameLaunch(const ProgramSettings& other) const
{
    // A setting that shapes the launched process belongs in this list; left out, a change of it
    // would still count as the same launch. The order of the arguments counts as well.
    return enabled == other.enabled && args == other.args && workingDir == other.workingDir && user == other.user &&
           group == other.group && env == other.env && envFile == other.envFile && envUnset == other.envUnset &&
           limits == other.limits;
}

// Adds to sameLaunch() the settings file and all that governs a program once it is launched, so a
// difference in the back-off alone makes two settings unequal but still the same launch.
bool ProgramSettings::operator==(const ProgramSettings& other) const
{
    return file == other.file && sameLaunch(other) && restart == other.restart && successCodes == other.successCodes &&
           backOff == other.backOff && startLimit == other.startLimit && stopSignal == other.stopSignal &&
           stopGrace == other.stopGrace && critical == other.critical && lease == other.lease && probe == other.probe &&
           order == other.order;
}

// The pairs come in the fixed order of the tests below, with dotted keys for grouped settings,
// such as "limits.memory". Settings that match the defaults throughout may give an empty list.
std::vector<std::pair<std::string, std::string>> settingsForStatus(const ProgramSettings& settings)
{
    // The reference for the comparisons below. Taken from the type itself, it follows a changed
    // default without an edit here.
    const ProgramSettings defaults;
    std::vector<std::pair<std::string, std::string>> shown;
    if (settings.enabled != defaults.enabled)
        shown.emplace_back("enabled", settings.enabled ? "true" : "false");
    if (!settings.args.empty())
        shown.emplace_back("args", listText(settings.args));
    if (!settings.workingDir.empty())
        shown.emplace_back("working_dir", settings.workingDir);
    if (!settings.user.empty())
        shown.emplace_back("user", settings.user);
    if (!settings.group.empty())
        shown.emplace_back("group", settings.group);
    if (!settings.env.empty())
    {
        // The names only: the values may be secrets, and the status is read
        // by whoever may read the host's status.
        std::string names;
        for (const auto& variable : settings.env)
            names += (names.empty() ? "" : ", ") + variable.first;
        shown.emplace_back("env", names);
    }
    if (!settings.envFile.empty())
        shown.emplace_back("env_file", settings.envFile);
    if (!settings.envUnset.empty())
        shown.emplace_back("env_unset", listText(settings.envUnset));
    // The limits are tested for being set, not for their value: a limit set to 0 is shown as "0".
    // The test also has to come before the dereference.
    if (settings.limits.openFiles)
        shown.emplace_back("limits.open_files", std::to_string(*settings.limits.openFiles));
    if (settings.limits.coreSize)
        shown.emplace_back("limits.core_size", sizeText(*settings.limits.coreSize));
    if (settings.limits.memory)
        shown.emplace_back("limits.memory", sizeText(*settings.limits.memory));
    if (settings.restart != defaults.restart)
        shown.emplace_back("restart.policy", settings.restart == RestartPolicy::never ? "never" : "on-failure");
    if (settings.successCodes != defaults.successCodes)
    {
        // The codes 0 and 3 give "[0, 3]"; a list emptied against a non-empty default gives "[]".
        std::string codes;
        for (int code : settings.successCodes)
            codes += (codes.empty() ? "" : ", ") + std::to_string(code);
        shown.emplace_back("restart.success_codes", "[" + codes + "]");
    }
    if (settings.backOff.first != defaults.backOff.first)
        shown.emplace_back("restart.delay", secondsText(settings.backOff.first));
    if (settings.backOff.factor != defaults.backOff.factor)
        shown.emplace_back("restart.factor", numberText(settings.backOff.factor));
    if (settings.backOff.ceiling != defaults.backOff.ceiling)
        shown.emplace_back("restart.max_delay", secondsText(settings.backOff.ceiling));
    if (settings.backOff.resetAfter != defaults.backOff.resetAfter)
        shown.emplace_back("restart.reset_after", secondsText(settings.backOff.resetAfter));
    if (settings.startLimit.exits != defaults.startLimit.exits)
        shown.emplace_back("restart.limit", std::to_string(settings.startLimit.exits));
    if (settings.startLimit.window != defaults.startLimit.window)
        shown.emplace_back("restart.limit_window", secondsText(settings.startLimit.window));
    if (settings.stopSignal != defaults.stopSignal)
        shown.emplace_back("stop.signal", signalName(settings.stopSignal));
    // Has no default to compare with: a grace that is set is shown, whatever its length.
    if (settings.stopGrace)
        shown.emplace_back("stop.grace", secondsText(*settings.stopGrace));
    if (settings.critical)
        shown.emplace_back("critical", "true");
    if (settings.lease.every)
        shown.emplace_back("report.lease", secondsText(*settings.lease.every));
    if (settings.lease.lapses != defaults.lease.lapses)
        shown.emplace_back("report.lapses", std::to_string(settings.lease.lapses));
    if (settings.lease.expected != defaults.lease.expected)
        shown.emplace_back("report.expected", settings.lease.expected ? "true" : "false");
    // Each probe field is compared on its own, so a changed period is listed even when the kind is
    // the usual one and "probe.kind" does not appear.
    const HealthProbe& probe = settings.probe;
    const HealthProbe& usual = defaults.probe;
    if (probe.kind != usual.kind)
        shown.emplace_back("probe.kind", probe.kind == HealthProbe::Kind::http ? "http" : "tcp");
    if (probe.path != usual.path)
        shown.emplace_back("probe.path", probe.path);
    if (probe.period != usual.period)
        shown.emplace_back("probe.period", secondsText(probe.period));
    if (probe.timeout != usual.timeout)
        shown.emplace_back("probe.timeout", secondsText(probe.timeout));
    if (probe.failures != usual.failures)
        shown.emplace_back("probe.failures", std::to_string(probe.failures));
    if (probe.successes != usual.successes)
        shown.emplace_back("probe.successes", std::to_string(probe.successes));
    if (probe.grace != usual.grace)
        shown.emplace_back("probe.grace", secondsText(probe.grace));
    if (!settings.order.after.empty())
        shown.emplace_back("start.after", listText(settings.order.after));
    if (settings.order.timeout != defaults.order.timeout)
        shown.emplace_back("start.timeout", secondsText(settings.order.timeout));
    if (settings.order.restartWith != defaults.order.restartWith)
        shown.emplace_back("start.restart_with", settings.order.restartWith ? "true" : "false");
    return shown;
}

} // namespace qrn
