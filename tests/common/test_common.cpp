// The common services the supervisor and the plugin host rely on: the JSON
// status reply, the folder listing, the thread pool, the notification
// center with its observers, and the reading of request parameters.
#include <quarn/Folders.h>
#include <quarn/JsonReply.h>
#include <quarn/Logging.h>
#include <quarn/NotificationCenter.h>
#include <quarn/Observer.h>
#include <quarn/RequestParameters.h>
#include <quarn/ThreadPool.h>

#include "LogCapture.h"
#include "TempFolder.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Notification.h>
#include <Poco/NotificationCenter.h>
#include <Poco/Observer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <future>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <iconv.h>
#include <unistd.h>
#endif

namespace {

using namespace std::chrono_literals;
using qrn::test::LogCapture;
using qrn::test::TempFolder;

// --- makeJsonDefault ---------------------------------------------------

// Decodes `text` as UTF-8 with the system's own converter, which refuses
// malformed input; false when it does.
bool isValidUtf8(const std::string& text)
{
    // Empty text is valid, but MultiByteToWideChar() takes a length of 0 as an error and returns
    // 0, so it is answered before either converter is asked.
    if (text.empty())
        return true;
#if defined(_WIN32)
    // With no output buffer the call only computes the length needed. MB_ERR_INVALID_CHARS makes
    // it return 0 for malformed input instead of putting in replacement characters.
    return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr,
                                 0) > 0;
#else
    // The byte order is named in the target encoding, so the converter writes no byte order mark
    // that would need room of its own.
    iconv_t cd = ::iconv_open("UTF-32LE", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error("iconv_open failed");
    // iconv() takes a pointer to non-const characters and moves it along, so it works on a copy.
    std::string in = text;
    // A character takes at least one byte in UTF-8 and four in UTF-32, so four times the input is
    // enough: 3 bytes of text get a buffer of 16. Then a failure can only come from the input, not
    // from lack of room.
    std::string out(in.size() * 4 + 4, '\0');
    char* inPtr = &in[0];
    char* outPtr = &out[0];
    std::size_t inLeft = in.size(), outLeft = out.size();
    const std::size_t rc = ::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    ::iconv_close(cd);
    // Malformed and cut-short input both make iconv() return -1.
    return rc != static_cast<std::size_t>(-1) && inLeft == 0;
#endif
}

const std::string replacement = "\xEF\xBF\xBD"; // U+FFFD in UTF-8

// Each reply is checked as raw bytes first, for UTF-8 and control characters, and then parsed
// back, so that an escape counts as right only if a JSON parser reads the same message out of it.
TEST(MakeJsonDefault, IsValidJsonThatCarriesCodeAndMessage)
{
    struct Row
    {
        const char* name;
        int code;
        std::string message;
        // What the parsed "msg" must be: the message itself when it is valid
        // UTF-8, with each byte that is not replaced by U+FFFD otherwise.
        std::string expected;
    };
    // The length is given because a string built from the literal alone would end at the NUL.
    const std::string nul("a\0b", 3);
    // Replacement goes byte by byte, not sequence by sequence: the two bytes E2 9C give two
    // U+FFFD, and the four of F4 90 80 80 give four. In the last row the quote after the bad byte
    // must still be escaped.
    const std::vector<Row> rows = {
        {"plain", 0, "success", "success"},
        {"empty message", -1, "", ""},
        {"lowest code", INT_MIN, "x", "x"},
        {"highest code", INT_MAX, "x", "x"},
        {"double quotes", -1, "say \"hi\"", "say \"hi\""},
        {"backslashes", 3, "C:\\dir\\file \\\"", "C:\\dir\\file \\\""},
        {"slash", 0, "a/b</script>", "a/b</script>"},
        {"named control characters", 0, "a\nb\rc\td\be\ff", "a\nb\rc\td\be\ff"},
        {"other control characters", 0, "\x01\x02\x1f\x7f", "\x01\x02\x1f\x7f"},
        {"embedded NUL", 0, nul, nul},
        {"two-byte UTF-8", 0, "h\xC3\xA9llo w\xC3\xB6rld", "h\xC3\xA9llo w\xC3\xB6rld"},
        {"three-byte UTF-8", 0, "check \xE2\x9C\x93 \xE2\x82\xAC", "check \xE2\x9C\x93 \xE2\x82\xAC"},
        {"four-byte UTF-8", 0, "clef \xF0\x9D\x84\x9E", "clef \xF0\x9D\x84\x9E"},
        {"highest code point", 0, "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"lone continuation byte", 0, "a\x80z", "a" + replacement + "z"},
        {"byte FF", 0, "\xFF", replacement},
        {"truncated sequence", 0, "\xE2\x9C", replacement + replacement},
        {"truncated at the end", 0, "ok\xF0\x9D\x84", "ok" + replacement + replacement + replacement},
        {"overlong slash", 0, "\xC0\xAF", replacement + replacement},
        {"overlong three-byte", 0, "\xE0\x80\xAF", replacement + replacement + replacement},
        {"surrogate", 0, "\xED\xA0\x80", replacement + replacement + replacement},
        {"beyond U+10FFFF", 0, "\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},
        {"invalid then quote", 0, "\xFE\"", replacement + "\""},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        const std::string json = makeJsonDefault(row.code, row.message);
        EXPECT_TRUE(isValidUtf8(json)) << json;
        // JSON allows no raw character below 0x20 inside a string. The cast matters where char is
        // signed: there a UTF-8 byte such as C3 would be negative and fail the comparison.
        for (const char c : json)
            EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "raw control character in " << json;

        Poco::JSON::Parser parser;
        Poco::Dynamic::Var parsed;
        // The checks that the rest of the row depends on are ASSERTs: without a parsed object
        // there is nothing to look the fields up in.
        ASSERT_NO_THROW(parsed = parser.parse(json)) << json;
        const auto object = parsed.extract<Poco::JSON::Object::Ptr>();
        ASSERT_TRUE(object);
        // Two fields and no more: together with the two lookups below, this rules out any extra
        // one.
        EXPECT_EQ(object->size(), 2u) << json;
        ASSERT_TRUE(object->has("code"));
        ASSERT_TRUE(object->has("msg"));
        EXPECT_EQ(object->getValue<int>("code"), row.code);
        EXPECT_EQ(object->getValue<std::string>("msg"), row.expected) << json;
    }
}

// --- listFilesRecursively -----------------------------------------------

// A name of the listing tree as the platform spells it: a program is an
// executable file on POSIX and a ".exe" file on Windows, a library a ".so" or
// a ".dll" file. Empty where the platform has no such file.
std::string named(const char* posix, const char* windows)
{
#if defined(_WIN32)
    (void)posix;
    return windows;
#else
    (void)windows;
    return posix;
#endif
}

// A tree with programs, libraries, other files, and (where there are
// symbolic links) a link loop and links that lead nowhere.
struct ListingTree
{
    TempFolder root;

    ListingTree()
    {
        // The last argument is given for the files that the POSIX rows expect among the programs.
        // A file such as sub/deeper/notes goes without it and must not be listed.
        root.write(named("b.sh", "b.exe"), "#!/bin/sh\n", true);
        root.write(named("a.so", "a.dll"), "lib");
        root.write("c.txt", "text");
        // Both a program and a library: only POSIX has such a file.
        if (const std::string both = named("exe.so", ""); !both.empty())
            root.write(both, "both", true);
        // Extensions in capitals: Windows reads them as any other.
        if (const std::string upper = named("", "e.EXE"); !upper.empty())
            root.write(upper, "program");
        if (const std::string upper = named("", "F.Dll"); !upper.empty())
            root.write(upper, "lib");
        root.write(named("libQuarnPluginX.so", "QuarnPluginX.dll"), "lib");
        root.write(named("sub/z", "sub/z.exe"), "#!/bin/sh\n", true);
        root.write(named("sub/libQuarnPluginY.so", "sub/QuarnPluginY.dll"), "lib");
        root.write(named("sub/deeper/d", "sub/deeper/d.exe"), "#!/bin/sh\n", true);
        // The name ends in ".1", so it is no library here although ".so" or ".dll" stands inside
        // it.
        root.write(named("sub/deeper/libfoo.so.1", "sub/deeper/foo.dll.1"), "versioned, not a library");
        root.write(named("sub/deeper/notes", "sub/deeper/notes.exe.txt"), "not a program");
        // A folder whose name matches the filter: the filter is on file names.
        root.write(named("QuarnPluginDir/plain.so", "QuarnPluginDir/plain.dll"), "lib");
        root.mkdir("empty");
        // The links come after the files, when the folders they are put in exist. A relative
        // target counts from the folder that holds the link: from sub/deeper, ".." is sub and
        // "../.." is the top of the tree.
        link(".", "loop");              // a folder that contains itself
        link("../..", "sub/deeper/up"); // a way back to the top
        // A symbolic link can be made whether or not its target resolves, so this one and the
        // dangling one succeed here and only fail when something follows them.
        link("selfloop", "selfloop");   // a link to itself
        link("missing", "dangling");
    }

    // The target is stored in the link as it stands, while the name is a path below the root. A
    // link that cannot be made throws, so that the tests do not pass on a tree without its loops.
    void link(const std::string& target, const std::string& name) const
    {
#if defined(_WIN32)
        // Making symbolic links takes a privilege on Windows.
        (void)target;
        (void)name;
#else
        if (::symlink(target.c_str(), root.child(name).c_str()) != 0)
            throw std::runtime_error("symlink " + name);
#endif
    }

    /// `names` as full paths, the empty ones left out.
    std::vector<std::string> full(const std::vector<std::string>& names) const
    {
        // The order of the names is kept, so a caller that compares with a sorted listing has to
        // sort the result itself.
        std::vector<std::string> out;
        for (const auto& n : names)
            if (!n.empty())
                out.push_back(root.child(n));
        return out;
    }
};

// Runs `listing` on a thread of its own and waits for it with a deadline, so
// that a listing that loops through the tree's links fails the test instead
// of hanging it. The deadline is long: a listing takes milliseconds, but on a
// busy machine a new thread may wait much longer to start.
std::list<std::string> listWithDeadline(const std::function<std::list<std::string>()>& listing)
{
#if defined(_WIN32)
    // The tree has no links there (see ListingTree::link), so nothing can
    // loop; and under Wine on a loaded machine a new thread's start alone has
    // taken longer than the deadline.
    return listing();
#else
    // The promise is shared with the thread because that thread is detached and may still be
    // running when this function has thrown at the deadline. A future from std::async would not
    // do, as its destructor waits for the task to end.
    auto done = std::make_shared<std::promise<std::list<std::string>>>();
    std::future<std::list<std::string>> result = done->get_future();
    std::thread([done, listing] {
        // An exception that left the thread's function would end the whole process. Stored in the
        // promise, it is thrown again by get() on the test's thread.
        try
        {
            done->set_value(listing());
        }
        catch (...)
        {
            done->set_exception(std::current_exception());
        }
    }).detach();
    // Only a timeout gets in here; a listing that threw counts as ready and is told of by get()
    // below.
    if (result.wait_for(120s) != std::future_status::ready)
        throw std::runtime_error("listing did not finish within 120 s");
    return result.get();
#endif
}

// The comparison is exact, in order and number, so a file listed a second time through one of the
// link loops fails it as well as one that is missing.
TEST(ListFilesRecursively, ListsMatchingFilesSortedAndRecursively)
{
    const ListingTree tree;
    struct Row
    {
        const char* name;
        qrn::ListFileType type;
        std::string filter;
        std::vector<std::string> expected; // relative to the tree, any order
    };
    // exe.so stands in both of the first two rows, as it is executable and has a library's
    // extension. A name that is empty on this platform drops out in full().
    const std::vector<Row> rows = {
        {"programs",
         qrn::ListFileProgram,
         "",
         {named("b.sh", "b.exe"), named("exe.so", ""), named("", "e.EXE"), named("sub/z", "sub/z.exe"),
          named("sub/deeper/d", "sub/deeper/d.exe")}},
        {"libraries",
         qrn::ListFileLibrary,
         "",
         {named("a.so", "a.dll"), named("exe.so", ""), named("", "F.Dll"),
          named("libQuarnPluginX.so", "QuarnPluginX.dll"), named("sub/libQuarnPluginY.so", "sub/QuarnPluginY.dll"),
          named("QuarnPluginDir/plain.so", "QuarnPluginDir/plain.dll")}},
        {"plugin libraries",
         qrn::ListFileLibrary,
         "QuarnPlugin",
         {named("libQuarnPluginX.so", "QuarnPluginX.dll"), named("sub/libQuarnPluginY.so", "sub/QuarnPluginY.dll")}},
        {"filter is a part of the name",
         qrn::ListFileLibrary,
         "PluginY",
         {named("sub/libQuarnPluginY.so", "sub/QuarnPluginY.dll")}},
        {"filter case counts", qrn::ListFileLibrary, "quarnplugin", {}},
        {"filter on programs", qrn::ListFileProgram, "z", {named("sub/z", "sub/z.exe")}},
        {"filter matches only a folder", qrn::ListFileProgram, "deeper", {}},
        {"nothing matches", qrn::ListFileProgram, "no such name", {}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::vector<std::string> expected = tree.full(row.expected);
        // The sort is by the bytes of the full path, so capitals come before small letters:
        // QuarnPluginDir/plain.so stands before a.so.
        std::sort(expected.begin(), expected.end());

        // The listing fills a list of its own and returns it through the future, so the test's
        // thread never reads a list that is still being written.
        const std::list<std::string> got = listWithDeadline([&] {
            std::list<std::string> out;
            qrn::listFilesRecursively(Poco::Path(tree.root.path()), out, row.type, row.filter);
            return out;
        });
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), expected);
    }
}

// What the list held must stay in front. An absolute POSIX path starts with "/", which sorts
// before "a", so sorting the whole list instead of the new entries alone would move "already
// there" to the end.
TEST(ListFilesRecursively, AppendsToWhatTheListHolds)
{
    const ListingTree tree;
    const std::list<std::string> out = listWithDeadline([&] {
        std::list<std::string> list = {"already there"};
        qrn::listFilesRecursively(Poco::Path(tree.root.path()), list, qrn::ListFileLibrary, "QuarnPlugin");
        return list;
    });
    const std::vector<std::string> expected = {"already there",
                                               tree.root.child(named("libQuarnPluginX.so", "QuarnPluginX.dll")),
                                               tree.root.child(
                                                   named("sub/libQuarnPluginY.so", "sub/QuarnPluginY.dll"))};
    EXPECT_EQ(std::vector<std::string>(out.begin(), out.end()), expected);
}

TEST(ListFilesRecursively, ThrowsNamingAFolderThatIsNotThere)
{
    const TempFolder temp;
    const std::string file = temp.write("a-file", "x");
    // In the second row a folder further up is missing too, yet the message has to hold the whole
    // path that was asked for.
    const std::vector<std::pair<const char*, std::string>> rows = {
        {"missing folder", temp.child("no-such-folder")},
        {"missing parent", temp.child("no/such/folder")},
        {"a file, not a folder", file},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.first);
        std::list<std::string> out;
        try
        {
            qrn::listFilesRecursively(Poco::Path(row.second), out, qrn::ListFileProgram, "");
            // Reached only when the call returned. ADD_FAILURE records the failure without
            // throwing, so the handler below does not run for it.
            ADD_FAILURE() << "no exception";
        }
        catch (const Poco::Exception& e)
        {
            EXPECT_NE(e.displayText().find(row.second), std::string::npos) << e.displayText();
        }
        // The list must still be empty after the exception, so a caller sees no partial result.
        EXPECT_TRUE(out.empty());
    }
}

#if !defined(_WIN32)
// A sub-folder that cannot be read is named in an error line, and the rest
// is listed as before.
TEST(ListFilesRecursively, NamesASubFolderItCannotRead)
{
    // Root can read a folder whatever its mode, so the error that the test looks for would not
    // come up. GTEST_SKIP returns from the test here.
    if (::geteuid() == 0)
        GTEST_SKIP() << "running as root, where folder permissions do not apply";
    const TempFolder temp;
    temp.mkdir("locked");
    // The inner file has to be written before the folder's mode goes to 0, as nothing can be made
    // in it afterwards.
    const std::string inside = temp.write("locked/prog", "#!/bin/sh\n");
    const std::string outside = temp.write("prog", "#!/bin/sh\n");
    // Both files are made programs, so the one inside can be missing from the list only because
    // its folder was not read.
    Poco::File(inside).setExecutable(true);
    Poco::File(outside).setExecutable(true);
    ::chmod(temp.child("locked").c_str(), 0);
    qrn::test::LogCapture log(Poco::Message::PRIO_ERROR);
    std::list<std::string> out;
    qrn::listFilesRecursively(Poco::Path(temp.path()), out, qrn::ListFileProgram, "");
    ::chmod(temp.child("locked").c_str(), 0755);
    // The folder has its mode back before anything is checked, so a failed check does not leave it
    // locked.
    EXPECT_EQ(std::list<std::string>{outside}, out);
    // Exactly one line: the folder is neither passed over in silence nor told of twice.
    EXPECT_EQ(1u, log.count("cannot read " + temp.child("locked"))) << log.dump();
}
#endif

// --- ThreadPool -----------------------------------------------------------

// Counts down to zero; waiters wake when it gets there.
class Latch
{
public:
    explicit Latch(std::size_t count) : count_(count) {}
    // A call at zero does nothing, which keeps the unsigned count from wrapping round. The notify
    // happens under the lock, so a waiter cannot return from wait(), and perhaps destroy the
    // latch, between the last decrement and the notify.
    void countDown()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_ > 0 && --count_ == 0)
            done_.notify_all();
    }
    // True as soon as the count is zero, also when it was zero before the call; false when the
    // deadline passes first. The predicate is checked again after each wake-up, so a spurious one
    // does not end the wait.
    bool wait(std::chrono::milliseconds deadline)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return done_.wait_for(lock, deadline, [this] { return count_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    // Read and written only with mutex_ held, once the constructor is done.
    std::size_t count_;
};

// Each job has an index and leaves its traces in the slots of that index, so that afterwards a
// lost job, a repeated one and one run on the wrong thread can be told apart.
TEST(ThreadPool, BurstOfJobsRunsEachOnceOnPoolThreads)
{
    constexpr std::size_t jobs = 10000;
    constexpr std::size_t producers = 4;
    qrn::ThreadPool one(1), four(4);
    const std::vector<std::pair<const char*, qrn::ThreadPool*>> rows = {
        {"default pool", &qrn::ThreadPool::defaultPool()},
        {"one worker", &one},
        {"four workers", &four},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.first);
        qrn::ThreadPool& pool = *row.second;
        // The atomics cannot be copied, so the vector is made at its full size, with every count
        // at zero, and never grows.
        std::vector<std::atomic<int>> runs(jobs);
        std::vector<std::thread::id> producerOf(jobs);
        // Each job writes its own element only, so these plain ids need no lock among the workers.
        std::vector<std::thread::id> ranOn(jobs);
        Latch finished(jobs);

        // Several threads hand in jobs at once, as the server threads do.
        std::vector<std::thread> threads;
        for (std::size_t p = 0; p < producers; ++p)
            threads.emplace_back([&, p] {
                // The producers share out the indexes by stride: with four of them, producer 1
                // hands in 1, 5, 9 and so on, 2500 jobs each, and no index is handed in by two.
                for (std::size_t i = p; i < jobs; i += producers)
                {
                    producerOf[i] = std::this_thread::get_id();
                    pool.start([&, i] {
                        // The thread's id and the count are written before countDown(). The
                        // latch's mutex then makes them visible to the test's thread once its
                        // wait() has returned.
                        ranOn[i] = std::this_thread::get_id();
                        runs[i].fetch_add(1);
                        finished.countDown();
                    });
                }
            });
        // The producers use locals of this round by reference, so they must have ended before it
        // does. The join also makes what they wrote to producerOf visible here.
        for (auto& t : threads)
            t.join();
        ASSERT_TRUE(finished.wait(60s)) << "not every job ran within 60 s";

        // The latch only counts calls, so a job that ran twice could make up for one that never
        // ran. That is why each index is looked at by itself.
        std::set<std::thread::id> workers;
        std::size_t onProducer = 0, notOnce = 0;
        for (std::size_t i = 0; i < jobs; ++i)
        {
            notOnce += runs[i].load() != 1;
            // Neither the thread that handed the job in nor the test's own thread may have run it:
            // start() must not do the work in place.
            onProducer += ranOn[i] == producerOf[i] || ranOn[i] == std::this_thread::get_id();
            workers.insert(ranOn[i]);
        }
        EXPECT_EQ(notOnce, 0u) << "jobs that did not run exactly once";
        EXPECT_EQ(onProducer, 0u) << "jobs that ran on the thread that started them";
        // An upper bound only, as a worker may get no job at all when the others are quick enough.
        EXPECT_LE(workers.size(), pool.threadCount());
    }
}

