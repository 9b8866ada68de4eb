// The settings file beside a program: what each valid file gives, the one
// line an invalid file gets (its line number and reason), the environment
// file it may name, what the status shows and which changes need a new
// launch.
#include "supervisor/ProgramSettings.h"

#include "TempFolder.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sstream>

namespace {

using qrn::ProgramSettings;
using qrn::RestartPolicy;
using Variables = std::vector<std::pair<std::string, std::string>>;
using std::chrono::milliseconds;

/// Every field, so that two settings compare by what they hold, whatever
/// operator== does (it is tested on its own below).
std::string describe(const ProgramSettings& s)
{
    // Plain stream output: booleans come out as 0 or 1, and a floating-point factor with six
    // significant digits. A field added to ProgramSettings has to be added here too, or the tests
    // that compare by this text will not notice when it is read wrongly.
    std::ostringstream out;
    // The brackets keep item boundaries visible: {"a b"} prints as [a b], but {"a", "b"} as
    // [a][b]. Without them two different argument lists could give the same text and a wrong split
    // would pass.
    auto list = [&](const std::vector<std::string>& items) {
        for (const auto& item : items)
            out << "[" << item << "]";
        out << "\n";
    };
    // A limit that is not set prints as "-", so it stays distinct from one set to 0. A core_size
    // of 0 is a real setting, and the two must not compare equal.
    auto optional = [&](const auto& value) {
        if (value)
            out << *value;
        else
            out << "-";
        out << "\n";
    };
    out << "file " << s.file << "\nenabled " << s.enabled << "\nargs ";
    list(s.args);
    out << "working_dir " << s.workingDir << "\nuser " << s.user << "\ngroup " << s.group << "\nenv ";
    // Written in stored order, not sorted, so a reader that reorders the variables shows up as a
    // difference.
    for (const auto& [name, value] : s.env)
        out << "[" << name << "=" << value << "]";
    out << "\nenv_file " << s.envFile << "\nenv_unset ";
    list(s.envUnset);
    out << "open_files ";
    optional(s.limits.openFiles);
    out << "core_size ";
    optional(s.limits.coreSize);
    out << "memory ";
    optional(s.limits.memory);
    // The policy, like the probe kind further down, is printed as the number behind its
    // enumerator. In a failed comparison it has to be looked up in the enum's declaration.
    out << "policy " << static_cast<int>(s.restart) << "\nsuccess_codes";
    for (int code : s.successCodes)
        out << " " << code;
    // Durations are printed as their count in milliseconds. A back-off read from delay 1.5, factor
    // 2, max_delay 60 and reset_after 30.25 comes out as "1500 2 60000 30250". The stop grace and
    // the lease are optional: "-" stands for not set, while an explicit zero prints as 0.
    out << "\nback-off " << s.backOff.first.count() << " " << s.backOff.factor << " " << s.backOff.ceiling.count()
        << " " << s.backOff.resetAfter.count() << "\nstart limit " << s.startLimit.exits << " "
        << s.startLimit.window.count() << "\nstop " << s.stopSignal << " "
        << (s.stopGrace ? std::to_string(s.stopGrace->count()) : "-") << "\ncritical " << s.critical << "\nreport "
        << (s.lease.every ? std::to_string(s.lease.every->count()) : "-") << " " << s.lease.lapses << " "
        << s.lease.expected << "\nprobe " << static_cast<int>(s.probe.kind) << " " << s.probe.path << " "
        << s.probe.period.count() << " " << s.probe.timeout.count() << " " << s.probe.failures << " "
        << s.probe.successes << " " << s.probe.grace.count() << "\nstart ";
    // The list ends its own line, so the names a program starts after cannot run into the timeout
    // that follows.
    list(s.order.after);
    out << "start timeout " << s.order.timeout.count() << " " << s.order.restartWith << "\n";
    return out.str();
}

// Going through Poco::Path gives the path the separators of the system the test runs on, so it
// compares equal to paths the reader builds there. The text is passed in separately from this
// path. The file name matters as well: the start.after rows that name the program itself rely on
// it being "ping".
const std::string settingsPath = Poco::Path("/srv/quarn/microservices/ping.toml").toString();

/// The settings `change` makes of the defaults, as read from settingsPath.
ProgramSettings expected(const std::function<void(ProgramSettings&)>& change)
{
    // Starts from the defaults, so a row states just what its file changes. A key that also
    // altered some other field would fail the comparison.
    ProgramSettings s;
    // Set before the change runs, because the parser records the path it was given even when the
    // text is invalid. The invalid-file test relies on that too.
    s.file = settingsPath;
    change(s);
    return s;
}

// Each row's text is parsed and compared, field by field through describe(), with the defaults
// plus the row's own change. A new key needs a row here, one in the invalid table, and a place in
// describe().
TEST(ProgramSettingsRead, EachValidFileGivesItsSettings)
{
    struct Case
    {
        const char* name;
        std::string text;
        // The whole result, not just the fields the row is about, so side effects on other fields
        // are caught.
        ProgramSettings want;
    };
    // The row gives "env/ping.env", and the expected value is that path placed in the folder of
    // settingsPath, with native separators.
    const std::string envFile = Poco::Path("/srv/quarn/microservices/env/ping.env").toString();
    // expected() runs while this table is being built, so each want is a finished value by the
    // time the loop starts. That is why envFile, which one row captures by reference, has to be
    // declared above the table.
    const Case cases[] = {
        {"empty file", "", expected([](ProgramSettings&) {})},
        {"comments only", "# nothing here\n\n", expected([](ProgramSettings&) {})},
        {"disabled", "enabled = false\n", expected([](ProgramSettings& s) { s.enabled = false; })},
        {"arguments", "args = [\"--port\", \"9000\", \"\"]\n", expected([](ProgramSettings& s) {
             s.args = {"--port", "9000", ""};
         })},
        {"working folder, user and group", "working_dir = \"data\"\nuser = \"svc\"\ngroup = \"adm\"\n",
         expected([](ProgramSettings& s) {
             // Kept as written, not joined to the settings file's folder. This differs from
             // env_file, which is resolved while the file is read.
             s.workingDir = "data";
             s.user = "svc";
             s.group = "adm";
         })},
        {"environment in the file's order", "env = { ZED = \"1\", ALPHA = \"two words\", EMPTY = \"\" }\n",
         expected([](ProgramSettings& s) {
             // ZED comes before ALPHA here because the file has them that way. A parser that hands
             // keys back sorted by name would fail this row.
             s.env = {{"ZED", "1"}, {"ALPHA", "two words"}, {"EMPTY", ""}};
         })},
        {"environment as a table", "[env]\nB = \"b\"\nA = \"a\"\n", expected([](ProgramSettings& s) {
             // The same rule for the table form: B stays ahead of A.
             s.env = {{"B", "b"}, {"A", "a"}};
         })},
        {"environment file beside the settings", "env_file = \"env/ping.env\"\nenv_unset = [\"DEBUG\", \"TZ\"]\n",
         expected([&](ProgramSettings& s) {
             s.envFile = envFile;
             // Names only, in the order of the array; env_unset carries no values.
             s.envUnset = {"DEBUG", "TZ"};
         })},
        {"limits in bytes and units", "[limits]\nopen_files = 4096\ncore_size = 0\nmemory = \"512M\"\n",
         expected([](ProgramSettings& s) {
             s.limits.openFiles = 4096;
             // Zero is a valid core size and counts as set. Memory, in contrast, is refused when
             // it is 0, as the invalid table shows.
             s.limits.coreSize = 0;
             // M is a power of two: 512 * 1,048,576 gives 536,870,912 bytes.
             s.limits.memory = 512ULL << 20;
         })},
        {"every size unit", "limits.core_size = \"3 KiB\"\nlimits.memory = \"2G\"\n", expected([](ProgramSettings& s) {
             // White space between the number and its unit is accepted, and KiB multiplies by
             // 1024: "3 KiB" is 3,072 bytes.
             s.limits.coreSize = 3ULL << 10;
             // 2,147,483,648 bytes. The ULL suffix is needed, since 2 << 30 does not fit a 32-bit
             // int.
             s.limits.memory = 2ULL << 30;
         })},
        {"sizes in MiB and GiB, and plain bytes as text", "limits.core_size = \"7MiB\"\nlimits.memory = \"1GiB\"\n",
         expected([](ProgramSettings& s) {
             // MiB means the same as M: 7 * 1,048,576 is 7,340,032 bytes.
             s.limits.coreSize = 7ULL << 20;
             s.limits.memory = 1ULL << 30;
         })},
        {"restart policy with back-off and a start limit",
         "[restart]\npolicy = \"on-failure\"\nsuccess_codes = [0, 3]\ndelay = 1.5\nfactor = 2\n"
         "max_delay = 60\nreset_after = 30.25\nlimit = 5\nlimit_window = 120\n",
         expected([](ProgramSettings& s) {
             // The policy's text in the file has a hyphen, "on-failure", and the match is against
             // a fixed set of three words; another word is an error, not a fallback to the
             // default.
             s.restart = RestartPolicy::onFailure;
             s.successCodes = {0, 3};
             // The order is first delay, factor, ceiling, reset time. Seconds become whole
             // milliseconds, so 1.5 gives 1500 and 30.25 gives 30250. The factor is written as the
             // integer 2 in the file, which shows that a number need not have a decimal point.
             s.backOff = {milliseconds(1500), 2.0, milliseconds(60000), milliseconds(30250)};
             // Five exits within 120 s. The window is held in milliseconds like the other
             // durations.
             s.startLimit = {5, milliseconds(120000)};
         })},
        {"a start limit without a window gets 60 s", "restart.limit = 3\n", expected([](ProgramSettings& s) {
             // The window is filled in when a limit is given alone: limit = 3 means three exits
             // within 60,000 ms. The status test below expects that same 60 s to be shown.
             s.startLimit = {3, milliseconds(60000)};
         })},
        {"never restarted, no success codes", "restart.policy = \"never\"\nrestart.success_codes = []\n",
         expected([](ProgramSettings& s) {
             s.restart = RestartPolicy::never;
             // An array with no codes is valid and replaces the list; it does not mean "use the
             // default".
             s.successCodes = {};
         })},
        {"stop signal by name and grace", "[stop]\nsignal = \"SIGINT\"\ngrace = 2.5\n",
         expected([](ProgramSettings& s) {
             s.stopSignal = SIGINT;
             s.stopGrace = milliseconds(2500);
         })},
        {"stop signal without SIG, any case", "stop.signal = \"term\"\nstop.grace = 0\n",
         expected([](ProgramSettings& s) {
             // The name is matched without regard to case, and the SIG prefix may be left out, so
             // "term", "TERM" and "SIGTERM" stand for one signal.
             s.stopSignal = SIGTERM;
             // A grace of 0 counts as set. If it were taken for not set, describe() would print
             // "-" here in place of 0.
             s.stopGrace = milliseconds(0);
         })},
        {"stop signal by number", "stop.signal = 15\n", expected([](ProgramSettings& s) { s.stopSignal = 15; })},
        // The Linux numbers on every system: the file reads the same.
        {"stop signal Windows has no name for", "stop.signal = \"SIGKILL\"\n",
         expected([](ProgramSettings& s) { s.stopSignal = 9; })},
        {"critical", "critical = true\n", expected([](ProgramSettings& s) { s.critical = true; })},
        {"a lease and its lapses", "[report]\nlease = 2.5\nlapses = 0\n", expected([](ProgramSettings& s) {
             // Fractions of a second are kept: 2.5 s is 2500 ms.
             s.lease.every = milliseconds(2500);
             // Zero lapses is allowed, where the probe's failures and successes must be at least
             // 1.
             s.lease.lapses = 0;
         })},
        {"no lease at all", "report.lease = 0\n",
         expected([](ProgramSettings& s) { s.lease.every = milliseconds(0); })},
        {"a program that never reports", "report.expected = false\n",
         expected([](ProgramSettings& s) { s.lease.expected = false; })},
        {"an http probe in full",
         "[probe]\nkind = \"http\"\npath = \"/health?full=1\"\nperiod = 0.5\ntimeout = 0.25\nfailures = 2\n"
         "successes = 3\ngrace = 0\n",
         expected([](ProgramSettings& s) {
             // The values are positional: kind, path, period, timeout, failures, successes, grace.
             // Period and timeout have the same type, as do the two counts, so swapping neighbours
             // would still compile. Traced from the text, 0.5 s is 500 ms and 0.25 s is 250 ms.
             // The query part of the path is kept.
             s.probe = {qrn::HealthProbe::Kind::http,
                        "/health?full=1",
                        milliseconds(500),
                        milliseconds(250),
                        2,
                        3,
                        milliseconds(0)};
         })},
        {"a tcp probe with its defaults", "probe.kind = \"tcp\"\n",
         expected([](ProgramSettings& s) { s.probe.kind = qrn::HealthProbe::Kind::tcp; })},
        {"an empty probe table is no probe", "[probe]\n", expected([](ProgramSettings&) {})},
        {"a start order", "[start]\nafter = [\"bridge\", \"db/main\"]\ntimeout = 0\nrestart_with = true\n",
         expected([](ProgramSettings& s) {
             // Names are stored as written, in order, including one with a folder in it. Parsing
             // does not look for the programs they name, so an unknown name is no error at this
             // stage.
             s.order.after = {"bridge", "db/main"};
             // A timeout of 0 is accepted, and only a negative one is refused.
             s.order.timeout = milliseconds(0);
             s.order.restartWith = true;
         })},
        {"a name like its own but longer", "start.after = [\"xping\", \"ping2\"]\n", expected([](ProgramSettings& s) {
             // The program is "ping", and neither name may be mistaken for it. A check by ending
             // alone would refuse "xping", and one by beginning alone would refuse "ping2".
             // "microservices/ping" does count as the program itself, as the invalid table shows.
             s.order.after = {"xping", "ping2"};
         })},
        {"Windows line ends", "enabled = false\r\nargs = [\"x\"]\r\n", expected([](ProgramSettings& s) {
             // The carriage return must not become part of a value or make the line a syntax
             // error.
             s.enabled = false;
             s.args = {"x"};
         })},
    };
    // The checks in the loop are EXPECT, not ASSERT, so one wrong row does not hide the rows after
    // it. The row's name in each message tells them apart.
    for (const Case& c : cases)
    {
        const qrn::SettingsRead read = qrn::parseProgramSettings(c.text, settingsPath);
        EXPECT_EQ(read.error, "") << c.name;
        // Comparing the texts rather than the objects keeps this test independent of operator==,
        // and gtest then prints the lines that differ.
        EXPECT_EQ(describe(read.settings), describe(c.want)) << c.name;
    }
}

// Each row holds an invalid file, the line its error must point at and a part of the reason. The
// result has to be a single "path:line: reason" line, and the settings that come with it must
// still be the defaults.
TEST(ProgramSettingsRead, EachInvalidFileGetsOneLineWithItsLineAndReason)
{
    struct Case
    {
        const char* name;
        std::string text;
        int line;
        // Looked for anywhere in the message, so a row pins only the words that matter and the
        // rest may be reworded.
        const char* reason;
    };
    const Case cases[] = {
        {"syntax error", "args = [\"a\"]\nenabled = \n", 2, ""},
        {"unclosed string", "\n\nuser = \"svc\n", 3, ""},
        {"unknown key", "enabled = true\nargz = [\"a\"]\n", 2, "unknown key 'argz'"},
        {"unknown key in a table", "[restart]\npolicy = \"never\"\nlimt = 3\n", 3, "unknown key 'restart.limt'"},
        {"unknown table", "[limit]\nmemory = 1\n", 1, "unknown key 'limit'"},
        // The first in the file's order, not in the order of the names.
        {"the first of two mistakes", "zzz = 1\naaa = 2\n", 1, "unknown key 'zzz'"},
        {"the first of two, across tables", "user = 3\n[limits]\nmemory = -1\n", 1, "'user' must be a string"},
        {"enabled not a boolean", "enabled = \"no\"\n", 1, "'enabled' must be true or false, not a string"},
        {"args not an array", "args = \"--port 9000\"\n", 1, "'args' must be an array of strings, not a string"},
        {"args with a number", "args = [\n  \"--port\",\n  9000,\n]\n", 3,
         "'args[1]' must be a string, not an integer"},
        {"empty user", "user = \"\"\n", 1, "'user' must not be empty"},
        {"empty working folder", "working_dir = \"\"\n", 1, "'working_dir' must not be empty"},
        {"NUL in an argument", "args = [\"a\\u0000b\"]\n", 1, "NUL"},
        {"env not a table", "env = [\"A=1\"]\n", 1, "'env' must be a table"},
        {"env value not a string", "[env]\nPORT = 9000\n", 2, "'env.PORT' must be a string, not an integer"},
        {"env name with '='", "env = { \"A=B\" = \"1\" }\n", 1, "variable name 'A=B' holds '='"},
        {"empty env name", "[env]\n\"\" = \"1\"\n", 2, "variable name '' is empty"},
        {"env name with a space", "env = { \"MY VAR\" = \"1\" }\n", 1, "holds white space"},
        {"env sets the supervisor's mark", "[env]\nQUARN_SUPERVISOR = \"1\"\n", 2, "supervisor's own"},
        {"env sets a part of the mark", "env.QUARN_SUPERVISOR_LAUNCH = \"7\"\n", 1, "supervisor's own"},
        {"env_unset takes the mark away", "env_unset = [\"LANG\", \"QUARN_SUPERVISOR_HOME\"]\n", 1, "supervisor's own"},
        {"env_unset with '='", "env_unset = [\n\"A=1\"]\n", 2, "holds '='"},
        {"empty env_file", "env_file = \"\"\n", 1, "'env_file' must not be empty"},
        {"limits not a table", "limits = 5\n", 1, "'limits' must be a table, not an integer"},
        {"negative memory", "[limits]\nmemory = -1\n", 2, "'limits.memory' must not be negative"},
        {"no memory", "[limits]\nmemory = 0\n", 2, "'limits.memory' must be more than 0"},
        {"zero open files", "limits.open_files = 0\n", 1, "'limits.open_files' must be at least 1"},
        {"open files as a size", "limits.open_files = \"4K\"\n", 1, "must be an integer, not a string"},
        {"unknown size unit", "limits.core_size = \"12T\"\n", 1, "must be a size"},
        {"size without digits", "limits.core_size = \"M\"\n", 1, "must be a size"},
        {"size that overflows", "limits.memory = \"99999999999999999999G\"\n", 1, "too large"},
        {"size as a float", "limits.memory = 1.5\n", 1, "must be a size"},
        {"unknown policy", "[restart]\npolicy = \"sometimes\"\n", 2,
         "must be \"always\", \"on-failure\" or \"never\", not 'sometimes'"},
        {"exit code out of range", "restart.success_codes = [0, 256]\n", 1,
         "'restart.success_codes[1]' must be from 0 to 255"},
        {"exit code not a number", "restart.success_codes = [\"0\"]\n", 1, "must be an integer"},
        {"negative delay", "restart.delay = -1\n", 1, "'restart.delay' must not be negative"},
        {"delay not a number", "restart.delay = \"1s\"\n", 1, "'restart.delay' must be a number, not a string"},
        {"infinite grace", "stop.grace = inf\n", 1, "'stop.grace' must be a finite number"},
        {"delay beyond a year", "restart.delay = 1e12\n", 1, "must be from 0 to 31536000"},
        {"factor below 1", "[restart]\n\nfactor = 0.5\n", 3, "'restart.factor' must be from 1"},
        {"ceiling below the first delay", "[restart]\ndelay = 10\nmax_delay = 5\n", 3,
         "'restart.max_delay' must not be less than 'restart.delay'"},
        {"negative start limit", "restart.limit = -2\n", 1, "must not be negative"},
        {"start limit in no time", "[restart]\nlimit = 3\nlimit_window = 0\n", 3, "must be more than 0"},
        {"unknown signal name", "[stop]\nsignal = \"SIGFOO\"\n", 2, "names no signal: 'SIGFOO'"},
        {"signal number out of range", "stop.signal = 999\n", 1, "names no signal: '999'"},
        {"negative signal", "stop.signal = -9\n", 1, "names no signal: '-9'"},
        {"signal of another type", "stop.signal = true\n", 1, "must be a signal's name or number, not a boolean"},
        {"stop not a table", "stop = \"now\"\n", 1, "'stop' must be a table"},
        {"critical not a boolean", "critical = 1\n", 1, "'critical' must be true or false, not an integer"},
        {"report not a table", "report = 30\n", 1, "'report' must be a table, not an integer"},
        {"unknown key in report", "[report]\nleas = 3\n", 2, "unknown key 'report.leas'"},
        {"negative lease", "report.lease = -1\n", 1, "'report.lease' must not be negative"},
        {"lease as text", "report.lease = \"30s\"\n", 1, "'report.lease' must be a number, not a string"},
        {"negative lapses", "report.lapses = -1\n", 1, "'report.lapses' must not be negative"},
        {"lapses beyond counting", "report.lapses = 9999999999\n", 1, "'report.lapses' is too large"},
        {"lapses not whole", "report.lapses = 1.5\n", 1, "'report.lapses' must be an integer, not a float"},
        {"expected not a boolean", "report.expected = \"no\"\n", 1, "must be true or false"},
        {"a lease for a program that never reports", "[report]\nexpected = false\nlease = 5\n", 3,
         "'report.lease' cannot be more than 0 where 'report.expected' is false"},
        {"probe without a kind", "\n[probe]\nperiod = 5\n", 2, "'probe' needs 'kind'"},
        {"unknown probe kind", "[probe]\nkind = \"udp\"\n", 2, "must be \"http\" or \"tcp\", not 'udp'"},
        {"probe kind not a string", "probe.kind = 1\n", 1, "'probe.kind' must be a string"},
        {"probe path without '/'", "[probe]\nkind = \"http\"\npath = \"health\"\n", 3, "must start with '/'"},
        {"probe path with a space", "[probe]\nkind = \"http\"\npath = \"/a b\"\n", 3, "no white space"},
        {"probe path for tcp", "[probe]\nkind = \"tcp\"\npath = \"/x\"\n", 3, "'probe.path' is for kind \"http\" only"},
        {"probe period of 0", "[probe]\nkind = \"tcp\"\nperiod = 0\n", 3, "'probe.period' must be more than 0"},
        {"probe timeout of 0", "[probe]\nkind = \"tcp\"\ntimeout = 0.0\n", 3, "'probe.timeout' must be more than 0"},
        {"negative probe grace", "[probe]\nkind = \"tcp\"\ngrace = -5\n", 3, "'probe.grace' must not be negative"},
        {"no failures", "[probe]\nkind = \"tcp\"\nfailures = 0\n", 3, "'probe.failures' must be at least 1"},
        {"no successes", "[probe]\nkind = \"tcp\"\nsuccesses = 0\n", 3, "'probe.successes' must be at least 1"},
        {"unknown key in probe", "[probe]\nkind = \"tcp\"\nport = 80\n", 3, "unknown key 'probe.port'"},
        {"after not an array", "start.after = \"db\"\n", 1, "'start.after' must be an array of strings"},
        {"after with a number", "start.after = [\"db\", 2]\n", 1, "'start.after[1]' must be a string"},
        {"after with an empty name", "[start]\nafter = [\"db\", \"\"]\n", 2, "'start.after[1]' must not be empty"},
        {"after names the program itself", "[start]\nafter = [\"db\", \"ping\"]\n", 2,
         "'start.after[1]' names the program itself"},
        {"after names it by its path", "start.after = [\"microservices/ping\"]\n", 1, "names the program itself"},
        {"after names a program twice", "start.after = [\"db\", \"bus\", \"db\"]\n", 1,
         "'start.after[2]' names 'db' a second time"},
        {"negative start timeout", "[start]\nafter = [\"db\"]\ntimeout = -1\n", 3,
         "'start.timeout' must not be negative"},
        {"restart_with not a boolean", "start.restart_with = 1\n", 1, "'start.restart_with' must be true or false"},
        {"unknown key in start", "[start]\nbefore = [\"db\"]\n", 2, "unknown key 'start.before'"},
    };
    for (const Case& c : cases)
    {
        const qrn::SettingsRead read = qrn::parseProgramSettings(c.text, settingsPath);
        const std::string start = settingsPath + ":" + std::to_string(c.line) + ": ";
        // Compares only the beginning. An error shorter than the prefix gives a mismatch here and
        // does not throw, so the loop goes on.
        EXPECT_EQ(read.error.compare(0, start.size(), start), 0) << c.name << ": " << read.error;
        EXPECT_NE(read.error.find(c.reason), std::string::npos) << c.name << ": " << read.error;
        // The supervisor logs this text after "not launched: ", so a line break quoted from the
        // file or the parser would split that log entry.
        EXPECT_EQ(read.error.find('\n'), std::string::npos) << c.name << ": one line: " << read.error;
        // Nothing of an invalid file is used.
        EXPECT_EQ(describe(read.settings), describe(expected([](ProgramSettings&) {}))) << c.name;
    }
}

// Error lines repeat text from the file, which can be of great length, and end up in the log and
// the status. The quoted part therefore has to be shortened.
TEST(ProgramSettingsRead, AnErrorLineQuotesTheFileBounded)
{
    const std::string longKey(5000, 'k');
    // The key is valid TOML but unknown, so the error comes from the check of the keys, which
    // quotes the name.
    const qrn::SettingsRead read = qrn::parseProgramSettings(longKey + " = 1\n", settingsPath);
    EXPECT_NE(read.error.find("unknown key 'kkkk"), std::string::npos) << read.error;
    // Uncut, the line would be longer than the 5000 characters of the key. The bound of 300 leaves
    // room for the path, 34 characters here, the line number, the reason and a shortened key.
    EXPECT_LT(read.error.size(), 300u) << read.error;
    // The mark tells the reader that the key in the message is not the whole key in the file.
    EXPECT_NE(read.error.find("(cut)"), std::string::npos) << read.error;
}

// Goes through the file system, where the tests above pass text directly. The steps share one
// folder and depend on their order: ping is first read without a settings file, then with one,
// then with that file rewritten.
TEST(ProgramSettingsRead, TheFileBesideTheProgram)
{
    qrn::test::TempFolder folder;
    const std::string program = folder.write("microservices/ping", "", true);
    // The path is worked out from the program's path alone; no settings file has been written at
    // this point.
    EXPECT_EQ(qrn::settingsFileOf(program), program + ".toml");

    // No file: the defaults, no error, no file named.
    qrn::SettingsRead read = qrn::readProgramSettings(program);
    EXPECT_EQ(read.error, "");
    // Compared with a plain default object, not with expected(): without a settings file the file
    // field stays unset, and the status uses that to show no settings file.
    EXPECT_EQ(describe(read.settings), describe(ProgramSettings{}));

    // A relative env_file is taken from the settings file's folder.
    folder.write("microservices/ping.toml", "args = [\"-v\"]\nenv_file = \"ping.env\"\n");
    read = qrn::readProgramSettings(program);
    EXPECT_EQ(read.error, "");
    EXPECT_EQ(read.settings.file, program + ".toml");
    EXPECT_EQ(read.settings.args, std::vector<std::string>{"-v"});
    // Resolved against the folder of ping.toml, not the current folder of the process, so the
    // result does not depend on where the supervisor was started.
    EXPECT_EQ(read.settings.envFile, folder.child("microservices/ping.env"));

    // An absolute one is kept as it is.
    const std::string elsewhere = folder.child("elsewhere.env");
    // Single quotes make this a TOML literal string. In double quotes the backslashes of a Windows
    // path would be read as escapes.
    folder.write("microservices/ping.toml", "env_file = '" + elsewhere + "'\n");
    read = qrn::readProgramSettings(program);
    EXPECT_EQ(read.error, "");
    EXPECT_EQ(read.settings.envFile, elsewhere);

    // A settings file that is a folder cannot be read: the line says so.
    const std::string other = folder.write("microservices/other", "", true);
    // Creating the inner folder makes other.toml a folder too, as its parent.
    folder.mkdir("microservices/other.toml/x");
    read = qrn::readProgramSettings(other);
    // No line number, since the trouble is with the file as a whole and not with something in its
    // text.
    EXPECT_EQ(read.error, other + ".toml: not a regular file");
    // The path is given although nothing could be read, unlike the case with no file, so a status
    // can still name the file to look at.
    EXPECT_EQ(read.settings.file, other + ".toml");

    // Past the limit: refused, not read whole.
    const std::string big = folder.write("microservices/big", "", true);
    // A single comment line, valid TOML, so that its size is the only reason to refuse it. With "#
    // " and the line end it is three bytes past the limit.
    folder.write("microservices/big.toml", "# " + std::string(qrn::settingsFileLimit, 'x') + "\n");
    read = qrn::readProgramSettings(big);
    EXPECT_NE(read.error.find(big + ".toml: larger than 1024 KiB"), std::string::npos) << read.error;
    // The parser checks the limit on its own as well, for text that did not come through the file
    // reader. Blank lines alone would otherwise be a valid file.
    EXPECT_NE(
        qrn::parseProgramSettings(std::string(qrn::settingsFileLimit + 1, '\n'), "x.toml").error.find("larger than"),
        std::string::npos);
}

// One table holds both outcomes. Rows with badLine 0 must return exactly their variables; the
// others must throw a Poco exception whose message begins with the path and that line.
TEST(ProgramSettingsEnvironmentFile, EachFileGivesItsVariablesOrItsBadLine)
{
    struct Case
    {
        const char* name;
        // Two rows need care with C++ literals. The one with a NUL gives its length, 6, because a
        // string built from the bare literal would end at "A=x" and be valid. The byte order mark
        // is a literal of its own because a hex escape takes in as many hex digits as follow, and
        // the A of "A=1" is one.
        std::string text;
        // A list of pairs and not a map, since order and repeated names count: "A=1" and "A=2"
        // give two entries, in the file's order.
        Variables want;
        int badLine; ///< 0: valid
        const char* reason;
    };
    const Case cases[] = {
        {"empty", "", {}, 0, ""},
        {"plain lines", "A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}, 0, ""},
        {"comments and blank lines", "# a comment\n\n   \n  # indented\nA=1\n", {{"A", "1"}}, 0, ""},
        {"export and white space", "export A=1\n  B = 2  \nexport\tC=3\n", {{"A", "1"}, {"B", "2"}, {"C", "3"}}, 0, ""},
        {"quoted values",
         "A=\"x y \"\nB='a \"b\" $c'\nC=\"q\\\"uote \\\\ \\$HOME\"\n",
         {{"A", "x y "}, {"B", "a \"b\" $c"}, {"C", "q\"uote \\ $HOME"}},
         0,
         ""},
        {"escapes only in double quotes", "A=\"1\\n2\"\nB='1\\n2'\n", {{"A", "1\n2"}, {"B", "1\\n2"}}, 0, ""},
        {"comment after a quoted value", "A=\"v\" # why\n", {{"A", "v"}}, 0, ""},
        {"a '#' in an unquoted value is kept", "URL=http://h/#top\n", {{"URL", "http://h/#top"}}, 0, ""},
        {"empty values", "A=\nB=\"\"\n", {{"A", ""}, {"B", ""}}, 0, ""},
        {"a later line for the same name", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}, 0, ""},
        {"Windows line ends and a byte order mark",
         "\xEF\xBB\xBF"
         "A=1\r\nB=2\r\n",
         {{"A", "1"}, {"B", "2"}},
         0,
         ""},
        {"no last line end", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}, 0, ""},
        {"no '='", "A=1\nJUSTTEXT\n", {}, 2, "not NAME=value: 'JUSTTEXT'"},
        {"empty name", "\n\n=1\n", {}, 3, "variable name '' is empty"},
        {"space in the name", "MY VAR=1\n", {}, 1, "holds white space"},
        {"the supervisor's mark", "A=1\nQUARN_SUPERVISOR_START=5\n", {}, 2, "supervisor's own"},
        {"unclosed quote", "A=\"open\n", {}, 1, "no closing quote"},
        {"text after the quote", "A='v' extra\n", {}, 1, "text after the closing quote"},
        {"NUL in a value", std::string("A=x\0y\n", 6), {}, 1, "NUL"},
    };
    qrn::test::TempFolder folder;
    for (const Case& c : cases)
    {
        // Each row writes over the same ping.env, so the path in the expected messages differs
        // between rows only in the line number.
        const std::string path = folder.write("ping.env", c.text);
        if (c.badLine == 0)
        {
            // Caught here so that an unexpected exception is reported under the row's name. Left
            // to gtest, it would end the test and skip the remaining rows.
            try
            {
                EXPECT_EQ(qrn::readEnvironmentFile(path), c.want) << c.name;
            }
            catch (const Poco::Exception& e)
            {
                ADD_FAILURE() << c.name << ": " << e.message();
            }
            // Leaves out the part below, which expects the read to fail.
            continue;
        }
        try
        {
            // The result is dropped on purpose: what counts is that the call does not return. If
            // it does, the next line records the failure and the loop goes on.
            qrn::readEnvironmentFile(path);
            ADD_FAILURE() << c.name << ": read without an error";
        }
        catch (const Poco::Exception& e)
        {
            // The prefix can be compared because message() is the bare text; displayText() would
            // put the exception's name in front.
            const std::string start = path + ":" + std::to_string(c.badLine) + ": ";
            EXPECT_EQ(e.message().compare(0, start.size(), start), 0) << c.name << ": " << e.message();
            EXPECT_NE(e.message().find(c.reason), std::string::npos) << c.name << ": " << e.message();
        }
    }
}

