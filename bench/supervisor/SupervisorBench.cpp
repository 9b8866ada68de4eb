// supervisor_bench: the microservice supervisor with 10, 100 and 500
// children (copies of bench_sleeper, each under a name of its own).
//
// For each size it measures, from outside the supervisor:
//   - start: the whole of MSManager::start, and what one program of it costs
//     with that many children running: one cleanProcessByName scan of /proc
//     and one launch, through posix_spawn as the supervisor does and through
//     Poco::Process::launch side by side;
//   - the watch thread's CPU time per scan, read from the thread's own CPU
//     clock (pthread_getcpuclockid): the thread only runs while it scans,
//     so each step of its clock is one scan;
//   - the delay from a child's exit (SIGKILL sent from here, at a random
//     moment of the watch period) to its relaunch (the supervisor's record
//     holds a new process), one at a time and in bursts of a tenth of the
//     children at once;
//   - stop: the whole of MSManager::stop, and its part after the watch
//     thread has been joined (from its first "running, stop it" line).
// Targets, printed met or missed at the end: a relaunch median under 10 ms
// and worst under 50 ms for programs that ran longer than a second; start of
// 500 under 1.5 s, at most 1.3 times the time a program of 100; stop of 10
// under 50 ms and of 500 under 200 ms.
//
// POCO's launch closes every descriptor up to RLIMIT_NOFILE in the child,
// so the limit in force is printed; --nofile sets the soft limit first.
#include <quarn/Folders.h>
#include <quarn/Logging.h>
#include <quarn/MSManager.h>
#include "MSManagerTestPeer.h"
#include <quarn/ProcessCleaner.h>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Path.h>
#include <Poco/Process.h>
#include <Poco/Process_UNIX.h>
#include <Poco/TemporaryFile.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <ctime>
#include <dirent.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qrn {

// What the supervisor's Linux launch does (ChildProcess_UNIX.cpp), for the
// side-by-side figure: an empty mask, default dispositions, descriptors
// above stderr closed, the working folder set in the child.
class SpawnedHandle : public Poco::ProcessHandle
{
public:
    explicit SpawnedHandle(pid_t pid) : Poco::ProcessHandle(new Poco::ProcessHandleImpl(pid)) {}
};

Poco::ProcessHandle spawnLikeTheSupervisor(const std::string& program, const std::string& folder)
{
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (error != 0)
        throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(error));
    return SpawnedHandle(pid);
}

} // namespace qrn

namespace {

using Clock = std::chrono::steady_clock;
using qrn::MSManagerTestPeer;

double msSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// The lines of the supervisor, with the moment each was logged.
class TimedChannel : public Poco::Channel
{
public:
    struct Line
    {
        Clock::time_point at;
        std::string text;
    };
    void log(const Poco::Message& msg) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back({Clock::now(), msg.getText()});
    }
    std::vector<Line> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Line> out;
        out.swap(lines);
        return out;
    }

private:
    std::mutex mutex;
    std::vector<Line> lines;
};

struct Stats
{
    double median = 0, p90 = 0, worst = 0;
    std::size_t count = 0;
};

Stats statsOf(std::vector<double> v)
{
    Stats s;
    s.count = v.size();
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    s.median = v[v.size() / 2];
    s.p90 = v[std::min(v.size() - 1, v.size() * 9 / 10)];
    s.worst = v.back();
    return s;
}

std::string show(const Stats& s, const char* unit)
{
    char buf[160];
    std::snprintf(buf, sizeof buf, "median %.3f %s, p90 %.3f %s, worst %.3f %s (n=%zu)", s.median, unit, s.p90, unit,
                  s.worst, unit, s.count);
    return buf;
}

