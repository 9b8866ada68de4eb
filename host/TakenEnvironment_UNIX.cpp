#include "TakenEnvironment.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <utility>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qrn {

namespace {

// Where the block of environment strings the process started with lies,
// as the kernel shows it in /proc/PID/environ: fields 50 and 51 of
// /proc/self/stat (Linux 3.5 and later). False where it cannot be told.
bool initialBlock(std::uintptr_t& begin, std::uintptr_t& end)
{
    std::ifstream in("/proc/self/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return false;
    // The command's name, in parentheses, may hold spaces and parentheses.
    const std::size_t afterName = stat.rfind(')');
    if (afterName == std::string::npos)
        return false;
    std::istringstream fields(stat.substr(afterName + 1));
    std::vector<std::string> rest; // from field 3 on
    std::string field;
    while (fields >> field)
        rest.push_back(field);
    if (rest.size() < 49)
        return false;
    try
    {
        begin = static_cast<std::uintptr_t>(std::stoull(rest[47]));
        end = static_cast<std::uintptr_t>(std::stoull(rest[48]));
    }
    catch (const std::exception&)
    {
        return false;
    }
    return begin != 0 && begin < end;
}

// Overwrites the value of every "NAME=value" of the initial block that the
// environment still points at. Only there: a string that setenv or putenv
// made lives elsewhere, may be the C library's own or the caller's, and is
// no part of what other processes can read.
void scrubInitialBlock(const std::string& name)
{
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    if (!initialBlock(begin, end))
        return;
    for (char** entry = environ; entry && *entry; ++entry)
    {
        char* text = *entry;
        const auto at = reinterpret_cast<std::uintptr_t>(text);
        if (at < begin || at >= end)
            continue;
        if (std::strncmp(text, name.c_str(), name.size()) != 0 || text[name.size()] != '=')
            continue;
        // The value only: unsetenv still finds the name, and removes the
        // entry from the environment; the block then shows it empty.
        char* valueText = text + name.size() + 1;
        const std::size_t length = std::strlen(valueText);
        if (reinterpret_cast<std::uintptr_t>(valueText) + length >= end)
            continue;
        std::memset(valueText, 0, length);
    }
}

} // namespace

std::string takeFromEnvironment(const std::string& name)
{
    const char* value = std::getenv(name.c_str());
    std::string taken = value ? value : "";
    scrubInitialBlock(name);
    ::unsetenv(name.c_str());
    return taken;
}

std::string readSecretFile(const std::string& path, std::size_t maxBytes, std::string& warning)
{
    warning.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw Poco::FileException("cannot read " + path, std::strerror(errno));
    struct stat st
    {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0)
    {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        warning = path + " may be read by others than its owner (mode " + mode + "): chmod 600 it";
    }
    std::string content;
    char buffer[4096];
    for (;;)
    {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            const int error = errno;
            ::close(fd);
            throw Poco::FileException("cannot read " + path, std::strerror(error));
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(n));
        // A device that never ends is no password.
        if (content.size() > maxBytes + 2)
            break;
    }
    ::close(fd);
    return secretOfFile(std::move(content), path, maxBytes);
}

} // namespace qrn
