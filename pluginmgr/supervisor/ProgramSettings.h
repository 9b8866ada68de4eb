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
//
//   [limits]
//   open_files = 4096                  # RLIMIT_NOFILE (soft and hard)
//   core_size  = 0                     # RLIMIT_CORE, bytes or "64M"
//   memory     = "512M"                # RLIMIT_AS; a job object limit on Windows
//
//   [restart]
//   policy        = "always"           # "always", "on-failure" or "never"
//   success_codes = [0]                # exits that "on-failure" counts as success
//   delay         = 1.0                # seconds before the first relaunch
//   factor        = 2.0                # each relaunch in a row waits this much longer
//   max_delay     = 60.0               # and never longer than this
//   reset_after   = 10.0               # a run this long starts the back-off over
//   limit         = 5                  # this many exits ...
//   limit_window  = 60.0               # ... within this many seconds: "failed"
//
//   [stop]
//   signal = "SIGINT"                  # what asks it to end (default SIGTERM)
//   grace  = 10.0                      # seconds before it is killed
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qrn {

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
/// `exits` 0: no limit.
struct StartLimit
{
    int exits = 0;
    std::chrono::milliseconds window{0};
    bool operator==(const StartLimit& other) const
    {
        return exits == other.exits && window == other.window;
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
    /// As given; relative to the settings file's folder when read.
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
/// settings and no error. Any thread.
SettingsRead readProgramSettings(const std::string& programPath);

/// Reads settings from `text`, as the file `file` (for the error lines and
/// the folder of env_file).
SettingsRead parseProgramSettings(const std::string& text, const std::string& file);

/// The variables of an environment file: KEY=VALUE lines, blank lines and
/// lines starting with '#' skipped, an optional "export " before the key,
/// a value in double or single quotes taken without them. Throws
/// Poco::Exception, "FILE:LINE: reason", on a line that is none of these or
/// an unreadable file.
std::vector<std::pair<std::string, std::string>> readEnvironmentFile(const std::string& path);

/// The settings as the status shows them: (key, value) in the file's own
/// names ("args", "restart.policy", "limits.open_files", ...), only those
/// that differ from the defaults; the values as text.
std::vector<std::pair<std::string, std::string>> settingsForStatus(const ProgramSettings& settings);

} // namespace qrn
