// Launches with settings, on the real system: what launch_probe sees of its
// arguments, environment, working folder, limits, user and groups, and the
// launches that must be refused before anything runs.
#include "LaunchRequestFixture.h"

namespace {

using qrn::ChildProcess;
using qrn::LaunchRequest;
using qrn::test::fileExists;
using qrn::test::LaunchRequestTest;
using qrn::test::parseSeen;
using qrn::test::Seen;
using qrn::test::TempFolder;
using qrn::test::waitForExit;

// The host's own environment for the environment rows, put back afterwards.
class HostVariable
{
public:
    // Changes the environment of the whole test process, which the launched probes inherit. The
    // old value is copied before set() runs, because the text getenv points to may not survive the
    // change.
    HostVariable(const std::string& name, const std::string& value) : name_(name)
    {
        if (const char* old = std::getenv(name.c_str()))
            old_ = old, had_ = true;
        set(name, value.c_str());
    }
    ~HostVariable() { set(name_, had_ ? old_.c_str() : nullptr); }
    // A copy would put the old value back a second time, and possibly too early.
    HostVariable(const HostVariable&) = delete;
    HostVariable& operator=(const HostVariable&) = delete;

private:
    // A null value removes the variable. On Windows _putenv_s does that for an empty text, so
    // there a variable set to nothing and an absent one are the same.
    static void set(const std::string& name, const char* value)
    {
#ifdef _WIN32
        ::_putenv_s(name.c_str(), value ? value : "");
#else
        if (value)
            ::setenv(name.c_str(), value, 1);
        else
            ::unsetenv(name.c_str());
#endif
    }
    std::string name_, old_;
    // Tells a variable that was set to an empty text from one that was not set; old_ is empty in
    // both cases.
    bool had_ = false;
};

#ifndef _WIN32
// Builds the text the probe's limit facts are compared with, soft before hard: 1024 and no hard
// limit give "1024/inf".
std::string limitText(rlim_t soft, rlim_t hard)
{
    const auto text = [](rlim_t value) {
        return value == RLIM_INFINITY ? std::string("inf") : std::to_string(static_cast<unsigned long long>(value));
    };
    return text(soft) + "/" + text(hard);
}

// The cast is there because glibc declares the resource as an enum for C++. Should getrlimit fail,
// both values stay 0.
rlimit hostLimit(int resource)
{
    rlimit limit{};
    ::getrlimit(static_cast<__rlimit_resource>(resource), &limit);
    return limit;
}

// The value a row sets a limit to: `wanted`, or the host's hard limit where
// that is lower (only root may raise it).
unsigned long long within(int resource, unsigned long long wanted)
{
    // With 200 wanted and a hard limit of 100 the result is 100; with no hard limit, or one of
    // 4096, it stays 200.
    const rlim_t hard = hostLimit(resource).rlim_max;
    return hard != RLIM_INFINITY && hard < wanted ? hard : wanted;
}

// The groups the system's database gives `user`, with `gid` among them, as sorted numbers joined
// by commas. This is the expected side of the comparison with the probe's own list.
std::string groupsOf(const char* user, gid_t gid)
{
    int count = 64;
    std::vector<gid_t> groups(64);
    // A negative result means the 64 places were too few. "?" equals no list of numbers, so the
    // comparison then fails instead of passing on a partial list. On success `count` holds how
    // many places were filled.
    if (::getgrouplist(user, gid, groups.data(), &count) < 0)
        return "?";
    std::vector<gid_t> sorted(groups.begin(), groups.begin() + count);
    std::sort(sorted.begin(), sorted.end());
    std::string list;
    for (gid_t g : sorted)
        list += (list.empty() ? "" : ",") + std::to_string(g);
    return list;
}

// Puts the probe's list into the same order as groupsOf, since the order of a process's groups
// carries no meaning. The sort is by number, not by text: "100,20" becomes "20,100".
std::string sortedList(const std::string& list)
{
    std::vector<long> ids;
    std::istringstream in(list);
    std::string id;
    while (std::getline(in, id, ','))
        ids.push_back(std::stol(id));
    std::sort(ids.begin(), ids.end());
    std::string out;
    for (long i : ids)
        out += (out.empty() ? "" : ",") + std::to_string(i);
    return out;
}
#endif

// A folder's path as one text, with or without its trailing separator.
std::string canonical(const std::string& path)
{
    // forDirectory takes the last part as a folder even without a separator after it, so "/a/b"
    // and "/a/b/" both become "/a/b/". Symbolic links are not resolved.
    return Poco::Path::forDirectory(path).makeAbsolute().toString(Poco::Path::PATH_NATIVE);
}

// One row: how the request differs from the plain launch of the probe, and
// what the probe must have seen.
struct Row
{
    const char* name;
    // Runs before the launch and may also create what the request needs inside the test's folder.
    std::function<void(LaunchRequest&, const TempFolder&)> edit;
    // Gets the request as `edit` left it, so a row can compare the probe's view with the request
    // instead of repeating the values.
    std::function<void(const LaunchRequest&, const Seen&)> check;
    // For a host without root the row turns into a refusal: `check` is skipped and the launch must
    // throw.
    bool rootOnly = false;
};

// An absent name gives an empty list, while a variable set to nothing gives a list with one empty
// text. More than one element means the environment block held the name repeatedly. The lookup
// minds case, on Windows too.
std::vector<std::string> values(const Seen& seen, const std::string& name)
{
    const auto it = seen.env.find(name);
    return it == seen.env.end() ? std::vector<std::string>{} : it->second;
}

TEST_F(LaunchRequestTest, TheProgramSeesWhatItsRequestSays)
{
    // These live until the test ends, so the launches of all rows see them; their destructors then
    // restore the host's environment.
    const HostVariable keep("LAUNCH_TEST_KEEP", "host");
    const HostVariable drop("LAUNCH_TEST_DROP", "host");
    const HostVariable over("LAUNCH_TEST_OVER", "host");
#ifndef _WIN32
    // As if this host had been launched by another one: its mark is never
    // handed on.
    const HostVariable staleMark("QUARN_SUPERVISOR_LAUNCH", "7");
    const bool root = ::geteuid() == 0;
#endif

    const std::vector<Row> rows = {
        {"no settings: no arguments, the host's folder", [](LaunchRequest&, const TempFolder&) {},
         [](const LaunchRequest&, const Seen& seen) {
             EXPECT_TRUE(seen.args.empty());
             EXPECT_EQ(canonical(seen.facts.at("cwd")), canonical(Poco::Path::current()));
             EXPECT_EQ(values(seen, "LAUNCH_TEST_KEEP"), std::vector<std::string>{"host"});
#ifndef _WIN32
             // No limit was requested, so the probe must have inherited the host's own pair
             // unchanged.
             const rlimit nofile = hostLimit(RLIMIT_NOFILE);
             EXPECT_EQ(seen.facts.at("nofile"), limitText(nofile.rlim_cur, nofile.rlim_max));
             EXPECT_EQ(seen.facts.at("uid"), std::to_string(::getuid()));
#endif
         }},
        {"arguments with spaces, quotes, backslashes and empty ones",
         [](LaunchRequest& request, const TempFolder&) {
             // On Windows the arguments travel as one command line that the program splits again.
             // Empty texts, quotes, and backslashes before a quote or at the end are where that
             // splitting goes wrong if the quoting is off.
             request.args = {"plain", "with space", "", "say \"hi\"", "back\\slash\\", "end\\\"", "tab\there", "\\\\"};
         },
         [](const LaunchRequest& request, const Seen& seen) { EXPECT_EQ(seen.args, request.args); }},
        {"environment: unset, set, override, the later entry wins, the mark stays",
         [](LaunchRequest& request, const TempFolder&) {
#ifdef _WIN32
             // Names on Windows are the same in any case.
             request.unset = {"launch_test_drop", "LAUNCH_TEST_ABSENT"};
             request.set.emplace_back("launch_test_over", "mine");
#else
             // The second name is not one the test sets: unsetting a variable that is not there
             // must not disturb the launch.
             request.unset = {"LAUNCH_TEST_DROP", "LAUNCH_TEST_ABSENT"};
             request.set.emplace_back("LAUNCH_TEST_OVER", "mine");
             // The request tries to forge both marks. They must lose to the launch number set
             // below, 4242, and to the host's process id.
             request.set.emplace_back("QUARN_SUPERVISOR_LAUNCH", "99");
             request.set.emplace_back("QUARN_SUPERVISOR", "1");
#endif
             request.set.emplace_back("LAUNCH_TEST_NEW", "first");
             // The value holds a '=' of its own. The probe's line is split at the first '=' after
             // the name, so the rest, " = with space" included, stays in the value.
             request.set.emplace_back("LAUNCH_TEST_NEW", "second = with space");
             request.launch = 4242;
         },
         [](const LaunchRequest&, const Seen& seen) {
             EXPECT_EQ(values(seen, "LAUNCH_TEST_KEEP"), std::vector<std::string>{"host"});
             EXPECT_TRUE(values(seen, "LAUNCH_TEST_DROP").empty());
             EXPECT_EQ(values(seen, "LAUNCH_TEST_NEW"), std::vector<std::string>{"second = with space"});
#ifdef _WIN32
             EXPECT_TRUE(values(seen, "launch_test_drop").empty());
             // One entry for the name, in whatever case, with the new value.
             EXPECT_EQ(values(seen, "launch_test_over"), std::vector<std::string>{"mine"});
             // Nothing may be left under the host's spelling: the request's entry replaces the
             // host's instead of standing beside it.
             EXPECT_TRUE(values(seen, "LAUNCH_TEST_OVER").empty());
#else
             EXPECT_EQ(values(seen, "LAUNCH_TEST_OVER"), std::vector<std::string>{"mine"});
             EXPECT_EQ(values(seen, "QUARN_SUPERVISOR_LAUNCH"), std::vector<std::string>{"4242"});
             // The probe's parent is this test process, so the mark must carry its id and not the
             // "1" from the request.
             EXPECT_EQ(values(seen, "QUARN_SUPERVISOR"), std::vector<std::string>{std::to_string(::getpid())});
#endif
         }},
        {"working folder",
         [](LaunchRequest& request, const TempFolder& folder) { request.folder = folder.mkdir("work folder"); },
         [](const LaunchRequest& request, const Seen& seen) {
             EXPECT_EQ(canonical(seen.facts.at("cwd")), canonical(request.folder));
         }},
#ifndef _WIN32
        {"limits: open files, core size, memory, soft and hard",
         [](LaunchRequest& request, const TempFolder&) {
             // A host without root cannot go above its hard limit, so the wanted 200 files, 1 MiB
             // of core and 8 GiB of memory are lowered to that limit where needed.
             request.limits.openFiles = within(RLIMIT_NOFILE, 200);
             request.limits.coreSize = within(RLIMIT_CORE, 1 << 20);
             request.limits.memory = within(RLIMIT_AS, 8ULL << 30);
         },
         [](const LaunchRequest& request, const Seen& seen) {
             // A limit must be set as both soft and hard, so 200 open files read "200/200" and the
             // program cannot raise its soft limit again.
             EXPECT_EQ(seen.facts.at("nofile"), limitText(*request.limits.openFiles, *request.limits.openFiles));
             EXPECT_EQ(seen.facts.at("core"), limitText(*request.limits.coreSize, *request.limits.coreSize));
             EXPECT_EQ(seen.facts.at("as"), limitText(*request.limits.memory, *request.limits.memory));
         }},
        {"user and group by name, with the user's groups",
         [](LaunchRequest& request, const TempFolder& folder) {
             request.user = "nobody";
             request.group = "nogroup";
             // The probe runs as nobody here, so its working folder is opened to all users below.
             request.folder = folder.mkdir("nobody's");
             ::chmod(request.folder.c_str(), 0777);
         },
         [](const LaunchRequest&, const Seen& seen) {
             const passwd* nobody = ::getpwnam("nobody");
             const group* nogroup = ::getgrnam("nogroup");
             // Inside a lambda ASSERT returns from the lambda alone. It guards the pointers used
             // below, which are null when the host has no such user or group.
             ASSERT_TRUE(nobody && nogroup);
             EXPECT_EQ(seen.facts.at("uid"), std::to_string(nobody->pw_uid));
             EXPECT_EQ(seen.facts.at("gid"), std::to_string(nogroup->gr_gid));
             EXPECT_EQ(sortedList(seen.facts.at("groups")), groupsOf("nobody", nogroup->gr_gid));
         },
         true},
        {"user and group by number",
         [](LaunchRequest& request, const TempFolder&) {
             // The two numbers differ on purpose: a launch that mixed up user and group would
             // show.
             request.user = "65534";
             request.group = "65533";
         },
         [](const LaunchRequest&, const Seen& seen) {
             EXPECT_EQ(seen.facts.at("uid"), "65534");
             EXPECT_EQ(seen.facts.at("gid"), "65533");
         },
         true},
#endif
    };

    int index = 0;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // A file of its own for each row, so that what an earlier probe wrote cannot be taken for
        // this one's.
        const std::string out = folder.child("out/seen" + std::to_string(index++));
        LaunchRequest request = probeRequest(out);
        row.edit(request, folder);
#ifndef _WIN32
        if (row.rootOnly && !root)
        {
            // The same request from a host that is not root: refused, nothing run.
            try
            {
                // Expected to throw. The two lines after it run when it does not: they wait for
                // the probe that should not exist, then record the failure.
                ChildProcess record(qrn::launchProgram(request));
                waitForExit(record);
                ADD_FAILURE() << "launched as " << request.user << " without root";
            }
            catch (const Poco::Exception& e)
            {
                EXPECT_NE(e.message().find("running as user " + request.user + " needs a host that runs as root"),
                          std::string::npos)
                    << e.message();
            }
            // The probe writes this file when it runs, so its absence shows that the refusal came
            // before the program started.
            EXPECT_FALSE(fileExists(out));
            continue;
        }
#endif
        // run() has already required exit code 0 and some output by the time the row's own check
        // starts.
        row.check(request, run(request, out));
    }
}

