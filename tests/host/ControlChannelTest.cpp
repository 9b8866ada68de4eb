// The control channel's two ends without a host behind them: the host's end
// made where it should be and only for its user, a stale one replaced, a
// live one left to its host, peers that send nothing or junk answered while
// the channel goes on; the client's end telling no host from no answer.
#include "ControlChannel.h"

#include "LogCapture.h"
#include "TempFolder.h"

#include <quarn/Logging.h>

#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace qrn {
namespace {

using std::chrono::seconds;

// Looked up at each call under the name that logName() gives, and passed by reference to each
// channel made here. The fixture's LogCapture is where a test reads back what a channel wrote to
// it.
Poco::Logger& logger()
{
    return Poco::Logger::get(logName());
}

// Answers each request with its own words, counting them.
struct EchoHost
{
    // Atomic because the handler runs while the test's own thread waits in ask(), so the count is
    // raised on one thread and read on another.
    std::atomic<int> requests{0};
    ControlHandler handler()
    {
        // The lambda keeps a pointer to its EchoHost, which must therefore outlive the channel
        // that serves it. In the fixture it does: the host is a member, while the channels are
        // locals of a test body and go first. A request without a name is answered with empty
        // quotes, as in "reload of ''".
        return [this](const ControlRequest& request) {
            ++requests;
            return ControlReply{ControlOutcome::done,
                                std::string(controlVerbWord(request.verb)) + " of '" + request.name + "'"};
        };
    }
};

// The default of 30 s is well past the 5 s the channel gives a peer to finish its line, so a test
// that waits for that cut-off gets the channel's reply and not a client that gave up first.
ControlExchange ask(const std::string& address, const std::string& line, seconds deadline = seconds(30))
{
    return askHost(address, line, deadline);
}

// GoogleTest builds a new fixture for each test, so every test has its own folder and log and a
// request count that starts at zero.
class ControlChannelTest : public ::testing::Test
{
protected:
    test::TempFolder home;
    test::LogCapture log;
    EchoHost echo;
};

TEST_F(ControlChannelTest, AnswersEachRequestAndGoesWithItsHost)
{
    const std::string address = controlAddress(home.path(), "");
    {
        // The inner scope ends the channel before the last checks: once its destructor has run,
        // the address must have no host and, on POSIX, no file either.
        ControlChannel channel(address, logger());
        channel.serve(echo.handler());
        EXPECT_EQ(address, channel.address());
        const ControlExchange got = ask(address, "stop ping\n");
        ASSERT_EQ(ControlExchange::Result::answered, got.result) << got.problem;
        EXPECT_EQ("done stop of 'ping'", got.reply);
        const ControlExchange reload = ask(address, "reload\n");
        EXPECT_EQ("done reload of ''", reload.reply) << reload.problem;
        EXPECT_EQ(2, echo.requests.load());
#ifndef _WIN32
        struct stat made
        {};
        // lstat does not follow a symbolic link, so the socket itself must lie at the address. The
        // mask 07777 drops the file type from st_mode but keeps the setuid, setgid and sticky
        // bits, so 0600 means read and write for the owner and nothing more.
        ASSERT_EQ(0, ::lstat(address.c_str(), &made));
        EXPECT_TRUE(S_ISSOCK(made.st_mode));
        EXPECT_EQ(0600u, made.st_mode & 07777) << "other users could connect";
        EXPECT_EQ(::geteuid(), made.st_uid);
#endif
    }
    const ControlExchange gone = ask(address, "stop ping\n");
    EXPECT_EQ(ControlExchange::Result::noHost, gone.result) << gone.problem;
#ifndef _WIN32
    EXPECT_NE(0, ::access(address.c_str(), F_OK)) << "the socket file is left behind";
#endif
}

TEST_F(ControlChannelTest, ASecondChannelOfTheSameHomeIsRefusedAndTheFirstAnswersOn)
{
    const std::string address = controlAddress(home.path(), "");
    ControlChannel first(address, logger());
    first.serve(echo.handler());
    try
    {
        // The constructor itself has to throw, without waiting for serve(); FAIL is reached only
        // when it returns.
        ControlChannel second(address, logger());
        FAIL() << "a second host of the home could start";
    }
    catch (const ControlChannelError& e)
    {
        EXPECT_EQ(ControlChannelError::Kind::taken, e.kind);
        EXPECT_NE(std::string::npos, std::string(e.what()).find("another quarn-host listens")) << e.what();
    }
    // Asked after the refusal, to show that the failed attempt neither removed nor took over the
    // first channel's socket.
    const ControlExchange got = ask(address, "start pong\n");
    EXPECT_EQ("done start of 'pong'", got.reply) << got.problem;
}

TEST_F(ControlChannelTest, PeersThatSendNothingOrJunkAreAnsweredAndTheChannelGoesOn)
{
    const std::string address = controlAddress(home.path(), "");
    ControlChannel channel(address, logger());
    channel.serve(echo.handler());
    struct PeerCase
    {
        const char* name;
        std::string bytes;
        std::string replyPart;
    };
    const PeerCase cases[] = {
        {"junk", "\x01\x02\x03\n", "invalid a request is one line"},
        {"an unknown request", "frobnicate\n", "invalid unknown request 'frobnicate'"},
        {"a request past the bound", std::string(2 * maxControlLine, 'z'), "invalid a request takes less than"},
        // Held open without a newline: cut off at the channel's deadline.
        {"half a line, then silence", "stop pi", "invalid no whole request line within 5 s"},
    };
    for (const PeerCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ControlExchange got = ask(address, c.bytes);
        ASSERT_EQ(ControlExchange::Result::answered, got.result) << got.problem;
        // Position 0 means that the reply begins with the expected words; what comes after them is
        // left open.
        EXPECT_EQ(0u, got.reply.find(c.replyPart)) << got.reply;
        const ControlExchange next = ask(address, "restart ping\n");
        EXPECT_EQ("done restart of 'ping'", next.reply) << next.problem;
    }
    // Four cases make four requests: only the restart sent after each bad peer reaches the
    // handler. A higher count would mean that junk was handled as a request.
    EXPECT_EQ(static_cast<int>(std::size(cases)), echo.requests.load());
}

TEST_F(ControlChannelTest, TheClientTellsNoHostFromNoAnswer)
{
    const std::string address = controlAddress(home.path(), "nobody.sock");
    const ControlExchange none = ask(address, "reload\n");
    EXPECT_EQ(ControlExchange::Result::noHost, none.result) << none.problem;
    EXPECT_NE(std::string::npos, none.problem.find(address)) << none.problem;
#ifndef _WIN32
    // A listener that takes connections into its queue and never answers.
    const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    // Strictly less, so that at least one zero byte of the cleared sun_path is left after the copy
    // to end the path.
    ASSERT_LT(address.size(), sizeof where.sun_path);
    address.copy(where.sun_path, address.size());
    ASSERT_EQ(0, ::bind(silent, reinterpret_cast<sockaddr*>(&where), sizeof where));
    ASSERT_EQ(0, ::listen(silent, 4));
    // The kernel completes the connection into the listen queue without an accept(), so the client
    // does connect and then waits in vain. The short deadline of 1 s is the time this check takes.
    const ControlExchange late = ask(address, "reload\n", seconds(1));
    EXPECT_EQ(ControlExchange::Result::noAnswer, late.result) << late.problem;
    // Closed without removing its file: a stale socket, where no host is.
    ::close(silent);
    const ControlExchange stale = ask(address, "reload\n");
    EXPECT_EQ(ControlExchange::Result::noHost, stale.result) << stale.problem;

    // A host that starts finds the stale file and takes its place.
    ControlChannel channel(address, logger());
    channel.serve(echo.handler());
    EXPECT_EQ(1u, log.count("replaced the stale control socket " + address)) << log.dump();
    EXPECT_EQ("done reload of ''", ask(address, "reload\n").reply);
#endif
}

#ifndef _WIN32
TEST_F(ControlChannelTest, AFileInTheWayIsLeftAndNamed)
{
    const std::string address = home.write("quarn-host.sock", "an operator's notes\n");
    try
    {
        ControlChannel channel(address, logger());
        FAIL() << "the channel was made over a file";
    }
    catch (const ControlChannelError& e)
    {
        EXPECT_EQ(ControlChannelError::Kind::cannotMake, e.kind);
        EXPECT_NE(std::string::npos, std::string(e.what()).find("no socket is in the way")) << e.what();
    }
    // The refusal must also leave the file's contents as they were.
    EXPECT_EQ("an operator's notes\n", test::readFile(address));
}

// sun_path holds 108 bytes; a home may lie deeper than that.
TEST_F(ControlChannelTest, AHomeDeeperThanASocketPathIsReachedAllTheSame)
{
    std::string deep = "d";
    // Each round adds 21 bytes, a slash and a folder name of 20, until the path has 200 or more.
    // Many short names are used because a single folder name has a limit of its own.
    while ((home.path() + "/" + deep).size() < 200)
        deep += "/" + std::string(20, 'x');
    const std::string folder = home.mkdir(deep);
    const std::string address = controlAddress(folder, "");
    ASSERT_GT(address.size(), sizeof(sockaddr_un::sun_path));
    {
        ControlChannel channel(address, logger());
        channel.serve(echo.handler());
        const ControlExchange got = ask(address, "stop deep\n");
        EXPECT_EQ("done stop of 'deep'", got.reply) << got.problem;
        EXPECT_EQ(0, ::access(address.c_str(), F_OK));
    }
    EXPECT_NE(0, ::access(address.c_str(), F_OK)) << "the socket file is left behind";
    // Here the file name alone takes 205 bytes, more than sun_path holds even without its folder,
    // so the channel has to refuse it.
    const std::string tooLong = controlAddress(folder, std::string(200, 'n') + ".sock");
    EXPECT_THROW(ControlChannel(tooLong, logger()), ControlChannelError);
}
#endif

TEST(ControlAddress, IsTheDefaultOrTheGivenOneInTheHome)
{
#ifndef _WIN32
    EXPECT_EQ("/srv/q/quarn-host.sock", controlAddress("/srv/q", ""));
    EXPECT_EQ("/srv/q/quarn-host.sock", controlAddress("/srv/q/", ""));
    EXPECT_EQ("/srv/q/run/c.sock", controlAddress("/srv/q", "run/c.sock"));
    EXPECT_EQ("/run/c.sock", controlAddress("/srv/q", "/run/c.sock"));
#else
    // The home's drive letter, slashes and trailing slash may be written in different ways, yet
    // must give the same pipe name, or a client could miss the host of its own home.
    const std::string a = controlAddress("C:\\srv\\q", "");
    EXPECT_EQ(0u, a.find("\\\\.\\pipe\\quarn-host-")) << a;
    EXPECT_EQ(a, controlAddress("c:/srv/q/", "")) << "one home, one pipe, however it is written";
    EXPECT_NE(a, controlAddress("C:\\srv\\other", ""));
    EXPECT_EQ("\\\\.\\pipe\\mine", controlAddress("C:\\srv\\q", "mine"));
#endif
}

} // namespace
} // namespace qrn