TEST(ThreadPool, SlowJobDoesNotHoldUpTheOthers)
{
    // There is no pool of one here: its only worker would be held by the slow job, and the quick
    // ones would rightly have to wait.
    qrn::ThreadPool two(2), four(4);
    const std::vector<std::pair<const char*, qrn::ThreadPool*>> rows = {
        {"two workers", &two},
        {"four workers", &four},
        {"default pool", &qrn::ThreadPool::defaultPool()},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.first);
        qrn::ThreadPool& pool = *row.second;
        // The latches are shared with the jobs, since a failed ASSERT leaves the test while a job
        // may still use them.
        auto release = std::make_shared<Latch>(1);
        auto blocked = std::make_shared<Latch>(1);
        // The job first tells that it holds a worker, then waits. Its 60 s are longer than the 30
        // s the quick jobs get, so it does not free its worker while they are still being waited
        // for; the limit lets it end even if the release never comes.
        pool.start([release, blocked] {
            blocked->countDown();
            release->wait(60s);
        });
        // The quick jobs are queued only once the slow one is known to be running; otherwise they
        // might all be done before it starts, and the test would show nothing.
        ASSERT_TRUE(blocked->wait(30s));

        // Queued behind the blocked job, in bursts and one by one.
        constexpr std::size_t quick = 200;
        auto done = std::make_shared<Latch>(quick);
        for (std::size_t i = 0; i < quick; ++i)
        {
            pool.start([done] { done->countDown(); });
            // A pause after the jobs 0, 50, 100 and 150 gives the workers time to empty the queue,
            // so jobs arrive at idle workers as well as at busy ones.
            if (i % 50 == 0)
                std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(done->wait(30s)) << "quick jobs waited for the blocked one";
        // Only after the check: a release before it would let the blocked worker help with the
        // quick jobs.
        release->countDown();
    }
}