double threadCpuMs(clockid_t clock)
{
    timespec ts;
    if (::clock_gettime(clock, &ts) != 0)
        return -1;
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::size_t childCount()
{
    std::size_t n = 0;
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    while (dirent* e = proc ? ::readdir(proc) : nullptr)
    {
        const long pid = std::strtol(e->d_name, nullptr, 10);
        if (pid <= 0)
            continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        FILE* f = std::fopen(path, "r");
        if (!f)
            continue;
        char buf[512];
        const std::size_t len = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[len] = 0;
        const char* close = std::strrchr(buf, ')');
        char state;
        long ppid;
        if (close && std::sscanf(close + 1, " %c %ld", &state, &ppid) == 2 && ppid == self)
            ++n;
    }
    if (proc)
        ::closedir(proc);
    return n;
}

struct Options
{
    std::vector<std::size_t> sizes = {10, 100, 500};
    std::size_t exits = 40;                                 // single exits per size
    std::size_t scans = 10;                                 // watch scans measured per size
    long nofile = 0;                                        // 0: leave RLIMIT_NOFILE as it is
    qrn::StaleCopyRule rule = qrn::StaleCopyRule::FileName; // --rule name|file
};

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        const auto next = [&]() -> std::string {
            if (i + 1 >= argc)
                throw std::invalid_argument(a + " needs a value");
            return argv[++i];
        };
        if (a == "--sizes")
        {
            o.sizes.clear();
            std::istringstream in(next());
            std::string part;
            while (std::getline(in, part, ','))
                o.sizes.push_back(std::stoul(part));
        }
        else if (a == "--exits")
            o.exits = std::stoul(next());
        else if (a == "--scans")
            o.scans = std::stoul(next());
        else if (a == "--nofile")
            o.nofile = std::stol(next());
        else if (a == "--rule")
        {
            const std::string rule = next();
            if (rule != "name" && rule != "file")
                throw std::invalid_argument("--rule takes name or file");
            o.rule = rule == "file" ? qrn::StaleCopyRule::SameFile : qrn::StaleCopyRule::FileName;
        }
        else
            throw std::invalid_argument("usage: supervisor_bench [--sizes 10,100,500] [--exits N] [--scans N] "
                                        "[--nofile N] [--rule name|file]");
    }
    return o;
}

struct SizeResult
{
    std::size_t n = 0;
    double startMs = 0;
    Stats relaunch;
    double stopMs = 0;
};

