// launch_probe: a program that writes down what it was launched with, for
// the tests of launches with settings.
//
// It writes to the file named by its environment variable LAUNCH_PROBE_OUT
// (nothing when there is none), first to "<file>.part" and then renamed, so
// a reader never sees half of it. One line per fact, "key=value":
//   arg=<argv[i]>      one line for each argument after argv[0], in order
//   env=<NAME=VALUE>   one line for each environment entry
//   cwd=<folder>
//   nofile=<soft>/<hard>, core=..., as=...  (Linux: getrlimit; "inf" for
//                      no limit)
//   uid=, gid=, groups=<a,b,...>            (Linux)
//   alloc=ok|failed    (Windows, with LAUNCH_PROBE_ALLOC=<bytes>: whether
//                      that much memory could be committed)
// With LAUNCH_PROBE_WAIT set, it then waits until a signal ends it (Windows:
// until it is terminated).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <direct.h>
#include <windows.h>
#else
#include <climits>
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

#ifndef _WIN32
std::string limitText(int resource)
{
    rlimit limit{};
    if (::getrlimit(static_cast<__rlimit_resource>(resource), &limit) != 0)
        return "?";
    const auto text = [](rlim_t value) {
        return value == RLIM_INFINITY ? std::string("inf") : std::to_string(static_cast<unsigned long long>(value));
    };
    return text(limit.rlim_cur) + "/" + text(limit.rlim_max);
}
#endif

} // namespace

int main(int argc, char** argv)
{
    const char* out = std::getenv("LAUNCH_PROBE_OUT");
    if (!out)
        return 2;
    std::string text;
    for (int i = 1; i < argc; ++i)
        text += std::string("arg=") + argv[i] + "\n";
#ifdef _WIN32
    // The block as the process got it, so that a name given twice shows.
    char* block = ::GetEnvironmentStringsA();
    for (const char* e = block; e && *e; e += std::strlen(e) + 1)
        text += std::string("env=") + e + "\n";
    ::FreeEnvironmentStringsA(block);
    char cwd[MAX_PATH * 4];
    text += std::string("cwd=") + (_getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
    if (const char* alloc = std::getenv("LAUNCH_PROBE_ALLOC"))
    {
        void* memory = ::VirtualAlloc(nullptr, static_cast<SIZE_T>(std::strtoull(alloc, nullptr, 10)),
                                      MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        text += std::string("alloc=") + (memory ? "ok" : "failed") + "\n";
    }
#else
    for (char** e = environ; *e; ++e)
        text += std::string("env=") + *e + "\n";
    char cwd[PATH_MAX];
    text += std::string("cwd=") + (::getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
    text += "nofile=" + limitText(RLIMIT_NOFILE) + "\n";
    text += "core=" + limitText(RLIMIT_CORE) + "\n";
    text += "as=" + limitText(RLIMIT_AS) + "\n";
    text += "uid=" + std::to_string(::getuid()) + "\n";
    text += "gid=" + std::to_string(::getgid()) + "\n";
    gid_t groups[256];
    const int count = ::getgroups(256, groups);
    std::string list;
    for (int i = 0; i < count; ++i)
        list += (i ? "," : "") + std::to_string(groups[i]);
    text += "groups=" + list + "\n";
#endif
    const std::string part = std::string(out) + ".part";
    FILE* file = std::fopen(part.c_str(), "wb");
    if (!file)
        return 3;
    std::fwrite(text.data(), 1, text.size(), file);
    if (std::fclose(file) != 0)
        return 3;
#ifdef _WIN32
    if (!::MoveFileExA(part.c_str(), out, MOVEFILE_REPLACE_EXISTING))
        return 3;
    if (std::getenv("LAUNCH_PROBE_WAIT"))
        ::Sleep(INFINITE);
#else
    if (std::rename(part.c_str(), out) != 0)
        return 3;
    if (std::getenv("LAUNCH_PROBE_WAIT"))
        for (;;)
            ::pause();
#endif
    return 0;
}
