// The processes of one user, as /proc lists them. Internal, header-only
// (both libraries scan, and neither exports it); Linux.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <string>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace qrn::procscan {

/// Calls `visit(pid, dir)` for every process under /proc whose entry
/// belongs to the user `owner`, but the pids in `skip`; `dir` is its folder
/// ("/proc/1234"). Which of its own ids a caller passes (real or effective)
/// is its rule for whose processes it may touch: a process of another user
/// is never one of them, whatever it runs. A process that ends meanwhile is
/// passed over. Returns false, having visited nothing, when /proc cannot be
/// listed.
template <typename Visit>
bool forEachProcessOf(uid_t owner, std::initializer_list<pid_t> skip, Visit visit)
{
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return false;
    while (const dirent* entry = ::readdir(proc))
    {
        char* end = nullptr;
        const long value = std::strtol(entry->d_name, &end, 10);
        if (value <= 0 || *end != '\0')
            continue;
        const pid_t pid = static_cast<pid_t>(value);
        bool skipped = false;
        for (const pid_t s : skip)
            skipped = skipped || pid == s;
        if (skipped)
            continue;
        const std::string dir = std::string("/proc/") + entry->d_name;
        struct stat st;
        if (::stat(dir.c_str(), &st) != 0 || st.st_uid != owner)
            continue;
        visit(pid, dir);
    }
    ::closedir(proc);
    return true;
}

} // namespace qrn::procscan