SizeResult runSize(std::size_t n, const Options& opt, TimedChannel& channel, std::mt19937& rng)
{
    SizeResult result;
    result.n = n;
    std::cout << "\n== " << n << " children ==\n";
    const std::string token = std::to_string(::getpid());
    Poco::Path homePath(Poco::TemporaryFile::tempName());
    homePath.makeDirectory();
    const std::string home = homePath.toString();
    const std::string folder = home + "microservices/";
    Poco::File(folder).createDirectories();
    for (std::size_t i = 0; i < n; ++i)
    {
        char name[64];
        std::snprintf(name, sizeof name, "s%04zu-%s", i, token.c_str());
        Poco::File(QUARN_BENCH_SLEEPER).copyTo(folder + name);
    }
    qrn::setCurrentPath(home);
    channel.take();

    qrn::MSManager mgr;
    mgr.setStaleCopyRule(opt.rule);
    auto t0 = Clock::now();
    mgr.start("127.0.0.1", 0);
    const double startMs = msSince(t0);
    result.startMs = startMs;
    const auto pids = MSManagerTestPeer::pids(mgr);
    std::cout << "start: " << startMs << " ms for " << pids.size() << " programs (" << startMs / double(n)
              << " ms each)\n";

    // What one more program costs with n children running.
    {
        const int reps = 20;
        t0 = Clock::now();
        for (int i = 0; i < reps; ++i)
            qrn::cleanProcessByName("nothing-runs-" + token);
        const double cleanMs = msSince(t0) / reps;
        // A reload's pass for one program by the rule in force: the
        // supervisor's own children spared, as the reload spares them.
        qrn::StaleCopyScan scan;
        scan.rule = opt.rule;
        for (const pid_t pid : pids)
            scan.own.push_back(static_cast<long>(pid));
        const std::string first = folder + "s0000-" + token;
        t0 = Clock::now();
        for (int i = 0; i < reps; ++i)
            qrn::cleanStaleCopies({first}, scan);
        const double passMs = msSince(t0) / reps;
        // The supervisor's launch (posix_spawn) against POCO's: the time
        // in the caller, and until the child has exec'd.
        using Launch = std::function<Poco::ProcessHandle()>;
        const std::vector<std::pair<const char*, Launch>> ways = {
            {"Poco::Process::launch",
             [&] { return Poco::Process::launch(QUARN_BENCH_SLEEPER, Poco::Process::Args(), home); }},
            {"posix_spawn", [&] { return qrn::spawnLikeTheSupervisor(QUARN_BENCH_SLEEPER, home); }},
        };
        for (const auto& [what, launch] : ways)
        {
            std::vector<double> launches, execs;
            for (int i = 0; i < reps; ++i)
            {
                t0 = Clock::now();
                Poco::ProcessHandle h = launch();
                launches.push_back(msSince(t0));
                // POCO's child closes the descriptors after the fork, before
                // its exec: until then it still bears this program's name.
                const std::string comm = "/proc/" + std::to_string(h.id()) + "/comm";
                const auto deadline = Clock::now() + std::chrono::seconds(5);
                for (;;)
                {
                    FILE* f = std::fopen(comm.c_str(), "r");
                    char buf[32] = {0};
                    if (f)
                    {
                        [[maybe_unused]] auto got = std::fgets(buf, sizeof buf, f);
                        std::fclose(f);
                    }
                    if (std::strncmp(buf, "bench_sleeper", 13) == 0 || Clock::now() > deadline)
                        break;
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
                execs.push_back(msSince(t0));
                Poco::Process::kill(h);
                h.wait();
            }
            std::cout << "  " << what << ": " << statsOf(launches).median << " ms in the caller, "
                      << statsOf(execs).median << " ms until the child has exec'd (medians of " << reps << ")\n";
        }
        std::cout << "  cleanProcessByName scan: " << cleanMs << " ms a program\n";
        std::cout << "  stale-copy pass by "
                  << (opt.rule == qrn::StaleCopyRule::SameFile ? "the same file" : "file name")
                  << ", own children spared: " << passMs << " ms a program\n";
    }

    // Watch thread CPU per scan: each step of its CPU clock is one scan.
    clockid_t cpuClock;
    if (pthread_getcpuclockid(MSManagerTestPeer::watchThread(mgr), &cpuClock) != 0)
    {
        std::cout << "no CPU clock for the watch thread\n";
        mgr.stop();
        return result;
    }
    {
        std::vector<double> perScan;
        double last = threadCpuMs(cpuClock);
        const auto deadline = Clock::now() + std::chrono::seconds(static_cast<long>(opt.scans) + 3);
        while (perScan.size() < opt.scans && Clock::now() < deadline)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const double now = threadCpuMs(cpuClock);
            if (now > last)
            {
                // A scan may still run: wait until the clock rests.
                double settled = now;
                for (;;)
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    const double again = threadCpuMs(cpuClock);
                    if (again == settled)
                        break;
                    settled = again;
                }
                perScan.push_back(settled - last);
                last = settled;
            }
        }
        const Stats s = statsOf(perScan);
        std::cout << "watch CPU per scan: " << show(s, "ms") << "  [" << (s.worst / double(n) * 1e3)
                  << " us per child, worst]\n";
    }

    // Relaunch delay, one exit at a time, at random moments of the period.
    std::vector<double> delays;
    {
        std::uniform_int_distribution<std::size_t> pick(0, n - 1);
        std::uniform_int_distribution<int> phase(0, 1000);
        // Only children that have run for more than a second: one relaunched
        // sooner waits for the pace, by design.
        std::vector<Clock::time_point> lastKill(n, Clock::time_point());
        for (std::size_t k = 0; k < opt.exits; ++k)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(phase(rng)));
            std::size_t i = pick(rng);
            while (Clock::now() - lastKill[i] < std::chrono::milliseconds(1200))
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                i = pick(rng);
            }
            lastKill[i] = Clock::now();
            const pid_t old = MSManagerTestPeer::pidAt(mgr, i);
            const auto killed = Clock::now();
            ::kill(old, SIGKILL);
            const auto deadline = killed + std::chrono::seconds(10);
            while (MSManagerTestPeer::pidAt(mgr, i) == old && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            delays.push_back(msSince(killed));
        }
        result.relaunch = statsOf(delays);
        std::cout << "relaunch delay, single exits: " << show(result.relaunch, "ms") << "\n";
    }
    // Bursts: a tenth of the children exit at once.
    {
        std::vector<double> burst;
        const std::size_t size = std::max<std::size_t>(1, n / 10);
        std::uniform_int_distribution<int> phase(0, 1000);
        for (int round = 0; round < 5; ++round)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(phase(rng)));
            std::vector<std::size_t> idx(n);
            for (std::size_t i = 0; i < n; ++i)
                idx[i] = i;
            std::shuffle(idx.begin(), idx.end(), rng);
            idx.resize(size);
            std::vector<pid_t> old;
            for (auto i : idx)
                old.push_back(MSManagerTestPeer::pidAt(mgr, i));
            const auto killed = Clock::now();
            for (pid_t p : old)
                ::kill(p, SIGKILL);
            std::vector<bool> done(size, false);
            std::size_t left = size;
            const auto deadline = killed + std::chrono::seconds(30);
            while (left && Clock::now() < deadline)
            {
                const auto now = MSManagerTestPeer::pids(mgr);
                for (std::size_t j = 0; j < size; ++j)
                    if (!done[j] && now[idx[j]] != old[j])
                    {
                        done[j] = true;
                        --left;
                        burst.push_back(msSince(killed));
                    }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        }
        std::cout << "relaunch delay, bursts of " << size << ": " << show(statsOf(burst), "ms") << "\n";
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1000)(rng)));
    channel.take();
    t0 = Clock::now();
    mgr.stop();
    const auto stopped = Clock::now();
    const auto lines = channel.take();
    Clock::time_point firstKill = stopped;
    std::size_t killedLines = 0;
    for (const auto& l : lines)
        if (l.text.find("running, stop it") != std::string::npos)
        {
            if (!killedLines++)
                firstKill = l.at;
        }
    result.stopMs = ms(stopped - t0);
    std::cout << "stop: " << ms(stopped - t0) << " ms (join of the watch " << ms(firstKill - t0) << " ms, then ending "
              << killedLines << " children " << ms(stopped - firstKill) << " ms); children left: " << childCount()
              << "\n";
    try
    {
        Poco::File(home).remove(true);
    }
    catch (const Poco::Exception&)
    {
    }
    return result;
}

