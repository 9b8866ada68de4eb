// quarn-host under a service manager, as a process of its own: the state
// changes it tells through NOTIFY_SOCKET, its lines when stderr is systemd's
// journal, and a home folder it cannot use.
#include "FaultSupport.h"
#include "HttpClient.h"
#include "SupervisorTestSupport.h"

#include "LogFormatter.h"

#include <Poco/Message.h>
#include <Poco/Path.h>

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#ifndef _WIN32
#include <csignal>
#include <cstddef>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace qrn::test {
namespace {

constexpr auto messageDeadline = std::chrono::seconds(30);

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
    {
        // Windows' C runtime ends each line with CR LF.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

const std::map<std::string, int>& syslogPriorities()
{
    static const std::map<std::string, int> table = {
        {"Fatal", 2},  {"Critical", 2},    {"Error", 3}, {"Warning", 4},
        {"Notice", 5}, {"Information", 6}, {"Debug", 7}, {"Trace", 7},
    };
    return table;
}

#ifndef _WIN32
/// Sets (or, with nullopt, removes) a variable of this process's environment,
/// which the host started next inherits, and puts the old value back.
class ScopedVariable
{
public:
    ScopedVariable(std::string name, const std::optional<std::string>& value) : name_(std::move(name))
    {
        if (const char* old = std::getenv(name_.c_str()))
            old_ = old;
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ~ScopedVariable()
    {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

/// The service manager's end: a datagram socket bound to a path, or to an
/// abstract name (written, as in NOTIFY_SOCKET, with a leading '@').
class NotifySocket
{
public:
    explicit NotifySocket(std::string address) : address_(std::move(address))
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un name{};
        name.sun_family = AF_UNIX;
        const bool abstract = address_[0] == '@';
        if (address_.size() >= sizeof name.sun_path)
            return;
        std::memcpy(name.sun_path, address_.data(), address_.size());
        if (abstract)
            name.sun_path[0] = '\0';
        const auto length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() + (abstract ? 0 : 1));
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&name), length) == 0;
        if (!bound_)
            error_ = std::strerror(errno);
    }
    ~NotifySocket()
    {
        for (const int fd : fillers_)
            ::close(fd);
        if (fd_ >= 0)
            ::close(fd_);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool bound() const { return bound_; }
    const std::string& error() const { return error_; }
    const std::string& address() const { return address_; }

    /// The next datagram, waiting for it up to `deadline`; nullopt when none
    /// came.
    std::optional<std::string> receive(std::chrono::milliseconds deadline)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(deadline.count())) != 1)
            return std::nullopt;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0)
            return std::nullopt;
        return std::string(buf, static_cast<std::size_t>(n));
    }

    /// Fills the socket's queue as a manager that stopped reading would
    /// let it fill: datagrams from sockets of the test's own until one more
    /// from a fresh socket finds it full (the kernel also bounds what each
    /// sender has queued, so one sender alone may stop short). Returns how
    /// many were queued, 0 when it could not be filled.
    std::size_t fillQueue()
    {
        std::size_t queued = 0;
        for (int sockets = 0; sockets < 64; ++sockets)
        {
            const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return 0;
            fillers_.push_back(fd);
            std::size_t sent = 0;
            while (sent < 100000 && sendFiller(fd))
                ++sent;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return 0;
            if (sent == 0)
                return queued;
            queued += sent;
        }
        return 0;
    }

    /// Takes every datagram queued now; returns those that are not the
    /// test's fillers.
    std::vector<std::string> drain()
    {
        std::vector<std::string> kept;
        char buf[4096];
        for (int i = 0; i < 100000; ++i)
        {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0)
                break;
            const std::string datagram(buf, static_cast<std::size_t>(n));
            if (datagram != filler)
                kept.push_back(datagram);
        }
        return kept;
    }

private:
    static constexpr const char* filler = "X-FILLER=1";

    bool sendFiller(int fd)
    {
        sockaddr_un name{};
        name.sun_family = AF_UNIX;
        std::memcpy(name.sun_path, address_.data(), address_.size());
        const bool abstract = address_[0] == '@';
        if (abstract)
            name.sun_path[0] = '\0';
        const auto length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() + (abstract ? 0 : 1));
        return ::sendto(fd, filler, std::strlen(filler), MSG_DONTWAIT | MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&name), length) >= 0;
    }

    std::string address_;
    int fd_ = -1;
    bool bound_ = false;
    std::string error_;
    std::vector<int> fillers_; // the sockets whose datagrams fill the queue
};

