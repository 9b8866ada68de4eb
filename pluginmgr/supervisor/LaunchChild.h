// The child of a launch on Linux, between its clone and its exec, and what
// the host prepares for it. Linux only, internal to the launch.
//
// The child shares the host's memory (CLONE_VM | CLONE_VFORK), so its code is
// compiled without sanitizers (LaunchChild_UNIX.cpp): their instrumentation
// and interceptors, run in the child on the host's thread state, take the
// child for the host and corrupt what they track of it (ThreadSanitizer then
// reports races between threads holding the same lock and ends the host:
// "starting new threads after multi-threaded fork"). It makes raw system
// calls only, never a C library wrapper a sanitizer could intercept.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <vector>

namespace qrn::child {

// The user a launch runs as, and its groups, resolved in the host before the
// child exists: the child cannot read the user database.
struct Identity
{
    bool changeUser = false;
    uid_t uid = 0;
    bool changeGroup = false;
    gid_t gid = 0;
    std::vector<gid_t> groups; ///< supplementary groups, set with the group
};

// The steps of the child that can fail, as it reports them.
enum class Step
{
    none,
    group,
    limit, // which one: Plan::failedLimit
    groups,
    user,
    folder,
    streams,
    exec,
};

// Everything the child reads, prepared by the parent, and what the child
// writes back when a step fails. The parent waits (CLONE_VFORK) until the
// child has exec'd or exited, so both sides see the same values without a
// lock.
struct Plan
{
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* folder = nullptr;
    int out = -1;
    int err = -1;
    struct Limit
    {
        int resource;
        rlimit value;
        const char* name;
    };
    Limit limits[3]{};
    int limitCount = 0;
    const Identity* identity = nullptr;
    int openMax = 1024;

    volatile Step failed = Step::none;
    volatile int failedLimit = 0;
    volatile int error = 0;
};

/// The child's body, passed to clone with a Plan: sets the process up as the
/// plan says and execs, or writes the failed step and errno into the plan and
/// exits 127.
int run(void* plan);

} // namespace qrn::child