const char* verdict(bool met)
{
    return met ? "met" : "MISSED";
}

void printTargets(const std::vector<SizeResult>& results)
{
    std::cout << "\n== targets ==\n";
    const SizeResult* at100 = nullptr;
    for (const SizeResult& r : results)
    {
        if (r.n == 100)
            at100 = &r;
        if (r.relaunch.count)
            std::cout << r.n << " children: relaunch median " << r.relaunch.median
                      << " ms < 10 ms: " << verdict(r.relaunch.median < 10) << "; worst " << r.relaunch.worst
                      << " ms < 50 ms: " << verdict(r.relaunch.worst < 50) << "\n";
        if (r.n == 10)
            std::cout << "stop of 10: " << r.stopMs << " ms < 50 ms: " << verdict(r.stopMs < 50) << "\n";
    }
    for (const SizeResult& r : results)
    {
        if (r.n != 500)
            continue;
        std::cout << "start of 500: " << r.startMs << " ms < 1500 ms: " << verdict(r.startMs < 1500) << "\n";
        if (at100)
        {
            const double ratio = (r.startMs / 500) / (at100->startMs / 100);
            std::cout << "start, time a program at 500 / at 100: " << ratio << " <= 1.3: " << verdict(ratio <= 1.3)
                      << "\n";
        }
        std::cout << "stop of 500: " << r.stopMs << " ms < 200 ms: " << verdict(r.stopMs < 200) << "\n";
    }
}

} // namespace

int main(int argc, char** argv)
{
    Options opt;
    try
    {
        opt = parse(argc, argv);
    }
    catch (const std::exception& e)
    {
        std::cerr << e.what() << "\n";
        return 2;
    }
    if (opt.nofile > 0)
    {
        rlimit rl;
        ::getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = static_cast<rlim_t>(opt.nofile);
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0)
            std::cerr << "cannot set RLIMIT_NOFILE to " << opt.nofile << ": " << std::strerror(errno) << "\n";
    }
    rlimit rl;
    ::getrlimit(RLIMIT_NOFILE, &rl);
    std::cout << "RLIMIT_NOFILE soft " << rl.rlim_cur << ", hard " << rl.rlim_max << "; "
              << ::sysconf(_SC_NPROCESSORS_ONLN) << " CPUs\n";

    Poco::AutoPtr<TimedChannel> channel(new TimedChannel);
    Poco::Logger& logger = Poco::Logger::get(qrn::logName());
    logger.setChannel(channel);
    logger.setLevel(Poco::Message::PRIO_INFORMATION);

    std::mt19937 rng(20240601);
    std::vector<SizeResult> results;
    for (std::size_t n : opt.sizes)
        results.push_back(runSize(n, opt, *channel, rng));
    printTargets(results);
    logger.setChannel(nullptr);
    return 0;
}