// Covers trouble with the file as a whole. The messages start with the path and carry no line
// number, unlike those for a bad line.
TEST(ProgramSettingsEnvironmentFile, AMissingOrHugeFileIsAnError)
{
    qrn::test::TempFolder folder;
    // child() only names the path here; nothing is written to it, so the read finds no file.
    const std::string missing = folder.child("none.env");
    // One valid assignment, so only the size can be the reason: "A=" and the line end bring it to
    // three bytes past the limit.
    const std::string huge = folder.write("huge.env", "A=" + std::string(qrn::settingsFileLimit, 'x') + "\n");
    // Each pair is a path and how its message must begin. For the missing file only the path is
    // fixed, leaving the wording of the reason open.
    const std::pair<std::string, std::string> cases[] = {
        {missing, missing + ": "},
        {huge, huge + ": larger than 1024 KiB"},
    };
    for (const auto& [path, start] : cases)
    {
        try
        {
            qrn::readEnvironmentFile(path);
            ADD_FAILURE() << path << ": read without an error";
        }
        catch (const Poco::Exception& e)
        {
            EXPECT_EQ(e.message().compare(0, start.size(), start), 0) << e.message();
        }
    }
}

// The status is a list of dotted keys with their values as text, in a fixed order. It leaves out
// what equals the default, and it must not reveal values of environment variables, which may be
// secrets.
TEST(ProgramSettingsStatus, ShowsWhatDiffersFromTheDefaultsAndNoEnvironmentValue)
{
    const qrn::SettingsRead read = qrn::parseProgramSettings("enabled = false\n"
                                                             "critical = true\n"
                                                             "args = [\"--name\", \"a \\\"b\\\"\"]\n"
                                                             "working_dir = \"data\"\n"
                                                             "user = \"svc\"\n"
                                                             "env = { LANG = \"C.UTF-8\", TOKEN = \"s3cret-value\" }\n"
                                                             "env_unset = [\"DEBUG\"]\n"
                                                             "[limits]\n"
                                                             "open_files = 1024\n"
                                                             "core_size = 1000\n"
                                                             "memory = \"1536M\"\n"
                                                             "[restart]\n"
                                                             "policy = \"on-failure\"\n"
                                                             "success_codes = [0, 2]\n"
                                                             "delay = 0.5\n"
                                                             "factor = 1.5\n"
                                                             "max_delay = 30\n"
                                                             "limit = 4\n"
                                                             "[stop]\n"
                                                             "signal = \"INT\"\n"
                                                             "grace = 12\n"
                                                             "[report]\n"
                                                             "lease = 30\n"
                                                             "lapses = 5\n"
                                                             "[probe]\n"
                                                             "kind = \"http\"\n"
                                                             "path = \"/health\"\n"
                                                             "failures = 2\n"
                                                             "grace = 1.5\n"
                                                             "[start]\n"
                                                             "after = [\"db\", \"bus\"]\n"
                                                             "timeout = 10\n"
                                                             "restart_with = true\n",
                                                             settingsPath);
    // ASSERT, because a parse error would leave the defaults in read.settings and the comparison
    // below would fail for a misleading reason.
    ASSERT_EQ(read.error, "");
    // The values are not always the file's own text. "INT" is shown as SIGINT, env as its names
    // only, and restart.limit_window appears as 60 although the file gives no window, because the
    // limit brought it in. The memory of 1536M stays in M since it is one and a half GiB, and the
    // core size of 1000 stays in bytes since it is no multiple of 1024. The order of the rows is
    // checked as well.
    const Variables want = {
        {"enabled", "false"},
        {"args", "[\"--name\", \"a \\\"b\\\"\"]"},
        {"working_dir", "data"},
        {"user", "svc"},
        {"env", "LANG, TOKEN"},
        {"env_unset", "[\"DEBUG\"]"},
        {"limits.open_files", "1024"},
        {"limits.core_size", "1000"},
        {"limits.memory", "1536M"},
        {"restart.policy", "on-failure"},
        {"restart.success_codes", "[0, 2]"},
        {"restart.delay", "0.5"},
        {"restart.factor", "1.5"},
        {"restart.max_delay", "30"},
        {"restart.limit", "4"},
        {"restart.limit_window", "60"},
        {"stop.signal", "SIGINT"},
        {"stop.grace", "12"},
        {"critical", "true"},
        {"report.lease", "30"},
        {"report.lapses", "5"},
        {"probe.kind", "http"},
        {"probe.path", "/health"},
        {"probe.failures", "2"},
        {"probe.grace", "1.5"},
        {"start.after", "[\"db\", \"bus\"]"},
        {"start.timeout", "10"},
        {"start.restart_with", "true"},
    };
    const Variables shown = qrn::settingsForStatus(read.settings);
    EXPECT_EQ(shown, want);
    // Says separately what the comparison above implies, so the rule on environment values still
    // holds if someone later edits the expected list to match a new output.
    for (const auto& [key, value] : shown)
    {
        EXPECT_EQ(value.find("s3cret"), std::string::npos) << key << " shows an environment value";
        EXPECT_EQ(value.find("UTF-8"), std::string::npos) << key << " shows an environment value";
    }
    EXPECT_EQ(qrn::settingsForStatus(ProgramSettings{}), Variables{}) << "the defaults show nothing";
    // With no start limit in the file no limit_window is shown either, so the 60 s in the list
    // above belong to the limit.
    EXPECT_EQ(qrn::settingsForStatus(qrn::parseProgramSettings("restart.policy = \"never\"\n", "x").settings),
              (Variables{{"restart.policy", "never"}}));
    // Zero is shown for the lease because it was set explicitly. With a tcp probe just the kind
    // appears: the periods and counts are still at their defaults.
    const Variables quiet = {{"report.lease", "0"}, {"report.expected", "false"}, {"probe.kind", "tcp"}};
    EXPECT_EQ(qrn::settingsForStatus(
                  qrn::parseProgramSettings("report = { lease = 0, expected = false }\nprobe.kind = \"tcp\"\n", "x")
                      .settings),
              quiet)
        << "a lease of 0 differs from the host's default; a tcp probe shows no path";
}