TEST(ThreadPool, ExceptionFromAJobIsLoggedAndThePoolGoesOn)
{
    struct Row
    {
        const char* name;
        std::function<void()> job;
        std::string line; // the critical line expected
    };
    // Made outside the table because the row needs it twice, once to throw and once for the text
    // expected in the log.
    const Poco::InvalidArgumentException poco("bad job input");
    // Poco's exceptions derive from std::exception, but their what() gives only the name of the
    // kind. The first row therefore needs a handler of its own in the pool: with what() alone "bad
    // job input" would be lost from the line.
    const std::vector<Row> rows = {
        {"Poco exception", [poco] { throw poco; }, "exception in pool job: " + poco.displayText()},
        {"std exception", [] { throw std::runtime_error("plain failure"); }, "exception in pool job: plain failure"},
        {"anything else", [] { throw 42; }, "unknown exception in pool job"},
    };
    qrn::ThreadPool one(1);
    const std::vector<std::pair<const char*, qrn::ThreadPool*>> pools = {
        {"one worker", &one},
        {"default pool", &qrn::ThreadPool::defaultPool()},
    };
    for (const auto& pool : pools)
        for (const Row& row : rows)
        {
            SCOPED_TRACE(std::string(pool.first) + ", " + row.name);
            // A new capture for each row, in place before the job starts, so the line cannot be
            // written before anyone listens.
            LogCapture log;
            pool.second->start(row.job);
            // The line is written on a worker's thread, some time after start() has returned, so
            // it has to be waited for.
            ASSERT_TRUE(log.waitFor(row.line, 1, Poco::Message::PRIO_CRITICAL)) << log.dump();
            const auto lines = log.find(row.line, Poco::Message::PRIO_CRITICAL);
            ASSERT_EQ(lines.size(), 1u) << log.dump();
            // The whole text is compared, so nothing may be added before or after the exception's
            // own words.
            EXPECT_EQ(lines[0].text, row.line);
            // The line must name the place in the pool's source where it was logged.
            EXPECT_NE(lines[0].file.find("ThreadPool.cpp"), std::string::npos) << lines[0].file;
            EXPECT_GT(lines[0].line, 0);

            // The same worker takes the next job.
            auto after = std::make_shared<Latch>(1);
            pool.second->start([after] { after->countDown(); });
            EXPECT_TRUE(after->wait(30s));
        }
}