// One launch that must be refused: how the request differs, and what the
// refusal must say besides the program's path.
struct Refusal
{
    const char* name;
    std::function<void(LaunchRequest&, const TempFolder&)> edit;
    // A part of the message, not the whole of it. It is a std::string because some rows build it
    // from numbers read on the host.
    std::string says;
};

// Each row spoils one thing in an otherwise good request. The launch must throw a Poco exception
// that says what was wrong and names the program's path, and the probe's file must not appear.
TEST_F(LaunchRequestTest, WhatCannotBeAppliedIsRefusedNamingTheProgramAndNothingRuns)
{
#ifdef _WIN32
    // As before settings: the system's refusal.
    const char* const missingFolderSays = "Cannot launch process";
#else
    const char* const missingFolderSays = "working folder";
#endif
    // Not const: on Linux more rows are added below, depending on what this host allows.
    std::vector<Refusal> rows = {
        {"a working folder that does not exist",
         [](LaunchRequest& request, const TempFolder& folder) { request.folder = folder.child("missing"); },
         missingFolderSays},
        {"a variable name with '='",
         [](LaunchRequest& request, const TempFolder&) { request.set.emplace_back("A=B", "c"); },
         "cannot name a variable"},
#ifdef _WIN32
        {"another user", [](LaunchRequest& request, const TempFolder&) { request.user = "nobody"; },
         "running as another user is not supported on Windows"},
        {"another group", [](LaunchRequest& request, const TempFolder&) { request.group = "nogroup"; },
         "running as another user is not supported on Windows"},
#else
        {"an unknown user", [](LaunchRequest& request, const TempFolder&) { request.user = "no-such-user-qrn"; },
         "no such user 'no-such-user-qrn'"},
        {"an unknown group", [](LaunchRequest& request, const TempFolder&) { request.group = "no-such-group-qrn"; },
         "no such group 'no-such-group-qrn'"},
#endif
    };
#ifndef _WIN32
    // Above fs.nr_open no one may raise the open-file limit, root included.
    unsigned long long nrOpen = 0;
    // Stays 0 when the file cannot be read, and the row is then left out. With 1048576 in it the
    // request asks for 1048577.
    std::ifstream("/proc/sys/fs/nr_open") >> nrOpen;
    if (nrOpen > 0)
        rows.push_back({"an open-file limit above the system's",
                        [nrOpen](LaunchRequest& request, const TempFolder&) { request.limits.openFiles = nrOpen + 1; },
                        "limit open_files to " + std::to_string(nrOpen + 1)});
    // Root may raise a hard limit, and above an unlimited one there is nothing to ask for: adding
    // 1 to RLIM_INFINITY would wrap round to 0. The row needs a host with neither.
    const rlimit core = hostLimit(RLIMIT_CORE);
    if (::geteuid() != 0 && core.rlim_max != RLIM_INFINITY)
        rows.push_back(
            {"a core limit above the host's hard one",
             [core](LaunchRequest& request, const TempFolder&) { request.limits.coreSize = core.rlim_max + 1; },
             "limit core_size"});
    // A user's own group comes from its entry. Without an entry there is none to fall back on, so
    // the launch must insist on a group. The row is left out if this host happens to have such a
    // user.
    if (!::getpwuid(3999999))
        rows.push_back({"a user number without an entry, and no group",
                        [](LaunchRequest& request, const TempFolder&) { request.user = "3999999"; },
                        "its group must be given"});
#endif

    int index = 0;
    for (const Refusal& row : rows)
    {
        SCOPED_TRACE(row.name);
        const std::string out = folder.child("out/refused" + std::to_string(index++));
        LaunchRequest request = probeRequest(out);
        row.edit(request, folder);
        try
        {
            ChildProcess record(qrn::launchProgram(request));
            waitForExit(record);
            ADD_FAILURE() << "launched";
        }
        catch (const Poco::Exception& e)
        {
            EXPECT_NE(e.message().find(row.says), std::string::npos) << e.message();
            // With several programs to launch, a refusal is of use when it tells which one it
            // concerns.
            EXPECT_NE(e.message().find(request.path), std::string::npos) << e.message();
        }
        EXPECT_FALSE(fileExists(out));
    }
}