std::string firstLine(const std::string& message)
{
    return message.substr(0, message.find('\n'));
}

/// The value of `VARIABLE=` in a notification, nullopt without it.
std::optional<std::string> fieldOf(const std::string& message, const std::string& variable)
{
    for (const std::string& line : linesOf(message))
        if (line.compare(0, variable.size() + 1, variable + "=") == 0)
            return line.substr(variable.size() + 1);
    return std::nullopt;
}

/// "DEV:INODE" of the file `path`, as systemd writes JOURNAL_STREAM.
std::string deviceAndInode(const std::string& path)
{
    struct stat info
    {};
    if (::stat(path.c_str(), &info) != 0)
        return {};
    return std::to_string(static_cast<unsigned long long>(info.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(info.st_ino));
}
#endif

class ServiceIntegrationTest : public SupervisorTest
{
protected:
    std::unique_ptr<HostProcess> runHost(const std::string& homeArg, std::vector<std::string> args,
                                         const std::string& logName = "host.log")
    {
        args.insert(args.begin(), {"--home", homeArg, "--listen", "127.0.0.1:0"});
        return std::make_unique<HostProcess>(QUARN_HOST, args, home->child(logName));
    }
};

// The service manager learns that the host is ready once it serves reports,
// that a SIGHUP reload begins and ends, and that the host begins its stop, in
// that order, whether NOTIFY_SOCKET is a path or an abstract name. The
// microservices do not inherit the variable: their notifications would be
// taken for the host's.
TEST_F(ServiceIntegrationTest, TellsTheServiceManagerReadyReloadingAndStoppingInOrder)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no NOTIFY_SOCKET; its service manager talks through the service API";
#else
    struct Row
    {
        const char* name;
        bool abstract;
    };
    const Row rows[] = {{"socket path", false}, {"abstract socket", true}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        freshHome();
        NotifySocket manager(row.abstract ? "@quarn-notify-" + token : home->child("notify"));
        ASSERT_TRUE(manager.bound()) << manager.address() << ": " << manager.error();
        const std::string script = addScript(nameOf("env"), "#!/bin/sh\nprintf '%s' \"${NOTIFY_SOCKET-unset}\" > "
                                                            "\"$0.new\" && mv \"$0.new\" \"$0.env\"\nexec sleep 120\n");
        std::unique_ptr<HostProcess> host;
        {
            const ScopedVariable variable("NOTIFY_SOCKET", manager.address());
            host = runHost(homePath, {});
        }

        const auto ready = manager.receive(messageDeadline);
        ASSERT_TRUE(ready) << "no READY=1\n" << host->log();
        EXPECT_EQ(1u, host->count("ready, reports to ")) << "READY=1 came before the host was ready\n" << host->log();
        EXPECT_EQ("READY=1\nSTATUS=serving on 127.0.0.1:" + std::to_string(host->port()), *ready);

        std::string inherited;
        ASSERT_TRUE(eventually([&] { return !(inherited = readFile(script + ".env")).empty(); }, messageDeadline))
            << host->log();
        EXPECT_EQ("unset", inherited) << "a microservice inherited NOTIFY_SOCKET";

        host->sendSignal(SIGHUP);
        const auto reloading = manager.receive(messageDeadline);
        ASSERT_TRUE(reloading) << "no RELOADING=1\n" << host->log();
        EXPECT_EQ("RELOADING=1", firstLine(*reloading)) << *reloading;
        EXPECT_TRUE(fieldOf(*reloading, "MONOTONIC_USEC")) << *reloading;
        const auto reloaded = manager.receive(messageDeadline);
        ASSERT_TRUE(reloaded) << "no READY=1 after the reload\n" << host->log();
        EXPECT_EQ(*ready, *reloaded);
        EXPECT_EQ(1u, host->count("reloaded")) << host->log();

        expectCleanExit(*host, host->requestStop(exitDeadline));
        const auto stopping = manager.receive(messageDeadline);
        ASSERT_TRUE(stopping) << "no STOPPING=1\n" << host->log();
        EXPECT_EQ("STOPPING=1\nSTATUS=shutting down: SIGTERM received", *stopping);
        // The host has exited: whatever else it sent is queued by now.
        const auto more = manager.receive(std::chrono::milliseconds(0));
        EXPECT_FALSE(more) << "sent after STOPPING=1: " << more.value_or("");
    }
#endif
}

