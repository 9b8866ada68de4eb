/*
 * Turns the argument list into a HostOptions and decides whether the host runs at all. One pass
 * takes the arguments in order and hands most values to a small check that returns the converted
 * value or throws std::invalid_argument with text for the user. Rules that tie two options
 * together wait until the pass is over, since options may come in any order. takeCommandLine turns
 * such an exception into a usage exit code and answers --help and --version, so its caller goes on
 * only when it gets no code back.
 */
#include "HostOptions.h"

#include "ExitCodes.h"

#include "base/RandomToken.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/NumberParser.h>

#include <algorithm>
#include <iostream>
#include <stdexcept>

namespace qrn {

namespace {

// Writes `options` only after both parts have passed, so a refused text leaves the address and
// port as they were. The address is checked only for being non-empty; whether it can be bound
// shows when the server starts.
void parseListen(const std::string& text, HostOptions& options)
{
    // ADDRESS:PORT, where an IPv6 address is written in brackets.
    std::string address, port;
    if (!text.empty() && text.front() == '[')
    {
        // For "[::1]:8790" the pair "]:" is at 4, so the address is the 3 characters from 1,
        // "::1", and the port starts at 6, "8790". The brackets are dropped here; startServer puts
        // them back for an address that contains a colon.
        const auto close = text.find("]:");
        if (close == std::string::npos)
            throw std::invalid_argument("--listen wants ADDRESS:PORT, got '" + text + "'");
        address = text.substr(1, close - 1);
        port = text.substr(close + 2);
    }
    else
    {
        // The last colon must also be the first. "localhost:80" passes, while "::1:8790" has its
        // last colon at 3 and its first at 0 and is refused, because without brackets nothing
        // tells where the address ends.
        const auto colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon)
            throw std::invalid_argument("--listen wants ADDRESS:PORT, got '" + text + "'");
        address = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // Parsed into a wider type so that 65536 is refused rather than wrapped to 0 by the cast
    // below. Port 0 passes: the system then picks a free one, which startServer reads back from
    // the server. An empty address, as in ":8790", is refused, so listening on every interface has
    // to be spelled out.
    unsigned value = 0;
    if (address.empty() || !Poco::NumberParser::tryParseUnsigned(port, value) || value > 65535)
        throw std::invalid_argument("--listen wants ADDRESS:PORT with a port up to 65535, got '" + text + "'");
    options.address = address;
    options.port = static_cast<unsigned short>(value);
}

// `text`, or std::invalid_argument with `problem` when it is empty.
std::string nonEmpty(std::string text, const char* problem)
{
    // In HostOptions an empty text means that the option was not given. Without this check
    // "--home=" would quietly select the default folder, and "--stop-file=" would watch for
    // nothing.
    if (text.empty())
        throw std::invalid_argument(problem);
    return text;
}

// The folder must be there: creating it would turn a typo into a new tree
// of logs that nobody reads, while the folder meant stays empty.
std::string outputDirOf(std::string text)
{
    // An empty outputDir stands for the host's own streams, so "--output-dir=" would otherwise
    // turn the capture off without a word.
    if (text.empty())
        throw std::invalid_argument("--output-dir needs a folder, or - for stderr");
    // Returned before the folder check, as "-" is a mode and not a path. A folder of that name can
    // still be given as "./-".
    if (text == "-")
        return text;
    std::string problem;
    // Poco::File throws when the system refuses to look, for example for lack of permission on a
    // parent folder. That is turned into a `problem` like the other two, so the user gets the same
    // message form for all three.
    try
    {
        const Poco::File folder(text);
        if (!folder.exists())
            problem = "does not exist";
        else if (!folder.isDirectory())
            problem = "is not a folder";
    }
    catch (const Poco::Exception& e)
    {
        problem = "cannot be read: " + e.displayText();
    }
    if (!problem.empty())
        throw std::invalid_argument("--output-dir " + text + " " + problem + " (create the folder first, or give -)");
    return text;
}

// Whole seconds only, as the parser takes no fraction. Zero is refused because it would leave an
// orderly shutdown no time. The upper bound keeps the later conversion to milliseconds, at most
// 3600000, well inside a long, which has 32 bits on Windows.
long stopTimeoutOf(const std::string& text)
{
    unsigned seconds = 0;
    if (!Poco::NumberParser::tryParseUnsigned(text, seconds) || seconds == 0 || seconds > 3600)
        throw std::invalid_argument("--stop-timeout wants a number of seconds from 1 to 3600, got '" + text + "'");
    return static_cast<long>(seconds);
}

// In milliseconds.
long long stopGraceOf(const std::string& text)
{
    // Fractions are allowed: "0.25" gives 250. The cast cuts off what is below a millisecond, so
    // "0.0004" becomes 0, which means killing at once.
    double seconds = -1;
    if (!Poco::NumberParser::tryParseFloat(text, seconds) || seconds < 0 || seconds > 3600)
        throw std::invalid_argument("--stop-grace wants a number of seconds from 0 to 3600, got '" + text + "'");
    return static_cast<long long>(seconds * 1000);
}

// In milliseconds. Shorter than a second would be shorter than the
// supervisor's watch period, and a lease then lapses between two looks.
long long reportLeaseOf(const std::string& text)
{
    // Zero is allowed apart from the range, as it switches the lease off: "0" gives 0, "0.5" is
    // refused and "1.5" gives 1500. The initial -1 lies outside both cases.
    double seconds = -1;
    if (!Poco::NumberParser::tryParseFloat(text, seconds) || !(seconds == 0 || (seconds >= 1 && seconds <= 86400)))
        throw std::invalid_argument("--report-lease wants 0 (none) or a number of seconds from 1 to 86400, got '" +
                                    text + "'");
    return static_cast<long long>(seconds * 1000);
}

// Zero is refused because HostOptions uses it for "keep the server's default"; a user who typed 0
// would get that default instead of a limit.
std::size_t maxConnectionsOf(const std::string& text)
{
    unsigned count = 0;
    if (!Poco::NumberParser::tryParseUnsigned(text, count) || count == 0 || count > 1000000)
        throw std::invalid_argument("--max-connections wants a number from 1 to 1000000, got '" + text + "'");
    return count;
}

// Parsed only to see whether Poco knows the level; the result is dropped and the text kept, since
// setUpLogging hands the text to the logger. Checking here makes a bad level a usage error, before
// logging is set up.
std::string logLevelOf(const std::string& level)
{
    try
    {
        Poco::Logger::parseLevel(level);
    }
    catch (const std::exception&)
    {
        throw std::invalid_argument("unknown log level '" + level + "'");
    }
    return level;
}

// The deadline bounds the whole shutdown, the grace included: a grace
// asked for must fit in it, the default is cut to half of it.
void fitGraceInTimeout(HostOptions& options, bool graceGiven)
{
    // Compared in milliseconds, and equal is refused too: a timeout of 5 with a grace of 5 gives
    // 5000 >= 5000. A default grace is never refused: with a timeout of 4 it drops from 5000 to
    // 2000, and with the default timeout of 10 it stays at 5000.
    if (graceGiven && options.stopGraceMs >= options.stopTimeoutSeconds * 1000)
        throw std::invalid_argument("--stop-grace must be shorter than --stop-timeout (" +
                                    std::to_string(options.stopTimeoutSeconds) + " s)");
    if (!graceGiven)
        options.stopGraceMs = std::min<long long>(options.stopGraceMs, options.stopTimeoutSeconds * 500LL);
}

} // namespace

// When an option is repeated the last value wins. --help and --version only set a flag and the
// pass goes on, so a bad argument after them still throws.
HostOptions parseHostOptions(const std::vector<std::string>& args)
{
    HostOptions options;
    // Tells a grace the user typed from the default, which the number alone cannot: "--stop-grace
    // 5" also gives 5000.
    bool graceGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        // Bound to this element for the whole turn, so `arg` still names the option after value()
        // has moved `i` on to the next argument.
        const std::string& arg = args[i];
        // Accepts "--home=DIR" and "--home DIR". The second form consumes the next argument by
        // advancing `i`, so value() may be called only once per option. It takes that argument
        // whatever it looks like: "--home --version" sets the home to "--version".
        auto value = [&](const std::string& name) -> std::string {
            const std::string prefix = name + "=";
            if (arg.compare(0, prefix.size(), prefix) == 0)
                return arg.substr(prefix.size());
            if (i + 1 >= args.size())
                throw std::invalid_argument(name + " needs a value");
            return args[++i];
        };
        // The "=" is part of the comparison, so "--homes" does not count as "--home". For
        // --report-token the bare form is tested before this one, which leaves only the form with
        // a value to be refused.
        auto is = [&](const std::string& name) {
            return arg == name || arg.compare(0, name.size() + 1, name + "=") == 0;
        };

        // Flags are compared whole, so "--help=x" matches no branch and ends as an unknown
        // argument.
        if (arg == "--help" || arg == "-h")
            options.help = true;
        else if (arg == "--version")
            options.version = true;
        else if (is("--listen"))
            parseListen(value("--listen"), options);
        else if (is("--home"))
            options.home = nonEmpty(value("--home"), "--home needs a folder");
        else if (is("--control"))
            options.control = nonEmpty(value("--control"), "--control needs a file name");
        else if (is("--stop-file"))
            options.stopFile = nonEmpty(value("--stop-file"), "--stop-file needs a file name");
        else if (is("--stop-timeout"))
            options.stopTimeoutSeconds = stopTimeoutOf(value("--stop-timeout"));
        else if (is("--stop-grace"))
        {
            options.stopGraceMs = stopGraceOf(value("--stop-grace"));
            graceGiven = true;
        }
        else if (is("--output-dir"))
            options.outputDir = outputDirOf(value("--output-dir"));
        else if (is("--max-connections"))
            options.maxConnections = maxConnectionsOf(value("--max-connections"));
        else if (is("--mqtt"))
            options.mqttUrl = nonEmpty(value("--mqtt"), "--mqtt needs a broker URL, for example tcp://127.0.0.1:1883");
        else if (arg == "--report-token")
            options.reportToken = true;
        else if (is("--report-token"))
            throw std::invalid_argument("--report-token takes no value: the host makes the token");
        else if (is("--report-lease"))
            options.reportLeaseMs = reportLeaseOf(value("--report-lease"));
        else if (is("--log-level"))
            options.logLevel = logLevelOf(value("--log-level"));
        else
            throw std::invalid_argument("unknown argument '" + arg + "'");
    }
    // Needs the final timeout and grace, so it runs after the loop; inside it, "--stop-grace 20
    // --stop-timeout 30" would be held against the default timeout of 10.
    fitGraceInTimeout(options, graceGiven);
    // Without the launch tokens no report says which program sent it: every
    // lease would lapse, and every program be restarted for it.
    if (options.reportLeaseMs != 0 && !options.reportToken)
        throw std::invalid_argument("--report-lease needs --report-token: a report names its program only by the "
                                    "token of its launch");
    return options;
}

