// The command line of quarn-host.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qrn {

struct HostOptions
{
    /// Loopback by default: the report route takes no credentials, so serving
    /// beyond this machine must be the operator's explicit choice.
    std::string address = "127.0.0.1";
    unsigned short port = 8790;
    std::string home; ///< empty: the folder of the executable
    /// The control channel: a socket file (relative: in the home); empty,
    /// "quarn-host.sock" in the home. On Windows a pipe name; empty, one
    /// made from the home.
    std::string control;
    std::string logLevel = "information";
    /// Non-empty: the host also shuts down, in order, once this file exists.
    /// For callers that cannot deliver a signal or console event (a test
    /// driver outside Wine, a service wrapper).
    std::string stopFile;
    /// The longest the orderly shutdown may take before the microservices are
    /// ended regardless and the host exits with code 70.
    long stopTimeoutSeconds = 10;
    /// Make a token at start-up that reports must carry, handed to the
    /// microservices in QUARN_REPORT_TOKEN: any local process can reach the
    /// report route, and only the launched ones get the token.
    bool reportToken = false;
    /// The lease of every program whose settings set none: a report at
    /// least this often, and a graceful restart after 3 lapses in a row; 0,
    /// the default, none. Needs reportToken: a report names its program only
    /// by its launch's token.
    long long reportLeaseMs = 0;
    /// How long the microservices get to end after SIGTERM at shutdown
    /// before they are killed; 0 kills at once.
    long long stopGraceMs = 5000;
    /// Where the microservices' output goes: empty, the host's own streams;
    /// "-", the host's stderr with each line prefixed by the program's name;
    /// else a folder with a log file per program.
    std::string outputDir;
    /// Open HTTP connections at most; 0 keeps the server's own default.
    std::size_t maxConnections = 0;
    /// The MQTT broker the host's client connects to; empty: none. The
    /// client id, user and password come from the environment, so that no
    /// secret shows in the process list.
    std::string mqttUrl;
    bool help = false;
    bool version = false;
};

/// Parses the arguments after the program name. Throws std::invalid_argument
/// with a message for the user on a bad argument.
HostOptions parseHostOptions(const std::vector<std::string>& args);

/// Reads the arguments after the program name into `options`. Returns the
/// exit code when the host is not to run: for --help the usage, for
/// --version "quarn-host VERSION", on stdout (exitcodes::success); for a bad
/// argument the problem and the usage on stderr (exitcodes::usage).
std::optional<int> takeCommandLine(const std::vector<std::string>& args, const std::string& version,
                                   HostOptions& options);

/// The usage text.
std::string hostUsage();

/// A fresh report token: 32 bytes from the system's random source, as 64
/// lower-case hex digits (text that needs no encoding in a query or form).
std::string newReportToken();

} // namespace qrn