// Two workers need at least 5 ms for 500 jobs of 20 microseconds or more, so stop() is likely to
// be called with jobs still queued. It must return only after the last one, as the count is read
// right after it.
TEST(ThreadPool, StopRunsWhatIsQueuedAndThePoolCanBeUsedAgain)
{
    qrn::ThreadPool pool(2);
    std::atomic<int> ran{0};
    for (int i = 0; i < 500; ++i)
        pool.start([&ran] {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            ran.fetch_add(1);
        });
    pool.stop();
    EXPECT_EQ(ran.load(), 500) << "stop() returned before the queued jobs ran";

    // Nothing is called between stop() and start(), so start() alone must bring the pool back to
    // work.
    auto again = std::make_shared<Latch>(1);
    pool.start([again] { again->countDown(); });
    EXPECT_TRUE(again->wait(30s)) << "a job started after stop() did not run";
    pool.stop();
}

// --- NotificationCenter and Observer ---------------------------------------

class NamedNotification : public Poco::Notification
{
public:
    // Poco's own name() gives the name of the class, so a name for each object needs the override
    // below. The tests post names that an observer does or does not listen for.
    explicit NamedNotification(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }

private:
    std::string name_;
};

// A qrn::Observer registered on Poco's default center the way the plugin
// host registers its own: through a Poco::Observer bound to handle().
struct Subscription
{
    // Must stand before the adapter: members are initialised in the order of their declaration,
    // and the adapter is built from *observer.
    std::shared_ptr<qrn::Observer> observer;
    Poco::Observer<qrn::Observer, Poco::Notification> adapter;