// A NOTIFY_SOCKET that leads nowhere costs the host one debug line, not its
// service: it serves, reloads and stops as without one.
TEST_F(ServiceIntegrationTest, NotifySocketThatLeadsNowhereIsLoggedOnceAndNeverFatal)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no NOTIFY_SOCKET";
#else
    struct Row
    {
        const char* name;
        std::string address;
    };
    const std::vector<Row> rows = {
        {"path without a socket", home->child("nobody-listens")},
        {"abstract name without a socket", "@quarn-nobody-" + token},
        {"neither a path nor an abstract name", "relative/notify"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        std::unique_ptr<HostProcess> host;
        {
            const ScopedVariable variable("NOTIFY_SOCKET", row.address);
            // A log of its own per row: a waitFor must not find the lines
            // of the host before.
            host = runHost(homePath, {"--log-level", "debug"}, "nowhere-" + std::to_string(i) + ".log");
        }
        ASSERT_TRUE(host->waitFor("ready, reports to ")) << host->log();
        host->sendSignal(SIGHUP);
        ASSERT_TRUE(host->waitFor("reloaded")) << host->log();
        expectCleanExit(*host, host->requestStop(exitDeadline));
        // Four messages went nowhere: READY, RELOADING, READY, STOPPING.
        EXPECT_EQ(1u, host->count("Debug ServiceNotify_UNIX.cpp:")) << host->log();
        EXPECT_EQ(1u, host->count("service manager not notified through NOTIFY_SOCKET " + row.address)) << host->log();
    }
#endif
}

// A service manager that stopped reading, its socket's queue full before the
// host starts, holds up nothing: the host gets ready and serves, says once
// that the manager does not read, and acts on SIGTERM with its orderly stop
// and exit 0. A manager that reads again gets the READY=1 it missed, tried
// again until it went through; one that never does gets nothing, and the
// stop does not wait for it.
TEST_F(ServiceIntegrationTest, ServiceManagerThatStoppedReadingHoldsUpNeitherStartNorStop)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no NOTIFY_SOCKET; the host sends nothing that could wait";
#else
    struct Row
    {
        const char* name;
        bool readsAgain;
    };
    const Row rows[] = {{"the manager never reads again", false}, {"the manager reads again", true}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        freshHome();
        NotifySocket manager(home->child("notify"));
        ASSERT_TRUE(manager.bound()) << manager.address() << ": " << manager.error();
        ASSERT_GT(manager.fillQueue(), 0u) << "the notify socket's queue could not be filled";
        std::unique_ptr<HostProcess> host;
        {
            const ScopedVariable variable("NOTIFY_SOCKET", manager.address());
            host = runHost(homePath, {});
        }
        ASSERT_TRUE(host->waitFor("ready, reports to ")) << host->log();
        EXPECT_TRUE(host->waitFor("does not read (its queue is full): READY=1 not sent")) << host->log();
        // Serving: a request is answered while READY=1 waits.
        EXPECT_EQ(200, httpGet(host->port(), "/index/api/all/status").status) << host->log();
        if (row.readsAgain)
        {
            std::vector<std::string> got = manager.drain();
            std::optional<std::string> ready;
            if (!got.empty())
                ready = got.front();
            else
                ready = manager.receive(messageDeadline);
            ASSERT_TRUE(ready) << "READY=1 was not tried again\n" << host->log();
            EXPECT_EQ("READY=1\nSTATUS=serving on 127.0.0.1:" + std::to_string(host->port()), *ready);
            ASSERT_TRUE(host->waitFor("READY=1 sent to the service manager at NOTIFY_SOCKET")) << host->log();
        }
        std::chrono::milliseconds took{0};
        expectCleanExit(*host, host->requestStop(exitDeadline, &took));
        std::cout << "[ figures  ] " << row.name << ": exit " << took.count() << " ms after SIGTERM" << std::endl;
        if (row.readsAgain)
        {
            const auto stopping = manager.receive(messageDeadline);
            ASSERT_TRUE(stopping) << "no STOPPING=1\n" << host->log();
            EXPECT_EQ("STOPPING=1", firstLine(*stopping)) << *stopping;
        }
        EXPECT_EQ(1u, host->count("does not read (its queue is full)")) << host->log();
        EXPECT_EQ(0u, host->count("Debug ServiceNotify_UNIX.cpp:")) << "a full queue taken for no manager\n"
                                                                    << host->log();
    }
