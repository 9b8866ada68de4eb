// What it costs quarn-host to hold connections that give it nothing to do:
// N idle connections (connect, send nothing) and M slow clients (a request
// head sent one byte every 2 s), while 20 reports, one every 250 ms, each on
// a fresh connection, are timed from connect to the last byte of the reply.
//
// quarn-host runs as a child with a temporary home (empty microservices/ and
// plugins/), on a free loopback port, at log level warning. Its threads and
// resident memory (/proc/PID/status: Threads, VmRSS) and its descriptors
// (/proc/PID/fd) are read when idle, at every report during the load, and
// after the clients have closed everything, until they are back to idle or
// 15 s have passed. One thread drives all N + M connections with poll.
//
// A server may close connections of its own accord (idle ones after its idle
// timeout, slow ones once their request has taken too long). Such a
// connection is counted as "closed by server" and re-opened a second later,
// so that the load stays near N + M; the connections open at each report are
// printed beside the host's figures, and the memory per connection is taken
// over the connections the host holds a descriptor for.
//
//   bench_http_attack [--host PATH] [--idle N] [--slow M] [--reports R]
//                     [--interval-ms MS] [--byte-interval-ms MS] [--large-heads FIELDS]
//
// With --large-heads the M slow clients each send at once a head of FIELDS
// fields of 8,000 bytes (every field within the server's own bounds; 98 is
// within the count as well) and then nothing: the memory an unfinished large
// head costs the host.
//
// Defaults: quarn-host beside this program, 10,000 idle, 1,000 slow, 20
// reports 250 ms apart, a byte every 2,000 ms. The soft RLIMIT_NOFILE is
// raised to the hard limit first; when that cannot hold N + M and a margin,
// both are scaled down and the run says so.
//
// Targets, each printed met or missed: report p99 under 50 ms; the host's
// threads during the load equal to its idle count; its RSS growth under
// 16 KiB per held connection; its descriptors back to the idle count after
// the close, and its resident memory within 2 MiB of idle. Exit code 0 when all are met, 1 when one is missed, 2 on a usage
// or run error.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr double targetP99Ms = 50;
constexpr double targetRssKiBPerConnection = 16;
// Memory the host may keep over its idle figure once the crowd has gone:
// the allocator's own bookkeeping and what fragments leave behind.
constexpr long memorySlackKiB = 2048;
// Descriptors this program needs beside the load: reports, /proc reads, stdio.
constexpr long fdMargin = 200;
constexpr auto settleLimit = std::chrono::seconds(15);
constexpr auto reopenDelay = std::chrono::seconds(1);
constexpr auto connectTimeout = std::chrono::seconds(5);
constexpr auto reportTimeout = milliseconds(3000);
// Connects in flight at once: a burst of thousands would overflow the
// server's listen backlog and leave SYNs to be retried a second later, which
// measures the kernel, not the server.
constexpr int maxPendingConnects = 512;

const char* const reportPath = "/index/api/all/report?ip=127.0.0.1&port=5001&type=1&guid=bench-attack";

struct RunError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

struct Options
{
    std::string host;
    long idle = 10000;
    long slow = 1000;
    int reports = 20;
    int intervalMs = 250;
    int byteIntervalMs = 2000;
    long largeHeads = 0; // fields of 8,000 bytes in each slow client's head; 0: a byte at a time
};

Options parseOptions(int argc, char** argv)
{
    Options o;
    o.host = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "quarn-host";
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw std::invalid_argument(arg + " needs a value");
            return argv[++i];
        };
        auto number = [&](long least) {
            const std::string text = value();
            char* end = nullptr;
            const long v = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || v < least)
                throw std::invalid_argument(arg + " needs a number of at least " + std::to_string(least));
            return v;
        };
        if (arg == "--host")
            o.host = value();
        else if (arg == "--idle")
            o.idle = number(0);
        else if (arg == "--slow")
            o.slow = number(0);
        else if (arg == "--reports")
            o.reports = static_cast<int>(number(1));
        else if (arg == "--interval-ms")
            o.intervalMs = static_cast<int>(number(1));
        else if (arg == "--byte-interval-ms")
            o.byteIntervalMs = static_cast<int>(number(1));
        else if (arg == "--large-heads")
            o.largeHeads = number(1);
        else
            throw std::invalid_argument("unknown argument '" + arg + "'");
    }
    return o;
}