    Subscription(std::string name, qrn::Observer::Handler handler)
        : observer(qrn::Observer::createInstance(std::move(name), std::move(handler))),
          adapter(*observer, &qrn::Observer::handle)
    {
        // The center keeps a copy of the adapter, and that copy points to the observer without
        // owning it.
        Poco::NotificationCenter::defaultCenter().addObserver(adapter);
    }
    // Taken off the center before the members go, so that no later notification is passed to an
    // observer that has been destroyed. The center finds its copy by comparing object and method.
    ~Subscription() { Poco::NotificationCenter::defaultCenter().removeObserver(adapter); }
};

TEST(Observer, PassesOnlyNotificationsOfItsNameOnThePostingThread)
{
    std::vector<std::string> received;
    std::vector<std::thread::id> threads;
    // The handler writes to the test's locals without a lock, which works because delivery happens
    // on the posting thread.
    Subscription subscription("Alpha", [&](Poco::Notification* n) {
        received.push_back(n->name());
        threads.push_back(std::this_thread::get_id());
    });
    EXPECT_EQ(subscription.observer->name(), "Alpha");

    struct Row
    {
        const char* name;
        std::string posted;
        bool delivered;
    };
    // Only an exact match is delivered: neither another letter case nor a longer name that starts
    // with "Alpha" will do.
    const std::vector<Row> rows = {
        {"its own name", "Alpha", true},     {"another name", "Beta", false}, {"letter case differs", "alpha", false},
        {"longer name", "AlphaBeta", false}, {"empty name", "", false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        received.clear();
        threads.clear();
        // The AutoPtr takes over the one reference a new notification starts with, so the count is
        // 1 before the post and must be 1 again after it.
        Poco::AutoPtr<Poco::Notification> n(new NamedNotification(row.posted));
        qrn::NotificationCenter::defaultCenter().postNotification(n);
        if (row.delivered)
        {
            // Checked right after the post with no wait, so the handler must have run before
            // postNotification() returned.
            EXPECT_EQ(received, std::vector<std::string>{row.posted});
            EXPECT_EQ(threads, std::vector<std::thread::id>{std::this_thread::get_id()});
        }
        else
        {
            EXPECT_TRUE(received.empty());
        }
        // Every reference taken for the delivery has been given back.
        EXPECT_EQ(n->referenceCount(), 1);
    }
}

TEST(Observer, ExceptionOfTheHandlerReachesThePosterAndReleasesTheNotification)
{
    Subscription subscription("Throwing", [](Poco::Notification*) { throw std::runtime_error("handler failed"); });
    Poco::AutoPtr<Poco::Notification> n(new NamedNotification("Throwing"));
    // The exception has to pass through the observer and the center to the caller, neither
    // swallowed nor turned into another type.
    EXPECT_THROW(qrn::NotificationCenter::defaultCenter().postNotification(n), std::runtime_error);
    // The reference taken for the handler must be given back while the exception unwinds too; a
    // release placed after the handler's call would be skipped and leave the count at 2.
    EXPECT_EQ(n->referenceCount(), 1);
}

// The counters sit on Poco's default center while the posts go to qrn's, so the two have to lead
// to the same observers.
TEST(NotificationCenter, PostReachesEveryObserverOfPocosDefaultCenter)
{
    struct Counter
    {
        std::vector<std::string> names;
        void on(Poco::Notification* n)
        {
            // Poco::Observer takes a reference for the callback before it calls it. An AutoPtr
            // made from the plain pointer adds none, so it gives back just that one at the end of
            // the scope.
            Poco::AutoPtr<Poco::Notification> owned(n); // Poco::Observer passes a reference
            names.push_back(n->name());
        }
    };
    Counter first, second;
    Poco::Observer<Counter, Poco::Notification> a(first, &Counter::on), b(second, &Counter::on);
    Poco::NotificationCenter::defaultCenter().addObserver(a);
    Poco::NotificationCenter::defaultCenter().addObserver(b);

    for (const std::string name : {"One", "Two"})
        qrn::NotificationCenter::defaultCenter().postNotification(new NamedNotification(name));

    // Both are taken off before the checks, as the center lives on after the test while the two
    // counters are its locals.
    Poco::NotificationCenter::defaultCenter().removeObserver(a);
    Poco::NotificationCenter::defaultCenter().removeObserver(b);
    const std::vector<std::string> expected = {"One", "Two"};
    EXPECT_EQ(first.names, expected);
    EXPECT_EQ(second.names, expected);
    // Each call must give the same object, not a new one.
    EXPECT_EQ(&qrn::NotificationCenter::defaultCenter(), &qrn::NotificationCenter::defaultCenter());
}

// --- readRequestParameters -------------------------------------------------

TEST(ReadRequestParameters, ReadsQueryAndFormBody)
{
    const std::string form = "application/x-www-form-urlencoded";
    struct Row
    {
        const char* name;
        std::string uri;
        std::string contentType;
        std::string body;
        qrn::RequestParams expected;
    };
    // A plus turns into a space before the percent escapes are decoded, so "%2B" stays a plus:
    // "a+b?c+d%2B" becomes "a b?c d+". Likewise the split at "&" and "=" comes first, so an
    // escaped "%26" ends up inside a value. Where a name comes twice the later one counts, and the
    // body counts as later than the query.
    const std::vector<Row> rows = {
        {"no query", "/p", "", "", {}},
        {"empty query", "/p?", "", "", {}},
        {"query fields", "/p?a=1&b=two", "", "", {{"a", "1"}, {"b", "two"}}},
        {"plus is a space", "/p?msg=hello+big+world", "", "", {{"msg", "hello big world"}}},
        {"plus is a space beside a question mark", "/p?q=a+b?c+d%2B", "", "", {{"q", "a b?c d+"}}},
        {"percent escapes", "/p?x=%41%62%2B%26%3D%25%20", "", "", {{"x", "Ab+&=% "}}},
        {"lower-case hex", "/p?x=%c3%a9", "", "", {{"x", "\xC3\xA9"}}},
        {"escaped name", "/p?na%6De=v&a+b=c", "", "", {{"name", "v"}, {"a b", "c"}}},
        {"name without value", "/p?flag&x=1", "", "", {{"flag", ""}, {"x", "1"}}},
        {"empty value", "/p?a=&b", "", "", {{"a", ""}, {"b", ""}}},
        {"empty fields skipped", "/p?&a=1&&b=2&", "", "", {{"a", "1"}, {"b", "2"}}},
        {"value holds '='", "/p?eq=a=b", "", "", {{"eq", "a=b"}}},
        {"last of a repeated name wins", "/p?a=1&a=2", "", "", {{"a", "2"}}},
        {"names are case-sensitive", "/p?a=1&A=2", "", "", {{"a", "1"}, {"A", "2"}}},
        {"fragment is not query", "/p?a=1#b=2", "", "", {{"a", "1"}}},
        {"absolute URI", "http://127.0.0.1:8790/p?a=1", "", "", {{"a", "1"}}},
        {"form body", "/p", form, "ip=1.2.3.4&port=80", {{"ip", "1.2.3.4"}, {"port", "80"}}},
        {"body wins over query", "/p?a=query&b=query", form, "a=body", {{"a", "body"}, {"b", "query"}}},
        {"form type with charset", "/p", form + "; charset=UTF-8", "a=%C3%A9+x", {{"a", "\xC3\xA9 x"}}},
        {"form type in capitals", "/p", "Application/X-WWW-Form-Urlencoded", "a=1", {{"a", "1"}}},
        {"other body type is not read as form", "/p?q=1", "text/plain", "a=1", {{"q", "1"}}},
        {"json body is not read as form", "/p", "application/json", "{\"a\":1}", {}},
        {"no content type", "/p", "", "a=1", {}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::istringstream body(row.body);
        // The length handed over is the body's true size, also in the rows whose type is not a
        // form's, where the body must add no fields.
        EXPECT_EQ(qrn::readRequestParameters(row.uri, row.contentType, body, static_cast<long long>(row.body.size())),
                  row.expected);
    }
}

// On a connection that is kept open, the bytes after the body belong to the next request, so
// reading even one too many would damage that one.
TEST(ReadRequestParameters, ReadsTheDeclaredLengthOnly)
{
    struct Row
    {
        const char* name;
        std::string stream;
        long long length;
        qrn::RequestParams expected;
        std::string left; // what the next request on the connection starts with
    };
    // "a=1&b=2" is 7 bytes long, so the reader has to stop right before "GET /next". With -1 there
    // is no length to go by, and it reads until the stream ends.
    const std::vector<Row> rows = {
        {"declared length", "a=1&b=2GET /next", 7, {{"a", "1"}, {"b", "2"}}, "GET /next"},
        {"shorter than declared", "a=1", 3, {{"a", "1"}}, ""},
        {"zero length reads nothing", "a=1", 0, {}, "a=1"},
        {"unknown length (chunked) reads to the end", "a=1&b=2", -1, {{"a", "1"}, {"b", "2"}}, ""},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::istringstream body(row.stream);
        EXPECT_EQ(qrn::readRequestParameters("/p", "application/x-www-form-urlencoded", body, row.length),
                  row.expected);
        // A read that reached the end leaves the stream's state flags set, and then nothing more
        // could be taken from it. Clearing them lets the leftover be read, or be found empty.
        body.clear();
        // The extra parentheses round the first argument keep the line from being parsed as the
        // declaration of a function.
        std::string left((std::istreambuf_iterator<char>(body)), std::istreambuf_iterator<char>());
        EXPECT_EQ(left, row.left);
    }
}

TEST(ReadRequestParameters, RefusesWhatGoesBeyondItsBounds)
{
    const qrn::RequestLimits defaults;
    // Small bounds keep the rows readable; the rows with the defaults show where those lie: 100
    // fields, 16 KiB for a value and 64 KiB for a body.
    qrn::RequestLimits small;
    small.maxBody = 32;
    small.maxFields = 3;
    small.maxValueLength = 4;

    // Joins n fields with "&" and numbers their names, so fields(3, "q") gives "q0=v&q1=v&q2=v"
    // and no name repeats.
    const auto fields = [](int n, const std::string& prefix) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += (i ? "&" : "") + prefix + std::to_string(i) + "=v";
        return out;
    };
    // Limit400 and Limit413 are both a RequestLimitException and differ in the status it carries;
    // Malformed is a Poco::SyntaxException.
    enum Outcome
    {
        Accepted,
        Limit400,
        Limit413,
        Malformed
    };
    struct Row
    {
        const char* name;
        const qrn::RequestLimits& limits;
        std::string uri;
        std::string body;
        // The mark is -2 because -1 already has a meaning of its own, a body of unknown length.
        long long length; // -2: the body's size
        Outcome outcome;
        std::string type = "application/x-www-form-urlencoded";
    };
    // Most bounds are tried at the last value allowed and one beyond. Fields of query and body add
    // up: 60 and 41 are 101, one over the default. Bodies of "&" alone hold no fields, so only
    // their size can be refused: "a=1" and 29 of them make the 32 bytes allowed. A declared length
    // of 33 is refused although the stream holds just 3 bytes.
    const std::vector<Row> rows = {
        {"fields at the bound", small, "/p?" + fields(3, "q"), "", -2, Accepted},
        {"fields beyond the bound", small, "/p?" + fields(4, "q"), "", -2, Limit400},
        {"query and body together", small, "/p?" + fields(2, "q"), fields(2, "b"), -2, Limit400},
        {"repeated names count", small, "/p?a=1&a=2&a=3&a=4", "", -2, Limit400},
        {"default field bound", defaults, "/p?" + fields(100, "q"), "", -2, Accepted},
        {"beyond the default field bound", defaults, "/p?" + fields(60, "q"), fields(41, "b"), -2, Limit400},
        {"value at the bound", small, "/p?a=abcd", "", -2, Accepted},
        {"value beyond the bound", small, "/p?a=abcde", "", -2, Limit400},
        {"bound is on the decoded value", small, "/p?a=%41%41%41%41", "", -2, Accepted},
        {"decoded value beyond the bound", small, "/p?a=%41%41%41%41%41", "", -2, Limit400},
        {"name beyond the bound", small, "/p?abcde=1", "", -2, Limit400},
        {"default value bound", defaults, "/p", "a=" + std::string(16 * 1024, 'x'), -2, Accepted},
        {"beyond the default value bound", defaults, "/p", "a=" + std::string(16 * 1024 + 1, 'x'), -2, Limit400},
        {"body at the bound", small, "/p", "a=1" + std::string(29, '&'), -2, Accepted},
        {"declared body beyond the bound", small, "/p", "a=1", 33, Limit413},
        {"chunked body beyond the bound", small, "/p", std::string(33, '&'), -1, Limit413},
        {"default body bound", defaults, "/p", std::string(64 * 1024, '&'), -2, Accepted},
        {"beyond the default body bound", defaults, "/p", std::string(64 * 1024 + 1, '&'), -2, Limit413},
        {"body that is not a form still counts", small, "/p", std::string(40, 'x'), -2, Limit413, "text/plain"},
        {"percent without digits", defaults, "/p?a=%zz", "", -2, Malformed},
        {"percent with one digit", defaults, "/p?a=%4", "", -2, Malformed},
        {"percent at the end", defaults, "/p?a=1%", "", -2, Malformed},
        {"percent in a name", defaults, "/p?%g1=1", "", -2, Malformed},
        {"bad escape in the body", defaults, "/p", "a=%%", -2, Malformed},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::istringstream body(row.body);
        const long long length = row.length == -2 ? static_cast<long long>(row.body.size()) : row.length;
        try
        {
            qrn::readRequestParameters(row.uri, row.type, body, length, row.limits);
            // Reached only if nothing was thrown, so a row that expects a refusal fails here.
            EXPECT_EQ(row.outcome, Accepted) << "accepted";
        }
        catch (const qrn::RequestLimitException& e)
        {
            EXPECT_EQ(e.status(), row.outcome == Limit413 ? 413 : 400) << e.displayText();
            // Needed beside the status check: for a row that expects Accepted or Malformed that
            // check compares with 400, and a wrong refusal with 400 would get past it.
            EXPECT_TRUE(row.outcome == Limit400 || row.outcome == Limit413) << e.displayText();
            EXPECT_FALSE(e.message().empty());
        }
        catch (const Poco::SyntaxException& e)
        {
            // An exception of any type not caught here leaves the test body, and gtest reports it
            // as a failure.
            EXPECT_EQ(row.outcome, Malformed) << e.displayText();
        }
    }
}

} // namespace