#endif
}

// Every priority as the journal reads it, and the usual line unchanged.
TEST(ServiceLogFormatter, JournalLinesCarryTheSyslogPriorityInsteadOfTheTime)
{
    const std::pair<Poco::Message::Priority, const char*> priorities[] = {
        {Poco::Message::PRIO_FATAL, "Fatal"},   {Poco::Message::PRIO_CRITICAL, "Critical"},
        {Poco::Message::PRIO_ERROR, "Error"},   {Poco::Message::PRIO_WARNING, "Warning"},
        {Poco::Message::PRIO_NOTICE, "Notice"}, {Poco::Message::PRIO_INFORMATION, "Information"},
        {Poco::Message::PRIO_DEBUG, "Debug"},   {Poco::Message::PRIO_TRACE, "Trace"},
    };
    LogFormatter journal(LogFormatter::Style::Journal);
    LogFormatter timestamped;
    for (const auto& [priority, name] : priorities)
    {
        SCOPED_TRACE(name);
        const Poco::Message msg("quarn", "text", priority, "/src/quarn/host/File.cpp", 42);
        const std::string tail = std::string(name) + " File.cpp:42 text";
        std::string line;
        journal.format(msg, line);
        EXPECT_EQ("<" + std::to_string(syslogPriorities().at(name)) + ">" + tail, line);
        line.clear();
        timestamped.format(msg, line);
        EXPECT_TRUE(startsWithLogTime(line)) << line;
        EXPECT_EQ(tail, line.substr(line.size() < tail.size() ? 0 : line.size() - tail.size())) << line;
        EXPECT_EQ(24 + tail.size(), line.size()) << line;
    }
}

// With stderr going to the file JOURNAL_STREAM names, every line of the host
// starts with its syslog priority and carries no time. The variable naming
// another file (stderr redirected after systemd set it), or no variable,
// leaves the usual lines.
TEST_F(ServiceIntegrationTest, LinesForTheJournalOnlyWhenStderrIsTheJournalStream)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no journal stream";
#else
    struct Row
    {
        const char* name;
        bool sameFile; // JOURNAL_STREAM names the log file; else another
        bool set;
        bool journal;
    };
    const Row rows[] = {
        {"stderr is the journal stream", true, true, true},
        {"the journal stream is another file", false, true, false},
        {"no journal stream", false, false, false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        freshHome();
        // A line of each of four priorities: the refused plugin's (critical),
        // the empty microservices folder's (error), SIGUSR1's (notice),
        // start-up's (information).
        home->mkdir("plugins");
        home->copy(QUARN_LIB_Unresolved, "plugins/" + Poco::Path(QUARN_LIB_Unresolved).getFileName());
        // The host's log file is opened without being replaced: it keeps the
        // inode stated here.
        const std::string logFile = home->write("host.log", "");
        const std::string other = home->write("other.log", "");
        const std::string stream = deviceAndInode(row.sameFile ? logFile : other);
        ASSERT_FALSE(stream.empty());
        std::unique_ptr<HostProcess> host;
        {
            const ScopedVariable variable("JOURNAL_STREAM",
                                          row.set ? std::optional<std::string>(stream) : std::nullopt);
            host = runHost(homePath, {});
        }
        ASSERT_TRUE(host->waitFor("ready, reports to ")) << host->log();
        host->sendSignal(SIGUSR1);
        ASSERT_TRUE(host->waitFor("(SIGUSR1) received, ignored")) << host->log();
        expectCleanExit(*host, host->requestStop(exitDeadline));
        if (row.sameFile)
        {
            ASSERT_EQ(stream, deviceAndInode(logFile)) << "the log file was replaced: the row tells nothing";
        }

        std::set<std::string> seen;
        const std::vector<std::string> lines = linesOf(host->log());
        for (const std::string& line : lines)
        {
            SCOPED_TRACE(line);
            std::string rest = line;
            if (row.journal)
            {
                ASSERT_TRUE(line.size() > 3 && line[0] == '<' && std::isdigit(static_cast<unsigned char>(line[1])) &&
                            line[2] == '>');
                rest = line.substr(3);
                EXPECT_FALSE(startsWithLogTime(rest)) << "a journal line carries the host's time";
            }
            else
            {
                ASSERT_TRUE(startsWithLogTime(line));
                rest = line.substr(24);
            }
            const std::string name = rest.substr(0, rest.find(' '));
            ASSERT_EQ(1u, syslogPriorities().count(name)) << "no priority name after the prefix";
            seen.insert(name);
            if (row.journal)
            {
                EXPECT_EQ(syslogPriorities().at(name), line[1] - '0') << name;
            }
        }
        for (const char* name : {"Critical", "Error", "Notice", "Information"})
            EXPECT_EQ(1u, seen.count(name)) << "no " << name << " line\n" << host->log();
    }
#endif
}