// Raises the soft descriptor limit to the hard one and scales N and M down
// together when even that cannot hold them, or when the ephemeral ports
// cannot: every connection of the load needs a descriptor and a local port.
void fitLimits(Options& o)
{
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    long room = static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1 << 30)) - fdMargin;
    std::string why = "RLIMIT_NOFILE " + std::to_string(limit.rlim_cur);

    long low = 0, high = 0;
    std::ifstream ports("/proc/sys/net/ipv4/ip_local_port_range");
    if (ports >> low >> high && high - low + 1 - 1000 < room)
    {
        room = high - low + 1 - 1000;
        why = "the ephemeral port range " + std::to_string(low) + "-" + std::to_string(high);
    }
    const long wanted = o.idle + o.slow;
    if (wanted <= room)
        return;
    if (room <= 0)
        throw RunError(why + " leaves no room for the load");
    const long idle = o.idle * room / wanted;
    std::cout << "NOTE: " << why << " allows " << room << " connections beside a margin of " << fdMargin << "; running "
              << idle << " idle + " << room - idle << " slow instead of " << o.idle << " + " << o.slow
              << " (raise the hard limit, e.g. as root: ulimit -Hn " << wanted + fdMargin << ")\n";
    o.slow = room - idle;
    o.idle = idle;
}

struct HostFigures
{
    long threads = 0;
    long rssKiB = 0;
    long fds = 0;
};

HostFigures readFigures(pid_t pid)
{
    HostFigures f;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream status(proc + "/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.compare(0, 8, "Threads:") == 0)
            f.threads = std::atol(line.c_str() + 8);
        else if (line.compare(0, 6, "VmRSS:") == 0)
            f.rssKiB = std::atol(line.c_str() + 6);
    }
    DIR* dir = ::opendir((proc + "/fd").c_str());
    if (!dir)
        throw RunError("cannot read " + proc + "/fd: " + std::strerror(errno));
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            ++f.fds;
    ::closedir(dir);
    return f;
}

sockaddr_in loopback(unsigned short port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A free loopback port for the host: bound here, released, handed over.
unsigned short freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t size = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0)
        throw RunError(std::string("no free loopback port: ") + std::strerror(errno));
    ::close(fd);
    return ntohs(a.sin_port);
}

// A non-blocking connect under way, or -1.
int startConnect(unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool waitFor(int fd, short events, Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, events, 0};
    return left > 0 && ::poll(&p, 1, static_cast<int>(left)) == 1;
}

struct Report
{
    double ms = 0;
    bool ok = false;
    std::string failure;
};

// One report on a fresh connection, timed from connect to the reply's last
// byte (its Content-Length).
Report timedReport(unsigned short port)
{
    const auto start = Clock::now();
    const auto deadline = start + reportTimeout;
    Report r;
    const int fd = startConnect(port);
    auto done = [&](const std::string& failure) {
        r.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        r.ok = failure.empty();
        r.failure = failure;
        if (fd >= 0)
            ::close(fd);
        return r;
    };
    if (fd < 0)
        return done(std::string("connect: ") + std::strerror(errno));
    int error = 0;
    socklen_t size = sizeof error;
    if (!waitFor(fd, POLLOUT, deadline))
        return done("connect timed out");
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
        return done(std::string("connect: ") + std::strerror(error));
    const std::string request =
        std::string("GET ") + reportPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return done("send failed");
    std::string reply;
    std::size_t whole = std::string::npos;
    while (reply.size() < whole)
    {
        if (!waitFor(fd, POLLIN, deadline))
            return done("no whole reply within " + std::to_string(reportTimeout.count()) + " ms");
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return done(reply.empty() ? "closed without a reply" : "reply cut short");
        reply.append(buffer, static_cast<std::size_t>(n));
        const auto headEnd = reply.find("\r\n\r\n");
        if (whole == std::string::npos && headEnd != std::string::npos)
        {
            std::string head = reply.substr(0, headEnd);
            std::transform(head.begin(), head.end(), head.begin(), ::tolower);
            const auto field = head.find("\r\ncontent-length:");
            if (field == std::string::npos)
                return done("reply without Content-Length");
            whole = headEnd + 4 + std::strtoul(head.c_str() + field + 17, nullptr, 10);
        }
    }
    if (reply.compare(0, 12, "HTTP/1.1 200") != 0 || reply.find("\"code\":0") == std::string::npos)
        return done("answered " + reply.substr(0, reply.find("\r\n")));
    return done("");
}

