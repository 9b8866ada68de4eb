// The lines of the process's stderr, written by a thread of their own, so
// that no thread that logs ever waits for whoever reads them.
#pragma once

#include <quarn/QuarnCommonExport.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qrn {

/// A bounded queue of lines for one descriptor and the one thread that
/// writes them out, whole and in the order they were queued.
///
/// A reader that stops reading (a pager left open, a service manager's log
/// that is stuck) fills the pipe, and a thread that wrote its line itself
/// would wait for it: the server's event loops, which log a line per report,
/// and the supervisor's threads with them. Here write() never waits: while
/// nothing is queued and the descriptor has room at once (a file, a
/// terminal, a pipe whose reader keeps up), the caller writes the line
/// itself; otherwise the line is queued for the thread. When
/// the queue is full (`capacity` bytes), the lines that come are dropped,
/// the newest rather than the oldest: what was queued first is what led up
/// to the stall, and the gap stays one run of lines, marked where it is by
/// one note, "N lines dropped: stderr not read". The queue takes lines again
/// once it has been written down to half, so that a reader that keeps up
/// only now and then gets a note per half-queue, not one per line.
///
/// Each line is written whole: lines are gathered into writes of at most
/// PIPE_BUF bytes (which the kernel never splits), and a longer line is the
/// only one in its writes. On Linux the thread waits for the descriptor to
/// take more with poll(), so that flush() can give up on a reader that never
/// comes back; on Windows it writes with the C runtime's unbuffered _write.
///
/// Any thread may call any member.
class QRN_COMMON_API LineWriter
{
public:
    /// 1 MiB holds some seven thousand log lines: a reader that pauses for
    /// a moment (a terminal being scrolled, a log being rotated) loses
    /// nothing, and a reader that stopped costs no more memory than this.
    static constexpr std::size_t defaultCapacity = 1024 * 1024;

    /// The one writer of the process's stderr (descriptor 2), shared by the
    /// host's log lines and the programs' lines it puts there. Made at first
    /// use and never destroyed: lines logged while static objects are
    /// destroyed still have somewhere to go. Its descriptor is looked up at
    /// every write, so a redirection of descriptor 2 is followed.
    static LineWriter& standardError();

    /// Lines dropped by the stderr writer so far; 0 when it was never made.
    static unsigned long long droppedFromStandardError();

    /// A writer for `fd`, which it does not own.
    explicit LineWriter(int fd, std::size_t capacity = defaultCapacity);
    /// flush(1 s), then gives up on what is left and ends the thread (on
    /// Windows, once its write in progress returns).
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    /// Queues `line`, which ends in its newline. Never waits for the
    /// descriptor. False when the line was dropped (counted).
    bool write(std::string line);

    /// Waits up to `limit` until everything queued before the call has been
    /// written. What is not written by then is dropped and counted: meant
    /// for the end, where an exit must not wait for a reader that stopped
    /// (and before a test gives descriptor 2 back). True when all was
    /// written.
    bool flush(std::chrono::milliseconds limit);

    /// Lines dropped so far: queue full, flush() out of time, or a write
    /// that failed.
    unsigned long long dropped() const;

    /// Makes the note written in place of `count` dropped lines, newline
    /// included; by default "COUNT lines dropped: stderr not read". The host
    /// gives it the format of its log lines. Called on the writer's thread.
    void setDropNote(std::function<std::string(unsigned long long count)> note);

private:
    struct Entry
    {
        std::string text;
        unsigned long long gap = 0; // >0: the note for this many dropped lines
    };

    enum class Written
    {
        All,
        Failed,    // the descriptor refused them
        Abandoned, // flush() gave up on them
    };

    void run();
    void resumeIfRoom();
    // Whether flush() gave up on the entries numbered below `end`.
    bool abandonedBefore(unsigned long long end) const;
    // Writes `bytes`, whose last line is entry number `last`.
    Written writeOut(const std::string& bytes, unsigned long long last);
    static std::size_t costOf(const std::string& text) { return text.size() + sizeof(Entry); }

    // Per platform: writes part of `size` bytes of `data` to `fd`, waiting
    // up to `wait` for the descriptor to take them; returns how many it
    // wrote, 0 when it took none in that time, -1 on an error.
    static long writeSome(int fd, const char* data, std::size_t size, std::chrono::milliseconds wait);
    // Per platform: the same without waiting at all; 0 also where the
    // descriptor cannot tell whether it would wait (a pipe on Windows).
    static long writeNow(int fd, const char* data, std::size_t size);
    // The most bytes one write keeps whole.
    static std::size_t atomicWriteSize();

    const int fd_;
    const std::size_t capacity_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;    // the thread: lines queued, or the stop
    std::condition_variable written_; // flush(): a batch done
    std::deque<Entry> queue_;
    std::size_t queuedBytes_ = 0;     // the queue and the batch in hand
    unsigned long long accepted_ = 0; // entries queued since the start
    unsigned long long done_ = 0;     // entries written or dropped since the start
    unsigned long long gap_ = 0;      // dropped since the last note was queued
    unsigned long long droppedTotal_ = 0;
    // Entries numbered below this are dropped, not written; set under
    // mutex_, read by the thread without it (once per line).
    std::atomic<unsigned long long> abandonBefore_{0};
    bool refusing_ = false; // full: drop until down to half
    // Lines wait in the queue or in the thread's hands: callers queue
    // theirs behind them rather than write. Set under mutex_.
    std::atomic<bool> held_{false};
    // Held by whoever writes to the descriptor: a caller (tried, never
    // waited for) or the thread.
    std::mutex writing_;
    bool idle_ = false; // the thread waits for lines
    bool stop_ = false;
    std::function<std::string(unsigned long long)> note_;
    std::thread thread_;
};

} // namespace qrn