// sameLaunch() tells whether a running program can keep running under changed settings. What goes
// into the process when it is launched, such as arguments, user, environment and limits, needs a
// new launch. What only the supervisor reads while watching or stopping it does not.
TEST(ProgramSettingsSameLaunch, OnlyWhatTheWatchAndTheStopReadKeepsTheLaunch)
{
    struct Case
    {
        const char* name;
        // Works on a copy of the base below and must really alter it. A change that sets the value
        // already there would fail the check that the two differ.
        std::function<void(ProgramSettings&)> change;
        // Decides which of the two groups a field is in. A new field of ProgramSettings needs a
        // row here, so that the choice is made on purpose.
        bool sameLaunch;
    };
    const Case cases[] = {
        {"disabled", [](ProgramSettings& s) { s.enabled = false; }, false},
        {"arguments", [](ProgramSettings& s) { s.args = {"-v"}; }, false},
        {"working folder", [](ProgramSettings& s) { s.workingDir = "data"; }, false},
        {"user", [](ProgramSettings& s) { s.user = "svc"; }, false},
        {"group", [](ProgramSettings& s) { s.group = "svc"; }, false},
        {"environment value", [](ProgramSettings& s) { s.env[0].second = "other"; }, false},
        {"environment order", [](ProgramSettings& s) { std::swap(s.env[0], s.env[1]); }, false},
        {"environment file", [](ProgramSettings& s) { s.envFile = "/etc/other.env"; }, false},
        {"unset", [](ProgramSettings& s) { s.envUnset = {"TZ"}; }, false},
        {"open files", [](ProgramSettings& s) { s.limits.openFiles = 10; }, false},
        {"core size", [](ProgramSettings& s) { s.limits.coreSize.reset(); }, false},
        {"memory", [](ProgramSettings& s) { s.limits.memory = 1; }, false},
        {"policy", [](ProgramSettings& s) { s.restart = RestartPolicy::never; }, true},
        {"success codes",
         [](ProgramSettings& s) {
             s.successCodes = {0, 1};
         },
         true},
        {"first delay", [](ProgramSettings& s) { s.backOff.first = milliseconds(5); }, true},
        {"factor", [](ProgramSettings& s) { s.backOff.factor = 3; }, true},
        {"ceiling", [](ProgramSettings& s) { s.backOff.ceiling = milliseconds(5); }, true},
        {"reset", [](ProgramSettings& s) { s.backOff.resetAfter = milliseconds(5); }, true},
        {"start limit", [](ProgramSettings& s) { s.startLimit.exits = 9; }, true},
        {"start limit window", [](ProgramSettings& s) { s.startLimit.window = milliseconds(9); }, true},
        {"stop signal", [](ProgramSettings& s) { s.stopSignal = SIGINT; }, true},
        {"stop grace", [](ProgramSettings& s) { s.stopGrace.reset(); }, true},
        {"critical", [](ProgramSettings& s) { s.critical = true; }, true},
        {"lease", [](ProgramSettings& s) { s.lease.every = milliseconds(5000); }, true},
        {"lapses", [](ProgramSettings& s) { s.lease.lapses = 1; }, true},
        {"not expected to report", [](ProgramSettings& s) { s.lease.expected = false; }, true},
        {"probe kind", [](ProgramSettings& s) { s.probe.kind = qrn::HealthProbe::Kind::tcp; }, true},
        {"probe path", [](ProgramSettings& s) { s.probe.path = "/h"; }, true},
        {"probe period", [](ProgramSettings& s) { s.probe.period = milliseconds(1); }, true},
        {"probe timeout", [](ProgramSettings& s) { s.probe.timeout = milliseconds(1); }, true},
        {"probe failures", [](ProgramSettings& s) { s.probe.failures = 9; }, true},
        {"probe successes", [](ProgramSettings& s) { s.probe.successes = 9; }, true},
        {"probe grace", [](ProgramSettings& s) { s.probe.grace = milliseconds(1); }, true},
        {"start after", [](ProgramSettings& s) { s.order.after = {"db"}; }, true},
        {"start timeout", [](ProgramSettings& s) { s.order.timeout = milliseconds(1); }, true},
        {"restart with", [](ProgramSettings& s) { s.order.restartWith = true; }, true},
    };
    // Not the plain defaults: several rows take a value away or alter an entry, so the base must
    // have something there.
    ProgramSettings base;
    base.args = {"--port", "1"};
    // Two entries, since one row swaps them. It changes no value, only the order, and that alone
    // is expected to need a new launch.
    base.env = {{"A", "1"}, {"B", "2"}};
    // Set, so that the row which resets it makes a difference. It also checks that a limit of 0
    // and no limit are told apart.
    base.limits.coreSize = 0;
    // Set for the same reason as the core size: the "stop grace" row clears it.
    base.stopGrace = milliseconds(1000);
    // The base must match itself before the rows mean anything. A comparison that returned false
    // throughout would otherwise satisfy the checks for inequality in the loop.
    ASSERT_TRUE(base == base);
    ASSERT_TRUE(base.sameLaunch(base));
    for (const Case& c : cases)
    {
        // A fresh copy per row, so changes do not add up and each result belongs to one field.
        ProgramSettings changed = base;
        c.change(changed);
        // Asked in both directions, here and on the next line, because the answer must not depend
        // on which settings are the old ones. A comparison that looked at one side only, say
        // whether its core size is set, would fail one of the two.
        EXPECT_EQ(changed.sameLaunch(base), c.sameLaunch) << c.name;
        EXPECT_EQ(base.sameLaunch(changed), c.sameLaunch) << c.name;
        // Equality covers the fields that keep the launch too. If operator== left one out, say the
        // stop signal, a caller comparing old and new settings would take that edit for no change.
        EXPECT_FALSE(changed == base) << c.name;
        // Checked apart from ==, so that the two operators cannot drift into disagreeing.
        EXPECT_TRUE(changed != base) << c.name;
    }
}

} // namespace
