// What an operator tells the supervisor about one program: the optional
// settings file beside it, read into one value that the launch, the watch
// and the stop each take their part of. Internal to the library.
//
// The file is the program's file name with ".toml" appended, in the
// program's folder ("microservices/ping.toml" for "microservices/ping",
// "ping.exe.toml" for "ping.exe"). Every key is optional; a program without
// the file gets ProgramSettings{} and behaves exactly as one the supervisor
// knows nothing about. The keys:
//
//   enabled     = true                 # false: listed, not launched ("disabled")
//   args        = ["--port", "9000"]   # the arguments after the program's path
//   working_dir = "data"               # relative to the home; default the home
//   user        = "svc"                # run as this user (host as root only)
//   group       = "svc"                # and group (default: the user's own)
//   env         = { LANG = "C.UTF-8" } # set in the program's environment
//   env_file    = "ping.env"           # KEY=VALUE lines, read at each launch;
//                                      # relative to the settings file's folder
//   env_unset   = ["DEBUG"]            # taken out of the environment
//   critical    = true                 # its failure (start limit) stops the host
//
//   [limits]
//   open_files = 4096                  # RLIMIT_NOFILE (soft and hard), >= 1
//   core_size  = 0                     # RLIMIT_CORE, bytes or "64M"
//   memory     = "512M"                # RLIMIT_AS, > 0; a job object limit on Windows
//
//   [restart]
//   policy        = "always"           # "always", "on-failure" or "never"
//   success_codes = [0]                # exits (0-255) that "on-failure" counts as success
//   delay         = 1.0                # seconds before the first relaunch
//   factor        = 2.0                # each relaunch in a row waits this much longer (>= 1)
//   max_delay     = 60.0               # and never longer than this (>= delay)
//   reset_after   = 10.0               # a run this long starts the back-off over
//   limit         = 5                  # this many exits ...
//   limit_window  = 60.0               # ... within this many seconds (default 60): "failed"
//
//   [stop]
//   signal = "SIGINT"                  # what asks it to end (default SIGTERM): "INT", 2
//   grace  = 10.0                      # seconds before it is killed
//
//   [report]                           # needs launch tokens (MSManager::setLaunchTokens)
//   lease    = 30.0                    # a report at least this often, from each launch on;
//                                      # 0: none (default: the host's, see setDefaultLease)
//   lapses   = 3                       # lapses in a row before a graceful restart; 0: never
//   expected = false                   # it never reports: no lease, and a program
//                                      # "after" it waits only until it runs
//
//   [probe]                            # a check of the address it reported
//   kind      = "http"                 # "http" (GET path: 2xx or 3xx is healthy) or "tcp" (connect)
//   path      = "/health"              # http only; default "/"
//   period    = 10.0                   # seconds between probes (> 0)
//   timeout   = 2.0                    # seconds a probe may take (> 0)
//   failures  = 3                      # in a row: unresponsive, then a graceful restart (>= 1)
//   successes = 1                      # in a row before it counts as responsive (>= 1)
//   grace     = 30.0                   # after each launch, failures are not counted
//
//   [start]
//   after        = ["bridge", "db"]    # launched once these have reported (or, when they do
//                                      # not report, run); names as control takes them
//   timeout      = 30.0                # launched anyway after this long, with a warning
//   restart_with = false               # true: restarted whenever one of `after` is relaunched
//
// Sizes are integer bytes or strings with a K, M or G suffix (KiB, MiB, GiB
// alike: powers of 1024). Durations are seconds, integer or not, >= 0.
// Environment names (env, env_unset, the env_file's) are not empty, hold no
// '=' nor white space, and are never the supervisor's own mark
// (QUARN_SUPERVISOR...): a program is always told which host launched it.
// A file larger than settingsFileLimit is refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qrn {

/// The most bytes a settings file, and an environment file, may hold: far
/// more than any real one, little enough that a wrong file named so (a log,
/// a core dump) is refused instead of read whole.
constexpr std::size_t settingsFileLimit = 1024 * 1024;

/// The system limits a program is launched with; unset ones are inherited.
struct ResourceLimits
{
    std::optional<unsigned long long> openFiles;
    std::optional<unsigned long long> coreSize; ///< bytes
    std::optional<unsigned long long> memory;   ///< bytes of address space
    bool operator==(const ResourceLimits& other) const;
    bool operator!=(const ResourceLimits& other) const { return !(*this == other); }
};

/// Whether an exited program is launched again.
enum class RestartPolicy
{
    always,    ///< whatever its exit (the supervisor's rule without settings)
    onFailure, ///< unless its exit code is one of the success codes
    never,     ///< it stays "finished" until an operator starts it
};

/// How long the relaunches of a program that keeps exiting wait. The
/// supervisor's pace (one launch a watch period at most) is the floor of
/// every delay. Without settings the delay is 0: the pace alone.
struct RestartBackOff
{
    std::chrono::milliseconds first{0};
    double factor = 1.0;
    std::chrono::milliseconds ceiling{0}; ///< 0: no ceiling beyond `first`*factor^n
    /// A process that ran at least this long starts the back-off over.
    std::chrono::milliseconds resetAfter{10000};
    bool operator==(const RestartBackOff& other) const;
};

/// Exits that make a program "failed": `exits` of them within `window`.
/// `exits` 0: no limit. A file that sets `limit` alone gets a window of 60 s.
struct StartLimit
{
    int exits = 0;
    std::chrono::milliseconds window{0};
    bool operator==(const StartLimit& other) const { return exits == other.exits && window == other.window; }
};

