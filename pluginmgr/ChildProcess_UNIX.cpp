// Linux: POCO forks before it execs, and a program that cannot be executed
// shows up only as an exit code 72 of the child. Check first, so the caller
// gets an exception that says why.
#include "ChildProcess.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace qrn {

void checkLaunchable(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        throw Poco::FileNotFoundException("cannot launch program: " + std::string(std::strerror(errno)), path);
    if (!S_ISREG(st.st_mode))
        throw Poco::FileException("cannot launch program: not a regular file", path);
    if (::access(path.c_str(), X_OK) != 0 || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
        throw Poco::FileAccessDeniedException("cannot launch program: not executable", path);

    // A script names its interpreter on its first line; a missing one fails
    // only after the fork, like a missing program.
    std::ifstream in(path, std::ios::binary);
    std::string first;
    std::getline(in, first);
    if (first.size() < 2 || first.compare(0, 2, "#!") != 0)
        return;
    std::size_t begin = first.find_first_not_of(" \t", 2);
    if (begin == std::string::npos)
        throw Poco::FileException("cannot launch program: empty interpreter line", path);
    const std::size_t end = first.find_first_of(" \t\r", begin);
    const std::string interpreter = first.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    // The same test as for the program: a folder passes access(X_OK), but
    // cannot be executed.
    struct stat ist;
    if (::stat(interpreter.c_str(), &ist) != 0 || !S_ISREG(ist.st_mode) || ::access(interpreter.c_str(), X_OK) != 0 ||
        (ist.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
        throw Poco::FileNotFoundException("cannot launch program: interpreter " + interpreter + " not usable", path);
}

void killProcess(MSProcess& record)
{
    Poco::Process::kill(record.handle);
    // Reap it: kill returns at once, and an unreaped child stays a zombie.
    record.exitCode = record.handle.wait();
}

} // namespace qrn