// N idle and M slow connections, all driven by one thread with poll.
class Load
{
public:
    Load(unsigned short port, long idle, long slow, milliseconds byteInterval, long largeHeads)
        : port_(port), slots_(static_cast<std::size_t>(idle + slow)), byteInterval_(byteInterval),
          largeHeads_(largeHeads)
    {
        // Slow slots spread evenly among the idle ones, so that neither kind
        // is opened (or re-opened) ahead of the other.
        const long all = idle + slow;
        for (long i = 0; i < all; ++i)
            slots_[static_cast<std::size_t>(i)].slow = (i + 1) * slow / all > i * slow / all;
    }
    ~Load() { stop(); }

    void start()
    {
        thread_ = std::thread([this] { run(); });
    }

    // Stops the thread, then the clients close every connection.
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (Slot& s : slots_)
            if (s.fd >= 0)
                ::close(s.fd);
        slots_.clear();
    }

    std::atomic<long> openIdle{0}, openSlow{0}, connecting{0}, closedByServer{0}, answered{0}, connectFailed{0},
        bytesSent{0};

private:
    enum class State
    {
        Closed,
        Connecting,
        Open
    };
    struct Slot
    {
        int fd = -1;
        bool slow = false;
        State state = State::Closed;
        Clock::time_point due{}; // Closed: re-open; Connecting: give up; Open and slow: next byte
        std::size_t sent = 0;
        bool answered = false;
    };

    // A head that never ends: after the request line and two fields, one
    // field value that grows a byte at a time.
    static char headByte(std::size_t i)
    {
        static const std::string prefix = std::string("GET ") + reportPath +
                                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench_http_attack\r\nX-Slow: ";
        return i < prefix.size() ? prefix[i] : 'a';
    }

    // A head of fields of 8,000 bytes, without the empty line that would
    // end it.
    const std::string& largeHead()
    {
        if (largeHead_.empty())
        {
            largeHead_ = std::string("GET ") + reportPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
            for (long i = 0; i < largeHeads_; ++i)
                largeHead_ += "X-Large-" + std::to_string(i) + ": " + std::string(8000, 'a') + "\r\n";
        }
        return largeHead_;
    }

    // As much of the large head as the socket takes now; due again at once
    // until it is all sent, then never.
    void sendLargeHead(Slot& s, Clock::time_point now)
    {
        const std::string& head = largeHead();
        const ssize_t n = s.sent < head.size()
                              ? ::send(s.fd, head.data() + s.sent, head.size() - s.sent, MSG_NOSIGNAL | MSG_DONTWAIT)
                              : 0;
        if (n > 0)
        {
            s.sent += static_cast<std::size_t>(n);
            bytesSent += n;
        }
        s.due = s.sent < head.size() ? now + milliseconds(5) : now + std::chrono::hours(1);
    }

    void closeSlot(Slot& s, Clock::time_point now)
    {
        ::close(s.fd);
        (s.slow ? openSlow : openIdle) -= 1;
        ++closedByServer;
        s = Slot{-1, s.slow, State::Closed, now + reopenDelay};
    }

    void run()
    {
        std::vector<pollfd> polled;
        std::vector<Slot*> owners;
        // Each pass starts where the last connect of the previous one was
        // made: with connects capped, no slot waits behind the same others.
        std::size_t first = 0;
        while (!stop_)
        {
            auto now = Clock::now();
            int pending = static_cast<int>(connecting);
            polled.clear();
            owners.clear();
            const std::size_t start = first;
            for (std::size_t i = 0; i < slots_.size(); ++i)
            {
                const std::size_t index = (start + i) % slots_.size();
                Slot& s = slots_[index];
                if (s.state == State::Closed && s.due <= now && pending < maxPendingConnects)
                {
                    s.fd = startConnect(port_);
                    if (s.fd < 0)
                    {
                        ++connectFailed;
                        s.due = now + reopenDelay;
                        continue;
                    }
                    s.state = State::Connecting;
                    s.due = now + connectTimeout;
                    ++pending;
                    ++connecting;
                    first = index + 1;
                }
                else if (s.state == State::Connecting && s.due <= now)
                {
                    ::close(s.fd);
                    --pending;
                    --connecting;
                    ++connectFailed;
                    s = Slot{-1, s.slow, State::Closed, now + reopenDelay};
                    continue;
                }
                else if (s.state == State::Open && s.slow && s.due <= now && largeHeads_)
                {
                    sendLargeHead(s, now);
                }
                else if (s.state == State::Open && s.slow && s.due <= now)
                {
                    const char byte = headByte(s.sent);
                    if (::send(s.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
                    {
                        ++s.sent;
                        ++bytesSent;
                    }
                    s.due += byteInterval_;
                }
                if (s.state != State::Closed)
                {
                    polled.push_back({s.fd, static_cast<short>(s.state == State::Connecting ? POLLOUT : POLLIN), 0});
                    owners.push_back(&s);
                }
            }
            if (::poll(polled.data(), polled.size(), 10) <= 0)
                continue;
            now = Clock::now();
            for (std::size_t k = 0; k < polled.size(); ++k)
            {
                if (polled[k].revents == 0)
                    continue;
                Slot& s = *owners[k];
                if (s.state == State::Connecting)
                {
                    --connecting;
                    int error = 0;
                    socklen_t size = sizeof error;
                    ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &size);
                    if (error != 0)
                    {
                        ::close(s.fd);
                        ++connectFailed;
                        s = Slot{-1, s.slow, State::Closed, now + reopenDelay};
                        continue;
                    }
                    s.state = State::Open;
                    (s.slow ? openSlow : openIdle) += 1;
                    // The slow clients' bytes spread evenly over the interval.
                    const auto index = static_cast<long>(&s - slots_.data());
                    s.due = now + byteInterval_ * index / static_cast<long>(slots_.size());
                    continue;
                }
                char buffer[4096];
                const ssize_t n = ::recv(s.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0 && !s.answered)
                {
                    s.answered = true;
                    ++answered;
                }
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                    closeSlot(s, now);
            }
        }
    }

    unsigned short port_;
    std::vector<Slot> slots_;
    milliseconds byteInterval_;
    long largeHeads_;
    std::string largeHead_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// quarn-host as a child, its output in a log file of its home.
class Host
{
public:
    Host(const Options& o, const std::string& home, unsigned short port) : log_(home + "/host.log")
    {
        const std::string listen = "127.0.0.1:" + std::to_string(port);
        std::vector<std::string> args = {o.host, "--home", home, "--listen", listen, "--log-level", "warning"};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int rc = ::posix_spawn(&pid_, o.host.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            throw RunError("cannot start " + o.host + ": " + std::strerror(rc));
    }
    ~Host() { stop(); }

    pid_t pid() const { return pid_; }

    void checkRunning()
    {
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_)
        {
            pid_ = -1;
            throw RunError("quarn-host exited (status " + std::to_string(status) + "); its log:\n" + logText());
        }
    }

    // SIGTERM, then SIGKILL if the orderly shutdown takes beyond 15 s.
    void stop()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(15);
        while (::waitpid(pid_, nullptr, WNOHANG) == 0)
        {
            if (Clock::now() > deadline)
            {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
        pid_ = -1;
    }

    std::string logText() const
    {
        std::ifstream in(log_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string log_;
    pid_t pid_ = -1;
};

struct Sample
{
    Report report;
    HostFigures host;
    long openIdle = 0, openSlow = 0, connecting = 0, closedByServer = 0;
};

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::max<std::size_t>(rank, 1) - 1];
}

std::string mib(long kib)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(kib) / 1024);
    return text;
}

