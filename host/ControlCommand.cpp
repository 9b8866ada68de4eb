/*
 * Turns a command line into one request to the running host and the host's answer into output and
 * an exit code. runControlCommand() finds the verb, lets readControlArgs() fill in the rest,
 * derives the channel's address and calls askHost(). A reply is then mapped by exitCodeOf(), while
 * a failed exchange gets its own message and code. Problems in the arguments are reported before
 * the host is contacted.
 */
#include "ControlCommand.h"

#include "ControlChannel.h"
#include "ExitCodes.h"

#include <quarn/Folders.h>

#include <Poco/NumberParser.h>

#include <iostream>
#include <optional>

namespace qrn {

namespace {

// Long enough for a program's whole grace: the reply of a stop comes once
// the program has ended. The default of systemd's jobs.
constexpr long defaultTimeoutSeconds = 90;

// Empty `home` and `control` mean that the option was not given.
struct ControlArgs
{
    ControlRequest request;
    std::string home;
    std::string control;
    long timeoutSeconds = defaultTimeoutSeconds;
};

// One line on stderr for a command line that cannot be run.
int usageLine(const std::string& problem)
{
    std::cerr << "quarn-host: " << problem << "; see quarn-host --help\n";
    return exitcodes::usage;
}

// Reads the arguments after the command word; the problem when they are
// not a command's.
std::optional<std::string> readControlArgs(const std::vector<std::string>& args, ControlArgs& parsed)
{
    // Needs a non-empty `args` and the verb already set in `parsed`, since the verb decides
    // whether a name is allowed.
    const std::string& word = args.front();
    bool named = false;
    for (std::size_t i = 1; i < args.size(); ++i)
    {
        const std::string& arg = args[i];
        // A lone "-" is taken as a name, not as an option.
        const bool isOption = arg.size() > 1 && arg.front() == '-';
        // Checked before the option is recognised, so the ++i below stays in range. The value is
        // taken as it is, even when it starts with '-', and a repeated option overrides the
        // earlier one.
        if (isOption && i + 1 >= args.size())
            return arg + " needs a value";
        if (arg == "--home")
            parsed.home = args[++i];
        else if (arg == "--control")
            parsed.control = args[++i];
        else if (arg == "--timeout")
        {
            unsigned seconds = 0;
            const std::string& text = args[++i];
            // Zero is refused, as it would leave the host no time to answer; 86400 is one day.
            if (!Poco::NumberParser::tryParseUnsigned(text, seconds) || seconds == 0 || seconds > 86400)
                return "--timeout wants a number of seconds from 1 to 86400, got '" + text + "'";
            parsed.timeoutSeconds = seconds;
        }
        else if (isOption)
            return "unknown option '" + arg + "' of '" + word + "'";
        else if (!named && controlVerbTakesName(parsed.request.verb))
        {
            parsed.request.name = arg;
            // A flag rather than a test for an empty name, so "stop a b" fails at 'b' and a second
            // name is refused even after an empty first one.
            named = true;
        }
        else
            return "'" + word + "' takes " + (controlVerbTakesName(parsed.request.verb) ? "one" : "no") +
                   " program name, got also '" + arg + "'";
    }
    if (controlVerbTakesName(parsed.request.verb) && !named)
        return "'" + word + "' needs a program name";
    return std::nullopt;
}

int exitCodeOf(ControlOutcome outcome)
{
    // Outcomes that blame the request give the usage code; refused and failed leave the switch for
    // controlFailed.
    switch (outcome)
    {
    case ControlOutcome::done:
        return exitcodes::success;
    case ControlOutcome::unknown:
    case ControlOutcome::invalid:
        return exitcodes::usage;
    case ControlOutcome::refused:
    case ControlOutcome::failed:
        break;
    }
    return exitcodes::controlFailed;
}

} // namespace

bool isControlCommand(const std::string& word)
{
    return controlVerbOf(word).has_value();
}

int runControlCommand(const std::vector<std::string>& args)
{
    if (args.empty() || !isControlCommand(args.front()))
        return usageLine("unknown command '" + (args.empty() ? std::string() : args.front()) + "'");
    ControlArgs parsed;
    // The check above makes this dereference valid, and readControlArgs() relies on the verb.
    parsed.request.verb = *controlVerbOf(args.front());
    if (const auto problem = readControlArgs(args, parsed))
        return usageLine(*problem);
    // The newline ends a request, so the name "a\nb" would reach the host as a request for "a".
    if (parsed.request.name.find('\n') != std::string::npos)
        return usageLine("a program name is one line");

    // The host's own default: a host is known by its home.
    const std::string home = parsed.home.empty() ? executableFolder() : parsed.home;
    const std::string address = controlAddress(home, parsed.control);
    const ControlExchange got =
        askHost(address, controlRequestLine(parsed.request), std::chrono::seconds(parsed.timeoutSeconds));
    const std::string prefix = std::string("quarn-host ") + args.front() + ": ";
    switch (got.result)
    {
    case ControlExchange::Result::answered:
        // A done reply goes to stdout, the other outcomes to stderr. Text without a known outcome
        // word falls through to the message below.
        if (const auto reply = parseControlReply(got.reply))
        {
            (reply->outcome == ControlOutcome::done ? std::cout : std::cerr) << got.reply << "\n";
            return exitCodeOf(reply->outcome);
        }
        std::cerr << prefix << "the answer is no reply of quarn-host: '" << got.reply << "'\n";
        return exitcodes::controlFailed;
    case ControlExchange::Result::noHost:
        std::cerr << prefix << got.problem << " (is the host running, with this --home?)\n";
        return exitcodes::noHostListening;
    case ControlExchange::Result::notAllowed:
        std::cerr << prefix << got.problem << ": only the host's own user and root may control it\n";
        return exitcodes::controlFailed;
    case ControlExchange::Result::noAnswer:
        // The request may have been carried out although no reply came, hence an exit code of its
        // own.
        std::cerr << prefix << address << ": " << got.problem << "; what the host did is not known\n";
        return exitcodes::noAnswer;
    case ControlExchange::Result::broken:
        break;
    }
    std::cerr << prefix << got.problem << "\n";
    return exitcodes::controlFailed;
}

} // namespace qrn