// When parsing throws, the assignment does not happen and `options` keeps what the caller put in
// it.
std::optional<int> takeCommandLine(const std::vector<std::string>& args, const std::string& version,
                                   HostOptions& options)
{
    try
    {
        options = parseHostOptions(args);
    }
    catch (const std::exception& e)
    {
        std::cerr << "quarn-host: " << e.what() << "\n\n" << hostUsage();
        return exitcodes::usage;
    }
    // Tested before the version, so with both flags the usage is printed. It goes to stdout
    // because it was asked for; after an error it goes to stderr.
    if (options.help)
    {
        std::cout << hostUsage();
        return exitcodes::success;
    }
    if (options.version)
    {
        std::cout << "quarn-host " << version << "\n";
        return exitcodes::success;
    }
    return std::nullopt;
}

// The defaults and limits in this text are written by hand. Whoever changes one in HostOptions or
// in a check above must change it here too.
std::string hostUsage()
{
    return "usage: quarn-host [--listen ADDRESS:PORT] [--home DIR] [--control FILE] [--log-level LEVEL]\n"
           "                  [--stop-file FILE] [--stop-timeout SECONDS] [--stop-grace SECONDS] [--report-token]\n"
           "                  [--report-lease SECONDS] [--output-dir DIR] [--max-connections N] [--mqtt URL]\n"
           "                  [--version] [--help]\n"
           "       quarn-host status [--listen ADDRESS:PORT] [--json]\n"
           "       quarn-host stop|start|restart NAME [--home DIR] [--control FILE] [--timeout SECONDS]\n"
           "       quarn-host reload [--home DIR] [--control FILE] [--timeout SECONDS]\n"
           "\n"
           "  --listen ADDRESS:PORT  where the HTTP server listens (default 127.0.0.1:8790; port 0 takes a free one)\n"
           "  --home DIR             the folder that holds 'microservices' and 'plugins' (default: the folder of\n"
           "                         this program); microservices start in it\n"
           "  --control FILE         the control socket, relative to the home (default quarn-host.sock in the\n"
           "                         home; on Windows a pipe named after the home); one host per home\n"
           "  --log-level LEVEL      none, fatal, critical, error, warning, notice, information (default), debug, trace\n"
           "  --stop-file FILE       also shut down in order once FILE exists (checked 5 times a second)\n"
           "  --stop-timeout SECONDS the longest an orderly shutdown may take (default 10): past it, a plugin\n"
           "                         that blocks is named, the microservices are ended and the host exits 70\n"
           "  --report-token         accept only reports that carry a token: each launch of a microservice gets\n"
           "                         one of its own in QUARN_REPORT_TOKEN, which binds the guids it reports to\n"
           "                         it; the token made at start-up stays in the host's environment for\n"
           "                         reporters it did not launch (tokens are never logged)\n"
           "  --report-lease SECONDS with --report-token: a microservice whose settings set no lease must\n"
           "                         report at least this often, else it is unresponsive, and restarted\n"
           "                         gracefully after 3 lapses in a row (default 0: no lease)\n"
           "  --stop-grace SECONDS   at shutdown the microservices get SIGTERM (their whole process groups) and\n"
           "                         this long to end before they are killed (default 5; 0 kills at once)\n"
           "  --output-dir DIR       capture each microservice's stdout and stderr: DIR/NAME.log per program\n"
           "                         in the folder DIR, which must exist, each line stamped with the time and\n"
           "                         the stream, rotated at 10 MiB with 3 old files kept; '-' writes each line\n"
           "                         to stderr prefixed with NAME (Linux)\n"
           "  --max-connections N    open HTTP connections at most (default 16384, lowered to fit the limit of\n"
           "                         open files); past it the longest idle connection is closed first\n"
           "  --mqtt URL             connect the MQTT client the plugins get to the broker at URL\n"
           "                         (tcp://HOST:PORT), and keep it connected; the environment may give\n"
           "                         QUARN_MQTT_CLIENT_ID, QUARN_MQTT_USER and QUARN_MQTT_PASSWORD (never\n"
           "                         logged, and not passed on to the microservices)\n"
           "  --timeout SECONDS      how long a control command waits for the host's reply (default 90)\n"
           "  --version              print the version and exit\n"
           "  --help                 print this text and exit\n"
           "\n"
           "Log lines go to stderr. SIGINT, SIGTERM or SIGQUIT (Ctrl-C, Ctrl-Break or closing the console\n"
           "on Windows) shuts the host down in order. SIGHUP reloads the 'microservices' folder: programs\n"
           "added since start-up are launched, those whose file is gone are ended; the others keep running.\n"
           "SIGUSR1 and SIGUSR2 are logged and ignored. A microservice whose settings say 'critical = true'\n"
           "and that reaches its start limit shuts the host down in order too, with one line naming it; the\n"
           "host then exits 75, so that a service manager restarts it (70 when the shutdown was forced).\n"
           "GET /index/api/all/live and /index/api/all/ready answer 200 when the host is live, or ready\n"
           "(every critical microservice runs, none is unresponsive, none waits to start), 503 with the\n"
           "reasons when not: for a service manager's or an orchestrator's health checks.\n"
           "\n"
           "'quarn-host status' asks the host on ADDRESS:PORT (default 127.0.0.1:8790) for its status and\n"
           "prints its microservices as a table (--json: the status object); it exits 0 when every one\n"
           "runs (or was stopped or disabled on purpose), 3 when one does not or no host answers.\n"
           "\n"
           "'quarn-host stop NAME' asks the host of the home (--home, --control as the host was given them)\n"
           "to end the program NAME (its file name) gracefully and keep it stopped; 'start NAME' launches it\n"
           "again, 'restart NAME' does both, 'reload' what SIGHUP does. Only the host's own user and root\n"
           "may. The host's reply is one line; the exit code is 0 done, 1 failed or refused, 2 a usage\n"
           "error or an unknown program, 3 no host listening, 4 no reply within --timeout.\n";
}

// Each call draws a new token, so a caller that needs the same one twice has to keep it, as
// startSupervision does for the supervisor and the environment.
std::string newReportToken()
{
    return randomToken();
}

} // namespace qrn