// A home folder that is missing, a file, or closed to the host ends it at
// start-up with exit 1 and one fatal line naming the folder and why; a home
// without "microservices" and "plugins" is one with nothing to run yet.
TEST_F(ServiceIntegrationTest, HomeThatCannotWorkEndsTheHostAtStartUp)
{
    struct Row
    {
        const char* name;
        std::string path;
        std::string cause; // empty: the host runs
        int mode;          // POSIX permissions to give the folder; 0777: as made
    };
    const std::string empty = home->mkdir("empty-home");
    const std::vector<Row> rows = {
        {"missing", home->child("absent"), "does not exist", 0777},
        {"regular file", home->write("a-file", "not a folder\n"), "is not a folder", 0777},
        {"not readable", home->mkdir("closed"), "cannot be read: permission denied", 0},
        {"readable, not searchable", home->mkdir("unsearchable"), "cannot be read: permission denied", 0644},
        {"without microservices and plugins folders", empty, "", 0777},
    };
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        if (row.mode != 0777)
        {
#ifdef _WIN32
            std::cout << "[ skipped  ] " << row.name << ": POSIX permissions do not apply on Windows" << std::endl;
            continue;
#else
            if (::geteuid() == 0)
            {
                std::cout << "[ skipped  ] " << row.name << ": running as root, where folder permissions do not apply"
                          << std::endl;
                continue;
            }
            ASSERT_EQ(0, ::chmod(row.path.c_str(), static_cast<mode_t>(row.mode)));
#endif
        }
        auto host = runHost(row.path, {}, "home-" + std::to_string(i) + ".log");
        if (row.cause.empty())
        {
            EXPECT_TRUE(host->waitFor("ready, reports to ")) << host->log();
            EXPECT_EQ(0u, host->count("Fatal")) << host->log();
            expectCleanExit(*host, host->requestStop(exitDeadline));
            continue;
        }
        const int code = host->waitExit(exitDeadline);
#ifndef _WIN32
        if (row.mode != 0777)
            ::chmod(row.path.c_str(), 0755); // for the clean-up
#endif
        ASSERT_NE(HostProcess::hung, code) << "the host runs with a home that " << row.cause << "\n" << host->log();
        EXPECT_EQ(1, code) << host->log();
        const std::string log = host->log();
        EXPECT_EQ(1u, host->count("Fatal")) << log;
        EXPECT_EQ(1u, host->count("Fatal main.cpp:")) << log;
        EXPECT_EQ(1u, host->count("home folder " + row.path + " " + row.cause)) << log;
        EXPECT_EQ(1u, linesOf(log).size()) << log;
        EXPECT_EQ(0u, host->count("listening on ")) << log;
    }
}

} // namespace
} // namespace qrn::test
