// The keys of a settings file that say how the supervisor watches a program
// and when it launches it first: `critical`, [report], [probe] and [start].
// None of them changes the launched process.
#include "supervisor/SettingsReading.h"

#include <Poco/Path.h>

#include <algorithm>
#include <limits>

namespace qrn {
namespace settings {

namespace {

/// A duration that must be more than 0: a period of 0 would probe without
/// end, a timeout of 0 would fail every probe.
std::optional<std::chrono::milliseconds> positiveDuration(Reading& reading, const std::string& name,
                                                          const toml::node& node)
{
    auto got = duration(reading, name, node);
    // Only 0 needs a test here, as durations in a settings file are never negative. Returning
    // nothing leaves the caller's default in place.
    if (got && got->count() == 0)
    {
        badValue(reading, name, node, "must be more than 0");
        return std::nullopt;
    }
    return got;
}

// Reads a whole number of at least least that fits an int. The callers pass 0 where zero has a
// meaning (lapses: never restart) and 1 where it has none (failures, successes).
std::optional<int> count(Reading& reading, const std::string& name, const toml::node& node, long long least)
{
    const auto got = integer(reading, name, node, least, std::numeric_limits<long long>::max());
    if (!got)
        return std::nullopt;
    // The value is read as long long and compared before the cast, which could otherwise change
    // it: 3000000000 is above 2147483647 and is refused with its own message.
    if (*got > std::numeric_limits<int>::max())
    {
        badValue(reading, name, node, "is too large: " + std::to_string(*got));
        return std::nullopt;
    }
    return static_cast<int>(*got);
}

/// Whether `name` is the program the settings file is beside, by a name
/// control takes for it: its file name, or its path below its folders.
bool namesItself(const std::string& settingsFile, const std::string& name)
{
    // Cuts five characters without looking at them, so settingsFile must be a name that
    // settingsFileOf made. "microservices/ping.toml" gives "microservices/ping".
    std::string program = settingsFile.substr(0, settingsFile.size() - std::string(".toml").size());
    // Both sides get forward slashes, so that "microservices\ping" and "microservices/ping"
    // compare equal, and the path can be split by the Unix rules on every platform.
    std::replace(program.begin(), program.end(), '\\', '/');
    std::string asGiven = name;
    std::replace(asGiven.begin(), asGiven.end(), '\\', '/');
    if (Poco::Path(program, Poco::Path::PATH_UNIX).getFileName() == asGiven)
        return true;
    // Matches the end of the path at a folder boundary. For "/opt/app/microservices/ping", the
    // name "microservices/ping" matches, but "services/ping" does not, as the character before it
    // is 'o' and not '/'. The strict size comparison comes first so that the index of that
    // character cannot fall below 0.
    return program.size() > asGiven.size() &&
           program.compare(program.size() - asGiven.size(), asGiven.size(), asGiven) == 0 &&
           program[program.size() - asGiven.size() - 1] == '/';
}

// Reads the programs to wait for, and refuses the program itself, which would wait for its own
// start, and repeated names. Each fault is placed at its own item, and the loop goes on to the
// next.
void readAfter(Reading& reading, const std::string& name, const toml::node& node)
{
    auto got = texts(reading, name, node, false);
    if (!got)
        return;
    for (std::size_t i = 0; i < got->size(); ++i)
    {
        const toml::node& item = *node.as_array()->get(i);
        const std::string itemName = name + "[" + std::to_string(i) + "]";
        if (namesItself(reading.file, (*got)[i]))
            badValue(reading, itemName, item,
                     "names the program itself: " + quotedFileText((*got)[i]) + " cannot start after itself");
        else if (std::find(got->begin(), got->begin() + static_cast<std::ptrdiff_t>(i), (*got)[i]) !=
                 got->begin() + static_cast<std::ptrdiff_t>(i))
            badValue(reading, itemName, item, "names " + quotedFileText((*got)[i]) + " a second time");
    }
    reading.settings.order.after = std::move(*got);
}

void readProbeKind(Reading& reading, const std::string& name, const toml::node& node)
{
    // Set before the value is looked at: a kind that is present but wrong gets its own finding,
    // and checkHealth does not also claim that it is missing.
    reading.probeKindGiven = true;
    const auto given = text(reading, name, node);
    if (!given)
        return;
    if (*given == "http")
        reading.settings.probe.kind = HealthProbe::Kind::http;
    else if (*given == "tcp")
        reading.settings.probe.kind = HealthProbe::Kind::tcp;
    else
        badValue(reading, name, node, "must be \"http\" or \"tcp\", not " + quotedFileText(*given));
}

void readProbePath(Reading& reading, const std::string& name, const toml::node& node)
{
    reading.probePathAt = node.source();
    const auto given = text(reading, name, node);
    if (!given)
        return;
    // It goes into the request line as it is.
    const bool plain = std::none_of(given->begin(), given->end(), [](char c) {
        // The casts matter where char is signed: a UTF-8 byte such as 0xC3 would be negative there
        // and count as less than a space. As unsigned it is 195 and passes, while space, tab, line
        // ends and 0x7f are refused.
        return static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) == 0x7f;
    });
    if (given->front() != '/')
        badValue(reading, name, node, "must start with '/', not " + quotedFileText(*given));
    else if (!plain)
        badValue(reading, name, node, "must hold no white space nor control character");
    else
        reading.settings.probe.path = *given;
}

// The keys of [report]. That a lease contradicts expected = false is left to checkHealth, which
// needs both values.
const KnownKey reportKeys[] = {
    {"lease",
     [](Reading& r, const std::string& name, const toml::node& node) {
         r.leaseAt = node.source();
         // A lease of 0 is stored as a value of its own: it means no lease, whereas an unset one
         // means the host's default.
         if (auto got = duration(r, name, node))
             r.settings.lease.every = *got;
     }},
    {"lapses",
     [](Reading& r, const std::string& name, const toml::node& node) {
         if (auto got = count(r, name, node, 0))
             r.settings.lease.lapses = *got;
     }},
    {"expected",
     [](Reading& r, const std::string& name, const toml::node& node) {
         if (auto got = flag(r, name, node))
             r.settings.lease.expected = *got;
     }},
};

// The keys of [probe]. period and timeout go through positiveDuration, but grace takes plain
// duration, since 0 there just means that failures count from the launch on.
const KnownKey probeKeys[] = {
    {"kind", readProbeKind},
    {"path", readProbePath},
    {"period",
     [](Reading& r, const std::string& name, const toml::node& node) {
         if (auto got = positiveDuration(r, name, node))
             r.settings.probe.period = *got;
     }},
    {"timeout",
     [](Reading& r, const std::string& name, const toml::node& node) {
         if (auto got = positiveDuration(r, name, node))
             r.settings.probe.timeout = *got;
     }},
    {"failures",
     [](Reading& r, const std::string& name, const toml::node& node) {
         if (auto got = count(r, name, node, 1))
             r.settings.probe.failures = *got;
     }},
    {"successes",
     [](Reading& r, const std::string& name, const toml::node& node) {
         if (auto got = count(r, name, node, 1))
             r.settings.probe.successes = *got;
     }},
    {"grace",
     [](Reading& r, const std::string& name, const toml::node& node) {
         if (auto got = duration(r, name, node))
             r.settings.probe.grace = *got;
     }},
};

const KnownKey startKeys[] = {
    {"after", readAfter},
    {"timeout",
     [](Reading& r, const std::string& name, const toml::node& node) {
         // 0 is allowed here, unlike for the probe's timeout.
         if (auto got = duration(r, name, node))
             r.settings.order.timeout = *got;
     }},
    {"restart_with",
     [](Reading& r, const std::string& name, const toml::node& node) {
         if (auto got = flag(r, name, node))
             r.settings.order.restartWith = *got;
     }},
};

} // namespace

// This and the three section readers below stand outside the unnamed namespace because topKeys in
// ProgramSettings.cpp refers to them.
void readCritical(Reading& reading, const std::string& name, const toml::node& node)
{
    if (auto got = flag(reading, name, node))
        reading.settings.critical = *got;
}

void readReport(Reading& reading, const std::string& name, const toml::node& node)
{
    readSection(reading, name, node, reportKeys);
}

void readProbe(Reading& reading, const std::string& name, const toml::node& node)
{
    const auto* table = node.as_table();
    // An empty [probe] asks for nothing and leaves probeAt unset, so checkHealth does not demand a
    // kind for it. A node that is no table is left to readSection.
    if (table && !table->empty())
        reading.probeAt = node.source();
    readSection(reading, name, node, probeKeys);
}

void readStart(Reading& reading, const std::string& name, const toml::node& node)
{
    readSection(reading, name, node, startKeys);
}

// Checks the rules that span several keys, so it must run after the whole file is read. The checks
// do not depend on each other, and one file can break more than one.
void checkHealth(Reading& reading)
{
    // Without a kind the other keys would watch nothing: a probe the
    // operator meant would silently not be made.
    if (reading.probeAt && !reading.probeKindGiven)
        reading.findings.add(*reading.probeAt, "'probe' needs 'kind' (\"http\" or \"tcp\") where it sets other keys");
    // Looks at the kind as read, so a path without any kind is not reported here but by the check
    // above.
    if (reading.probePathAt && reading.settings.probe.kind == HealthProbe::Kind::tcp)
        reading.findings.add(*reading.probePathAt, "'probe.path' is for kind \"http\" only");
    const ReportLease& lease = reading.settings.lease;
    // A lease of 0 agrees with a program that never reports and is accepted; 30 is refused.
    // lease.every is tested as well as leaseAt because the position is also kept for a lease whose
    // value was refused.
    if (reading.leaseAt && !lease.expected && lease.every && lease.every->count() > 0)
        reading.findings.add(*reading.leaseAt, "'report.lease' cannot be more than 0 where 'report.expected' is false");
}

} // namespace settings
} // namespace qrn
