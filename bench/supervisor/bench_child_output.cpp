// bench_child_output: how many lines per second the capture of the
// children's output takes from one program that writes as fast as it can,
// and what the host's CPU pays for them.
//
// The child is `yes LINE | head -n N`: N lines of --line-bytes bytes each
// (newline included), written without pause. The clock runs from the spawn
// until the last line has been written by the host (end of file on both
// pipes, then flush); the host's CPU is its getrusage (user + system) over
// the same span, which the reader thread alone accounts for. Runs with the
// lines going to a log folder (rotated at the default 10 MiB, so the disk
// holds at most 40 MiB whatever N) and to the host's stderr pointed at
// /dev/null.
//   build/bin/bench_child_output [--lines N] [--line-bytes B]
#include "supervisor/ChildOutput.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

double cpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void run(const char* what, const std::string& dir, long lines, int lineBytes)
{
    qrn::ChildOutputSettings settings;
    settings.dir = dir;
    qrn::ChildOutput output(settings);
    qrn::ChildOutput::Pipes pipes = output.open("chatty");

    const std::string script =
        "yes \"$(printf '%0" + std::to_string(lineBytes - 1) + "d' 0)\" | head -n " + std::to_string(lines);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipes.out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipes.err, STDERR_FILENO);
    std::string sh = "sh", c = "-c", text = script;
    char* argv[] = {sh.data(), c.data(), text.data(), nullptr};

    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    qrn::ChildOutput::closeChildEnds(pipes);
    if (error != 0)
    {
        std::fprintf(stdout, "cannot start the child: %s\n", std::strerror(error));
        std::exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    output.flush();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpuSeconds() - cpu0;
    std::fprintf(stdout,
                 "%-22s %ld lines of %d bytes in %.2f s: %.0f lines/s, host CPU %.2f s = %.3f s per million lines\n",
                 what, lines, lineBytes, wall, double(lines) / wall, cpu, cpu / (double(lines) / 1e6));
}

} // namespace

int main(int argc, char** argv)
{
    long lines = 5000000;
    int lineBytes = 100;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (std::strcmp(argv[i], "--lines") == 0)
            lines = std::atol(argv[i + 1]);
        else if (std::strcmp(argv[i], "--line-bytes") == 0)
            lineBytes = std::atoi(argv[i + 1]);
    }
    if (lines <= 0 || lineBytes < 1)
    {
        std::fprintf(stderr, "usage: bench_child_output [--lines N] [--line-bytes B]\n");
        return 2;
    }

    const std::string dir = Poco::TemporaryFile::tempName();
    run("to a log folder:", dir, lines, lineBytes);
    Poco::File(dir).remove(true);

    const int saved = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
    run("to stderr (/dev/null):", "-", lines, lineBytes);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    return 0;
}
