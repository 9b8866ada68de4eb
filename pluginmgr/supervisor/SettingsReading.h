// What the readers of a settings file's sections share: the one problem a
// file is told, the file being read, and the readers of one value (a flag,
// a string, a number, a duration, a size) that word every mistake alike.
// Internal to the library.
//
// toml++ is used from its headers, compiled once: SettingsReading.cpp holds
// its implementation (TOML_IMPLEMENTATION); every other file that includes
// this header sees only its declarations. The library then needs no runtime
// library of its own on an installed host, and the Windows build needs only
// a copy of the same headers. Without exceptions, a syntax error is a value
// to report, like every other mistake in a file.
#pragma once

#include "supervisor/ProgramSettings.h"
#include "supervisor/SettingsFile.h"

#define TOML_HEADER_ONLY 0
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qrn {
namespace settings {

/// The problems found in one file. Only one is told, the first in the
/// file's own order: toml++ keeps a table's keys sorted by name, so the
/// order of finding is not the order the operator reads.
class Findings
{
public:
    void add(const toml::source_region& where, const std::string& reason);
    bool any() const { return !reason_.empty(); }
    std::string line(const std::string& file) const;

private:
    std::pair<toml::source_index, toml::source_index> at_{0, 0};
    std::string reason_;
};

/// One file being read into its settings.
struct Reading
{
    Reading(ProgramSettings& settings_, Findings& findings_, std::string file_)
        : settings(settings_), findings(findings_), file(std::move(file_))
    {
    }

    ProgramSettings& settings;
    Findings& findings;
    std::string file;
    /// Where keys were given that the checks of a whole section need (a
    /// bound that depends on another key, a key that needs another one).
    std::optional<toml::source_region> maxDelayAt;
    std::optional<toml::source_region> limitWindowAt;
    std::optional<toml::source_region> leaseAt;
    std::optional<toml::source_region> probeAt;
    std::optional<toml::source_region> probePathAt;
    bool probeKindGiven = false;
};

/// "'NAME' must be WANTED, not a string".
void wrongType(Reading& reading, const std::string& name, const toml::node& node, const char* wanted);
/// "'NAME' REASON".
void badValue(Reading& reading, const std::string& name, const toml::node& node, const std::string& reason);

std::optional<bool> flag(Reading& reading, const std::string& name, const toml::node& node);
/// A string; `emptyOk` false refuses "". No string that holds a NUL: no
/// argument, path or name handed to the system can.
std::optional<std::string> text(Reading& reading, const std::string& name, const toml::node& node,
                                bool emptyOk = false);
std::optional<std::vector<std::string>> texts(Reading& reading, const std::string& name, const toml::node& node,
                                              bool emptyOk);
/// An integer within [least, most].
std::optional<long long> integer(Reading& reading, const std::string& name, const toml::node& node, long long least,
                                 long long most);
/// A number, integer or not, within [least, most].
std::optional<double> number(Reading& reading, const std::string& name, const toml::node& node, double least,
                             double most);
/// Seconds, integer or not, from 0 to a year.
std::optional<std::chrono::milliseconds> duration(Reading& reading, const std::string& name, const toml::node& node);
/// A size: integer bytes, or a string of digits with an optional K, M or G
/// (or KiB, MiB, GiB) after them.
std::optional<unsigned long long> size(Reading& reading, const std::string& name, const toml::node& node);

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

/// The readers of `critical`, [report], [probe] and [start]
/// (ProgramSettingsHealth.cpp).
void readCritical(Reading& reading, const std::string& name, const toml::node& node);
void readReport(Reading& reading, const std::string& name, const toml::node& node);
void readProbe(Reading& reading, const std::string& name, const toml::node& node);
void readStart(Reading& reading, const std::string& name, const toml::node& node);
/// What needs more than one key of those sections.
void checkHealth(Reading& reading);

} // namespace settings
} // namespace qrn