void printFigures(const char* when, const HostFigures& f)
{
    std::printf("%-22s threads %4ld   VmRSS %10s   fds %6ld\n", when, f.threads, mib(f.rssKiB).c_str(), f.fds);
}

const char* verdict(bool met)
{
    return met ? "met" : "MISSED";
}

int run(Options o)
{
    fitLimits(o);
    const std::string home =
        std::filesystem::temp_directory_path() / ("bench_http_attack." + std::to_string(::getpid()));
    std::filesystem::create_directories(home + "/microservices");
    std::filesystem::create_directories(home + "/plugins");
    struct RemoveHome
    {
        std::string path;
        ~RemoveHome() { std::filesystem::remove_all(path); }
    } removeHome{home};

    const unsigned short port = freePort();
    Host host(o, home, port);
    std::printf("quarn-host %s, pid %d, on 127.0.0.1:%u\n", o.host.c_str(), host.pid(), port);

    // Ready once a report is answered "success" (before that the route is
    // not registered yet, or nothing listens).
    const auto readyBy = Clock::now() + std::chrono::seconds(15);
    while (!timedReport(port).ok)
    {
        host.checkRunning();
        if (Clock::now() > readyBy)
            throw RunError("quarn-host did not answer a report within 15 s; its log:\n" + host.logText());
        std::this_thread::sleep_for(milliseconds(50));
    }
    // A few reports first, so that whatever the server makes on first use
    // (threads, buffers) is part of the idle figures.
    for (int i = 0; i < 5; ++i)
        timedReport(port);
    std::this_thread::sleep_for(milliseconds(500));
    const HostFigures idle = readFigures(host.pid());
    printFigures("idle:", idle);

    if (o.largeHeads)
        std::printf("load: %ld idle connections + %ld slow clients (each a head of %ld fields of 8,000 bytes, never "
                    "finished), one poll thread\n",
                    o.idle, o.slow, o.largeHeads);
    else
        std::printf("load: %ld idle connections + %ld slow clients (a head byte every %d ms), one poll thread\n",
                    o.idle, o.slow, o.byteIntervalMs);
    Load load(port, o.idle, o.slow, milliseconds(o.byteIntervalMs), o.largeHeads);
    const auto loadStart = Clock::now();
    load.start();
    const long wanted = o.idle + o.slow;
    // Until all are open, or no more have opened for 3 s (a server that
    // refuses them), or 20 s.
    long mostOpen = 0;
    auto lastGain = loadStart;
    while (mostOpen < wanted && Clock::now() - loadStart < std::chrono::seconds(20) &&
           Clock::now() - lastGain < std::chrono::seconds(3))
    {
        host.checkRunning();
        std::this_thread::sleep_for(milliseconds(50));
        if (load.openIdle + load.openSlow > mostOpen)
        {
            mostOpen = load.openIdle + load.openSlow;
            lastGain = Clock::now();
        }
    }
    std::printf("opened %ld of %ld in %.2f s (connect failures or timeouts: %ld, closed by server: %ld)\n",
                load.openIdle + load.openSlow, wanted, std::chrono::duration<double>(Clock::now() - loadStart).count(),
                load.connectFailed.load(), load.closedByServer.load());

    std::printf("\n%6s %9s %-4s %7s %10s %6s %9s %9s %10s %9s\n", "report", "ms", "ok", "threads", "VmRSS", "fds",
                "open idle", "open slow", "connecting", "closed");
    std::vector<Sample> samples;
    const auto first = Clock::now();
    for (int i = 0; i < o.reports; ++i)
    {
        std::this_thread::sleep_until(first + milliseconds(o.intervalMs) * i);
        Sample s;
        s.report = timedReport(port);
        host.checkRunning();
        s.host = readFigures(host.pid());
        s.openIdle = load.openIdle;
        s.openSlow = load.openSlow;
        s.connecting = load.connecting;
        s.closedByServer = load.closedByServer;
        std::printf("%6d %9.2f %-4s %7ld %10s %6ld %9ld %9ld %10ld %9ld  %s\n", i + 1, s.report.ms,
                    s.report.ok ? "yes" : "NO", s.host.threads, mib(s.host.rssKiB).c_str(), s.host.fds, s.openIdle,
                    s.openSlow, s.connecting, s.closedByServer, s.report.failure.c_str());
        samples.push_back(s);
    }
    const long answeredSlow = load.answered, bytes = load.bytesSent, connectFailed = load.connectFailed;
    const long closedByServer = load.closedByServer;

    std::vector<double> times;
    long failed = 0;
    HostFigures peak, busiest; // busiest: the sample with the most descriptors
    for (const Sample& s : samples)
    {
        times.push_back(s.report.ms);
        failed += s.report.ok ? 0 : 1;
        peak.threads = std::max(peak.threads, s.host.threads);
        peak.rssKiB = std::max(peak.rssKiB, s.host.rssKiB);
        if (s.host.fds >= busiest.fds)
            busiest = s.host;
    }
    peak.fds = busiest.fds;
    const long held = std::max(1L, busiest.fds - idle.fds);
    const double rssPerConnection = std::max(0L, busiest.rssKiB - idle.rssKiB) / static_cast<double>(held);
    const double p50 = percentile(times, 0.5), p99 = percentile(times, 0.99);
    const double worst = *std::max_element(times.begin(), times.end());

    std::printf("\nreports: p50 %.2f ms, p99 %.2f ms, max %.2f ms, %ld of %d failed (a failure counts as its time, "
                "up to the %lld ms timeout)\n",
                p50, p99, worst, failed, o.reports, static_cast<long long>(reportTimeout.count()));
    printFigures("during the load (peak):", peak);
    std::printf("connections held by the host (descriptors over idle): %ld of the %ld the clients keep opening\n", held,
                wanted);
    std::printf("RSS growth per held connection: %.1f KiB (+%ld KiB over %ld descriptors)\n", rssPerConnection,
                std::max(0L, busiest.rssKiB - idle.rssKiB), held);
    std::printf("closed by server: %ld (re-opened after %lld s), connect failures or timeouts: %ld, slow or idle "
                "connections answered: %ld, head bytes sent: %ld\n",
                closedByServer,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(reopenDelay).count()),
                connectFailed, answeredSlow, bytes);

    load.stop();
    const auto closed = Clock::now();
    HostFigures after = readFigures(host.pid());
    const auto memoryBack = [&] { return after.rssKiB <= idle.rssKiB + memorySlackKiB; };
    while ((after.fds > idle.fds || !memoryBack()) && Clock::now() - closed < settleLimit)
    {
        std::this_thread::sleep_for(milliseconds(250));
        host.checkRunning();
        after = readFigures(host.pid());
    }
    const double settled = std::chrono::duration<double>(Clock::now() - closed).count();
    std::printf("\n");
    printFigures("idle:", idle);
    printFigures("after the close:", after);
    std::printf("%.2f s after the clients closed; RSS %+ld KiB over idle\n", settled, after.rssKiB - idle.rssKiB);

    const bool p99Met = p99 < targetP99Ms && failed == 0;
    const bool threadsMet = peak.threads == idle.threads;
    const bool rssMet = rssPerConnection < targetRssKiBPerConnection;
    const bool fdsMet = after.fds <= idle.fds;
    const bool memoryMet = memoryBack();
    std::printf("\ntargets:\n");
    std::printf("  report p99 < %.0f ms, none failed:     %8.2f ms, %ld failed   %s\n", targetP99Ms, p99, failed,
                verdict(p99Met));
    std::printf("  threads under load = idle (%3ld):        %8ld              %s\n", idle.threads, peak.threads,
                verdict(threadsMet));
    std::printf("  RSS growth < %.0f KiB per connection:     %8.1f KiB          %s\n", targetRssKiBPerConnection,
                rssPerConnection, verdict(rssMet));
    std::printf("  fds back to idle (%ld) after close:      %8ld              %s\n", idle.fds, after.fds,
                verdict(fdsMet));
    std::printf("  RSS back to idle (%ld KiB, %ld slack):  %8ld KiB          %s\n", idle.rssKiB, memorySlackKiB,
                after.rssKiB, verdict(memoryMet));

    host.stop();
    // Every report of a guid without a plugin logs an error line; the count,
    // the size and the first lines are enough to spot anything else.
    const std::string log = host.logText();
    std::size_t lines = 0, cut = 0, refusals = 0, refusalBytes = 0;
    for (std::size_t from = 0, at = 0; (at = log.find('\n', from)) != std::string::npos; from = at + 1)
    {
        if (++lines == 5)
            cut = at + 1;
        // The lines of refused requests: each one's own, and the counts.
        const std::string_view line = std::string_view(log).substr(from, at - from);
        if (line.find("' refused: ") != std::string_view::npos ||
            line.find("request refused: ") != std::string_view::npos)
        {
            ++refusals;
            refusalBytes += line.size() + 1;
        }
    }
    std::printf("\nhost log (warning and above): %zu lines, %zu bytes; of them refused requests: %zu lines, "
                "%zu bytes%s\n%s",
                lines, log.size(), refusals, refusalBytes, lines > 5 ? ", the first 5:" : "",
                log.substr(0, lines > 5 ? cut : log.size()).c_str());
    return p99Met && threadsMet && rssMet && fdsMet && memoryMet ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    try
    {
        ::signal(SIGPIPE, SIG_IGN);
        return run(parseOptions(argc, argv));
    }
    catch (const std::invalid_argument& e)
    {
        std::cerr << "bench_http_attack: " << e.what()
                  << "\nusage: bench_http_attack [--host PATH] [--idle N] [--slow M] [--reports R] "
                     "[--interval-ms MS] [--byte-interval-ms MS] [--large-heads FIELDS]\n";
    }
    catch (const std::exception& e)
    {
        std::cerr << "bench_http_attack: " << e.what() << "\n";
    }
    return 2;
}