#ifndef _WIN32
// Runs `check` as a user that is not root: here when the test is not root,
// else in a child that has become nobody. The failures it reports, empty
// when none.
std::string asNonRoot(const std::function<std::string()>& check)
{
    // Without root there are no rights to give up, so the check runs in this process and its
    // result is returned directly.
    if (::geteuid() != 0)
        return check();
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody)
        return "no user nobody to become";
    // Copied out of the entry, which lives in storage that a later lookup may overwrite.
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    // The child has its own copy of the memory, so what it finds has to come back as bytes: it
    // writes to the second end, the parent reads from the first.
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::close(pipeFds[0]);
        std::string failures;
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups. setgroups comes first and drops root's extra groups, which setgid would leave in
        // place.
        if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            failures = "cannot become nobody";
        else
            failures = check();
        // The child leaves by _exit, so it runs no destructors or exit handlers and does not go on
        // with the tests as a second copy of the suite. Code 2 tells the parent that the text was
        // not delivered.
        if (::write(pipeFds[1], failures.data(), failures.size()) < 0)
            ::_exit(2);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string failures;
    char buffer[512];
    ssize_t n;
    // The read ends at end of file, which needs the parent's own write end closed, as done above.
    // It also has to come before waitpid: a child whose text filled the pipe would block in write
    // while the parent waited for its exit.
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
        failures.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that crashed or could not write may have sent nothing, and an empty text means
    // success. This addition keeps such an end from passing.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        failures += " (the child as nobody did not finish)";
    return failures;
}

