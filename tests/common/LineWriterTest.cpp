// The writer of the process's stderr lines, on a pipe whose reader the test
// holds back and lets go: what a write costs the caller when nobody reads,
// what the reader gets afterwards, and what the end of the writer gives up.
#include "base/LineWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace qrn::test {
namespace {

/// A pipe and a reader thread that reads it only while told to, keeping
/// everything read.
class HeldPipe
{
public:
    HeldPipe()
    {
        if (::pipe(fds_) != 0)
            throw std::runtime_error("pipe");
        reader_ = std::thread([this] { read(); });
    }
    ~HeldPipe()
    {
        stop_ = true;
        reader_.join();
        ::close(fds_[0]);
        if (fds_[1] >= 0)
            ::close(fds_[1]);
    }
    int writeEnd() const { return fds_[1]; }
    void reading(bool on) { reading_ = on; }
    /// Closes the write end and returns all that was read, once the reader
    /// has seen the end (within 20 s).
    std::string finish()
    {
        reading_ = true;
        ::close(fds_[1]);
        fds_[1] = -1;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!eof_ && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

private:
    void read()
    {
        char buffer[65536];
        while (!stop_ && !eof_)
        {
            if (!reading_)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            pollfd p{fds_[0], POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
            if (n <= 0)
            {
                eof_ = true;
                break;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            text_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    int fds_[2] = {-1, -1};
    std::atomic<bool> reading_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> eof_{false};
    std::mutex mutex_;
    std::string text_;
    std::thread reader_;
};

// Runs `work` and waits for it up to 30 s: true when it returned in time.
template <typename F>
bool returnsInTime(F work)
{
    auto done = std::async(std::launch::async, work);
    return done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

/// The count of a gap's note ("N lines dropped: stderr not read"), or 0
/// when `l` is no note. Read by hand: std::regex recurses once per
/// character, and the test's long lines overflow the stack under ASan.
unsigned long long noteCount(const std::string& l)
{
    static const std::string tail = " lines dropped: stderr not read";
    const std::size_t digits = l.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string::npos || l.compare(digits, std::string::npos, tail) != 0)
        return 0;
    return std::stoull(l.substr(0, digits));
}

/// Reads `prefix` then a decimal number at `at`; moves `at` past them.
bool number(const std::string& l, std::size_t& at, const std::string& prefix, int& out)
{
    if (l.compare(at, prefix.size(), prefix) != 0)
        return false;
    at += prefix.size();
    const std::size_t end = l.find_first_not_of("0123456789", at);
    if (end == at)
        return false;
    out = std::stoi(l.substr(at, end - at));
    at = end == std::string::npos ? l.size() : end;
    return true;
}

/// Whether the rest of `l` from `at` is empty, or a blank and one or more
/// of the characters `allowed`; the length of that rest.
bool tailOf(const std::string& l, std::size_t at, const char* allowed, std::size_t& length)
{
    length = l.size() - at;
    return at == l.size() ||
           (l[at] == ' ' && at + 1 < l.size() && l.find_first_not_of(allowed, at + 1) == std::string::npos);
}

std::string numbered(int n)
{
    // Every seventh line is longer than a pipe keeps whole in one write.
    std::string line = "line " + std::to_string(n);
    if (n % 7 == 0)
        line += " " + std::string(10000, 'a' + n % 26);
    return line + "\n";
}

// Three times: lines written while nobody reads, far more than the queue
// holds, then the reader comes back. Writing never waits for the reader;
// what is read is every line whole, in order, and in place of each run of
// lines that found the queue full, one note with their number; the notes
// add up to what the writer counts as dropped.
TEST(LineWriter, NeverWaitsForTheReaderAndMarksEachGapWithItsCount)
{
    HeldPipe pipe;
    constexpr int rounds = 3;
    constexpr int perRound = 3000;
    unsigned long long refused = 0;
    {
        LineWriter writer(pipe.writeEnd(), 256 * 1024);
        int next = 0;
        for (int round = 0; round < rounds; ++round)
        {
            SCOPED_TRACE("round " + std::to_string(round));
            pipe.reading(false);
            ASSERT_TRUE(returnsInTime([&] {
                for (int i = 0; i < perRound; ++i, ++next)
                    refused += writer.write(numbered(next)) ? 0 : 1;
            })) << "a write waited for the reader";
            EXPECT_GT(refused, 0u) << "the queue never filled: the round shows nothing";
            pipe.reading(true);
            EXPECT_TRUE(writer.flush(std::chrono::seconds(20)));
        }
        EXPECT_EQ(refused, writer.dropped());
    }
    const std::string text = pipe.finish();

    std::istringstream in(text);
    int expected = 0; // the next line's number: a note moves it on by its count
    unsigned long long notes = 0, noted = 0;
    for (std::string l; std::getline(in, l);)
    {
        if (const unsigned long long count = noteCount(l))
        {
            expected += static_cast<int>(count);
            noted += count;
            ++notes;
            continue;
        }
        std::size_t at = 0, rest = 0;
        int n = -1;
        ASSERT_TRUE(number(l, at, "line ", n) && tailOf(l, at, "abcdefghijklmnopqrstuvwxyz", rest))
            << "not a whole line: " << l.substr(0, 80);
        ASSERT_EQ(expected, n) << "out of order, or lines gone without a note in their place";
        EXPECT_EQ(numbered(n), l + "\n") << "line " << n << " not whole";
        expected = n + 1;
    }
    EXPECT_EQ(rounds * perRound, expected) << "the last gap has no note";
    EXPECT_EQ(refused, noted);
    EXPECT_EQ(static_cast<unsigned long long>(rounds), notes) << "one gap a round, one note each";
}

// A flush that runs out of time (nobody reads) gives up on what is queued,
// counts it as dropped, and returns: the end of a program must not wait for
// a reader that stopped. Lines are taken again afterwards.
TEST(LineWriter, FlushOutOfTimeGivesUpOnWhatIsQueuedAndCountsIt)
{
    HeldPipe pipe;
    LineWriter writer(pipe.writeEnd(), 256 * 1024);
    for (int i = 0; i < 2000; ++i)
        writer.write(numbered(i));
    const unsigned long long refused = writer.dropped();
    ASSERT_GT(refused, 0u);
    const auto began = std::chrono::steady_clock::now();
    bool flushed = true;
    ASSERT_TRUE(returnsInTime([&] { flushed = writer.flush(std::chrono::milliseconds(300)); }));
    std::cout << "[ figures  ] flush gave up after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
              << " ms" << std::endl;
    EXPECT_FALSE(flushed);
    EXPECT_GT(writer.dropped(), refused) << "the lines given up on are not counted";
    EXPECT_LE(writer.dropped(), 2000u);
    EXPECT_TRUE(writer.write("after\n")) << "no line taken after the flush gave up";
    // The reader comes back: what it gets is in order and ends with the
    // line written after the flush, the give-up marked by a note.
    pipe.reading(true);
    EXPECT_TRUE(writer.flush(std::chrono::seconds(20)));
    const std::string text = pipe.finish();
    EXPECT_NE(std::string::npos, text.find(" lines dropped: stderr not read\nafter\n"))
        << text.substr(text.size() - 200);
}

// Four threads at once, the reader now reading, now held back: the writes
// by the callers themselves and those by the writer's thread mix, and every
// line still comes whole and each thread's lines in its order, the drops
// marked by notes that add up to the count.
TEST(LineWriter, LinesOfManyThreadsStayWholeAndInOrderPerThread)
{
    HeldPipe pipe;
    constexpr int threads = 4;
    constexpr int perThread = 4000;
    std::atomic<unsigned long long> refused{0};
    {
        LineWriter writer(pipe.writeEnd(), 64 * 1024);
        std::atomic<bool> done{false};
        std::thread toggler([&] {
            for (int i = 0; !done; ++i)
            {
                pipe.reading(i % 2 == 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
            pipe.reading(true);
        });
        ASSERT_TRUE(returnsInTime([&] {
            std::vector<std::thread> writers;
            for (int t = 0; t < threads; ++t)
                writers.emplace_back([&, t] {
                    for (int i = 0; i < perThread; ++i)
                    {
                        std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i);
                        if (i % 50 == 0)
                            line += " " + std::string(6000, 'x');
                        if (!writer.write(line + "\n"))
                            ++refused;
                    }
                });
            for (std::thread& w : writers)
                w.join();
        })) << "a write waited for the reader";
        done = true;
        toggler.join();
        EXPECT_TRUE(writer.flush(std::chrono::seconds(20)));
        EXPECT_EQ(refused.load(), writer.dropped());
    }
    const std::string text = pipe.finish();
    std::istringstream in(text);
    int last[threads] = {-1, -1, -1, -1};
    unsigned long long noted = 0, seen = 0;
    for (std::string l; std::getline(in, l);)
    {
        if (const unsigned long long count = noteCount(l))
        {
            noted += count;
            continue;
        }
        std::size_t at = 0, rest = 0;
        int t = -1, i = -1;
        ASSERT_TRUE(number(l, at, "thread ", t) && number(l, at, " line ", i) && tailOf(l, at, "x", rest))
            << "not a whole line: " << l.substr(0, 80);
        ASSERT_GE(t, 0);
        ASSERT_LT(t, threads);
        EXPECT_GT(i, last[t]) << "thread " << t << " out of order";
        EXPECT_EQ(i % 50 == 0 ? 6001u : 0u, rest) << l.substr(0, 80);
        last[t] = i;
        ++seen;
    }
    EXPECT_EQ(static_cast<unsigned long long>(threads * perThread), seen + refused.load());
    EXPECT_EQ(refused.load(), noted);
}

// A writer ended while nobody reads, lines still coming up to its end, does
// not wait for the reader: its end gives up on what is left.
TEST(LineWriter, EndsWhileNobodyReads)
{
    HeldPipe pipe;
    auto writer = std::make_unique<LineWriter>(pipe.writeEnd(), 64 * 1024);
    for (int i = 0; i < 2000; ++i)
        writer->write(numbered(i));
    EXPECT_GT(writer->dropped(), 0u);
    EXPECT_TRUE(returnsInTime([&] { writer.reset(); })) << "the end waited for the reader";
}

} // namespace
} // namespace qrn::test