/// How often a program must report, and what a lapse leads to.
struct ReportLease
{
    /// Unset: the host's default lease; 0: none.
    std::optional<std::chrono::milliseconds> every;
    /// Lapses in a row before a graceful restart; 0: never restarted for it.
    int lapses = 3;
    /// false: the program never reports (no lease, the host's default
    /// neither; counts as up for a start order once it runs).
    bool expected = true;
    bool operator==(const ReportLease& other) const
    {
        return every == other.every && lapses == other.lapses && expected == other.expected;
    }
};

/// A check of the address a program reported, for programs that do not
/// report again.
struct HealthProbe
{
    enum class Kind
    {
        none,
        http, ///< GET `path`: a 2xx or 3xx status is healthy
        tcp,  ///< a connection that is accepted is healthy
    };
    Kind kind = Kind::none;
    std::string path = "/";
    std::chrono::milliseconds period{10000};
    std::chrono::milliseconds timeout{2000};
    /// Failures in a row that make it unresponsive and restart it.
    int failures = 3;
    /// Successes in a row before it counts as responsive.
    int successes = 1;
    /// After each launch, failures are not counted for this long.
    std::chrono::milliseconds grace{0};
    bool operator==(const HealthProbe& other) const
    {
        return kind == other.kind && path == other.path && period == other.period && timeout == other.timeout &&
               failures == other.failures && successes == other.successes && grace == other.grace;
    }
};

/// What a program's first launch waits for.
struct StartOrder
{
    /// Programs (by the names control takes) that must be up first.
    std::vector<std::string> after;
    /// Launched anyway, with a warning, after this long.
    std::chrono::milliseconds timeout{30000};
    /// Restarted whenever one of `after` is relaunched.
    bool restartWith = false;
    bool operator==(const StartOrder& other) const
    {
        return after == other.after && timeout == other.timeout && restartWith == other.restartWith;
    }
};

/// Everything a settings file can say about one program.
struct ProgramSettings
{
    /// The settings file these came from; empty when the program has none.
    std::string file;

    bool enabled = true;
    std::vector<std::string> args;
    /// As given; relative ones are taken from the home at launch.
    std::string workingDir;
    std::string user;
    std::string group;
    /// Set in this order, after the host's environment and the env_file.
    std::vector<std::pair<std::string, std::string>> env;
    /// Resolved when read: a relative one is taken from the settings file's
    /// folder (so it is relative to the host's folder only if that one is).
    std::string envFile;
    std::vector<std::string> envUnset;

    ResourceLimits limits;

    RestartPolicy restart = RestartPolicy::always;
    std::vector<int> successCodes{0};
    RestartBackOff backOff;
    StartLimit startLimit;

    /// The signal that asks it to end, by number; 0: the platform's default
    /// (SIGTERM).
    int stopSignal = 0;
    /// Its own stop grace; unset: the host's.
    std::optional<std::chrono::milliseconds> stopGrace;

    /// Its failure (the start limit reached) stops the host.
    bool critical = false;
    ReportLease lease;
    HealthProbe probe;
    StartOrder order;

    bool operator==(const ProgramSettings& other) const;
    bool operator!=(const ProgramSettings& other) const { return !(*this == other); }
    /// Whether the launched process would differ: the settings that only the
    /// watch and the stop read (restart, back-off, limits of starts, stop)
    /// can change without a restart.
    bool sameLaunch(const ProgramSettings& other) const;
};

/// A settings file read: the settings, or why they cannot be used.
struct SettingsRead
{
    ProgramSettings settings;
    /// Empty when the settings can be used; else one line for the operator:
    /// "FILE:LINE: reason" (LINE left out where the reason has none, such
    /// as an unreadable file).
    std::string error;
};

/// The settings file of the program at `programPath`: the path with ".toml"
/// appended.
std::string settingsFileOf(const std::string& programPath);

/// Reads the settings of the program at `programPath`. No file: default
/// settings and no error. Any thread. On an error the settings are the
/// defaults, with `file` set.
SettingsRead readProgramSettings(const std::string& programPath);

/// Reads settings from `text`, as the file `file` (for the error lines and
/// the folder of env_file).
SettingsRead parseProgramSettings(const std::string& text, const std::string& file);

/// The variables of an environment file: KEY=VALUE lines, blank lines and
/// lines starting with '#' skipped, an optional "export " before the key,
/// a value in double or single quotes taken without them (in double quotes
/// \\, \", \n, \t and \$ are escapes), white space around the key and the
/// value left out. A later line for the same key wins when applied in order,
/// as the list keeps them. The names obey the rules of the settings' env. Throws
/// Poco::Exception, "FILE:LINE: reason", on a line that is none of these or
/// an unreadable file, and on a file larger than settingsFileLimit.
std::vector<std::pair<std::string, std::string>> readEnvironmentFile(const std::string& path);

/// A duration as a settings file gives it, in seconds: "60", "2.5"; for the
/// status and the lines that quote a setting.
std::string secondsText(std::chrono::milliseconds duration);

/// The settings as the status shows them: (key, value) in the file's own
/// names ("args", "restart.policy", "limits.open_files", ...), only those
/// that differ from the defaults; the values as text: lists as ["a", "b"],
/// sizes in the largest unit that divides them ("512M"), durations in
/// seconds ("1.5"), the signal by name. "env" shows the names alone, never
/// the values, which may be secrets ("LANG, TOKEN").
std::vector<std::pair<std::string, std::string>> settingsForStatus(const ProgramSettings& settings);

} // namespace qrn