// Being named in a request is no reason for refusal by itself: the host's own user and group are
// accepted, by name or number, while a foreign user or group is refused even when the other half
// is the host's own.
TEST_F(LaunchRequestTest, AHostThatIsNotRootRunsProgramsAsItselfOnly)
{
    // The lambda collects its failures as text instead of using EXPECT, because it may run in a
    // forked child, whose gtest results the parent does not see.
    const std::string failures = asNonRoot([this] {
        std::string failed;
        struct Case
        {
            // An empty `says` means the launch must succeed; otherwise it is the text the refusal
            // must contain.
            std::string user, group, says;
        };
        // Looked up inside the lambda, so after a change of user it finds nobody and not root.
        const passwd* self = ::getpwuid(::geteuid());
        const group* ownGroup = ::getgrgid(::getegid());
        if (!self || !ownGroup)
            return std::string("the host's user or group has no entry");
        const std::string ownUser = self->pw_name, ownGroupName = ownGroup->gr_name;
        const std::vector<Case> cases = {
            {"root", "", "running as user root needs a host that runs as root"},
            {"", "root", "running as group root needs a host that runs as root"},
            {ownUser, "root", "running as group root needs a host that runs as root"},
            {ownUser, ownGroupName, ""},
            {std::to_string(::geteuid()), "", ""},
        };
        int index = 0;
        for (const Case& c : cases)
        {
            const std::string out = folder.child("out/self" + std::to_string(index++));
            LaunchRequest request = probeRequest(out);
            request.user = c.user;
            request.group = c.group;
            const std::string row = "[" + c.user + ":" + c.group + "] ";
            try
            {
                ChildProcess record(qrn::launchProgram(request));
                // Waited for even where a refusal was expected, so that a probe launched by
                // mistake does not outlive its row.
                const int code = waitForExit(record);
                if (!c.says.empty())
                    failed += row + "launched; ";
                else if (code != 0 ||
                         qrn::test::readFile(out).find("uid=" + std::to_string(::geteuid())) == std::string::npos)
                    failed += row + "did not run as the host's own user; ";
            }
            catch (const Poco::Exception& e)
            {
                // A refusal with the expected text adds nothing. One that was not expected, or
                // that says something else, is reported with its message.
                if (c.says.empty() || e.message().find(c.says) == std::string::npos)
                    failed += row + e.message() + "; ";
                if (fileExists(out))
                    failed += row + "refused, but ran; ";
            }
        }
        return failed;
    });
    // Compared with an empty text rather than tested for emptiness, so a failure prints the rows
    // that went wrong.
    EXPECT_EQ(failures, "");
}
#endif

} // namespace
