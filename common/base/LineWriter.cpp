#include "base/LineWriter.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

namespace qrn {

namespace {

// How long the thread waits for the descriptor in one go before it looks
// again whether flush() has given up on what it holds.
constexpr auto pollWait = std::chrono::milliseconds(100);
// After a batch the thread lets lines gather this long before it takes the
// next, unwoken: at a report route's pace (a line per report, 100k and more
// a second) a wake-up and a write per line would cost more than the
// report's own work; a line waits this much longer at most.
constexpr auto gatherPause = std::chrono::milliseconds(1);

std::atomic<LineWriter*> stderrWriter{nullptr};

std::string defaultNote(unsigned long long count)
{
    return std::to_string(count) + " lines dropped: stderr not read\n";
}

} // namespace

LineWriter& LineWriter::standardError()
{
    static LineWriter* const writer = [] {
        // Never deleted: see the header.
        auto* made = new LineWriter(2);
        stderrWriter.store(made);
        return made;
    }();
    return *writer;
}

unsigned long long LineWriter::droppedFromStandardError()
{
    const LineWriter* writer = stderrWriter.load();
    return writer ? writer->dropped() : 0;
}

LineWriter::LineWriter(int fd, std::size_t capacity)
    : fd_(fd), capacity_(capacity), note_(defaultNote), thread_([this] { run(); })
{
}

LineWriter::~LineWriter()
{
    flush(std::chrono::seconds(1));
    {
        // Whatever is still to come is given up on too, or a reader that
        // stopped would hold the join.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        abandonBefore_ = std::numeric_limits<unsigned long long>::max();
    }
    wake_.notify_all();
    thread_.join();
}

bool LineWriter::write(std::string line)
{
    // While nothing waits in the queue, a line the descriptor takes at once
    // is written by the caller: the line is out when the call returns, as a
    // reader that keeps up expects, and costs no hand-over. One caller at a
    // time (another one, or the thread, writing meanwhile sends this line to
    // the queue): between the check for room and the write nobody else of
    // the process takes that room.
    // (Held until the rest of a line taken in part is queued.)
    std::unique_lock<std::mutex> direct(writing_, std::defer_lock);
    if (!held_.load(std::memory_order_acquire) && line.size() <= atomicWriteSize())
    {
        if (direct.try_lock() && !held_.load(std::memory_order_acquire))
        {
            const long n = writeNow(fd_, line.data(), line.size());
            if (n == static_cast<long>(line.size()))
                return true;
            if (n < 0)
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++droppedTotal_;
                return false;
            }
            // Taken in part (a socket short of room): the rest goes first
            // in the queue, and nothing else is written until it is out.
            line.erase(0, static_cast<std::size_t>(n));
        }
    }
    const std::size_t cost = costOf(line);
    std::lock_guard<std::mutex> lock(mutex_);
    if (refusing_ || queuedBytes_ + cost > capacity_)
    {
        refusing_ = true;
        ++gap_;
        ++droppedTotal_;
        return false;
    }
    queue_.push_back(Entry{std::move(line), 0});
    queuedBytes_ += cost;
    ++accepted_;
    held_.store(true, std::memory_order_release);
    // A thread that is writing takes the line with its next batch: only a
    // waiting one needs the wake-up (a system call per line otherwise).
    if (idle_)
        wake_.notify_one();
    return true;
}

bool LineWriter::flush(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    const unsigned long long target = accepted_;
    if (written_.wait_for(lock, limit, [&] { return done_ >= target; }))
        return true;
    // Out of time: what is queued is dropped, what the thread holds too (it
    // looks at least every pollWait).
    if (abandonBefore_.load() < target)
        abandonBefore_.store(target);
    written_.wait_for(lock, 2 * pollWait, [&] { return done_ >= target; });
    return false;
}

unsigned long long LineWriter::dropped() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return droppedTotal_;
}

void LineWriter::setDropNote(std::function<std::string(unsigned long long)> note)
{
    std::lock_guard<std::mutex> lock(mutex_);
    note_ = note ? std::move(note) : defaultNote;
}

// Under mutex_: once the queue is down to half after drops, the note takes
// the place of the dropped lines and lines are taken again.
void LineWriter::resumeIfRoom()
{
    if (!refusing_ || queuedBytes_ > capacity_ / 2)
        return;
    refusing_ = false;
    queue_.push_back(Entry{std::string(), gap_});
    queuedBytes_ += sizeof(Entry);
    ++accepted_;
    held_.store(true, std::memory_order_release);
    gap_ = 0;
}

void LineWriter::run()
{
    std::deque<Entry> batch;
    const std::size_t whole = atomicWriteSize();
    for (;;)
    {
        unsigned long long first = 0; // the number of the batch's first entry
        std::function<std::string(unsigned long long)> note;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            idle_ = true;
            wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            idle_ = false;
            if (queue_.empty())
                return;
            batch.swap(queue_);
            first = done_;
            note = note_;
        }
        std::size_t bytes = 0;            // their cost in the bound
        unsigned long long lost = 0;      // lines not written
        unsigned long long abandoned = 0; // of those, given up by flush()
        std::string out;                  // whole lines for one write
        unsigned long long outLines = 0;
        unsigned long long seq = first;
        const auto emit = [&] {
            if (out.empty())
                return;
            const std::lock_guard<std::mutex> direct(writing_);
            const Written result = writeOut(out, seq - 1);
            if (result != Written::All)
            {
                lost += outLines;
                abandoned += result == Written::Abandoned ? outLines : 0;
            }
            out.clear();
            outLines = 0;
        };
        for (Entry& e : batch)
        {
            bytes += costOf(e.text);
            if (abandonedBefore(seq + 1))
            {
                if (e.gap == 0)
                {
                    ++lost;
                    ++abandoned;
                }
                ++seq;
                continue;
            }
            std::string text = e.gap != 0 ? note(e.gap) : std::move(e.text);
            if (!out.empty() && out.size() + text.size() > whole)
                emit();
            out += text;
            outLines += e.gap != 0 ? 0 : 1;
            ++seq;
        }
        emit();
        std::unique_lock<std::mutex> lock(mutex_);
        queuedBytes_ -= std::min(queuedBytes_, bytes);
        done_ = first + batch.size();
        droppedTotal_ += lost;
        if (abandoned != 0)
        {
            // Marked by a note like lines dropped for a full queue, for
            // whoever reads the descriptor next.
            gap_ += abandoned;
            refusing_ = true;
        }
        batch.clear();
        resumeIfRoom();
        held_.store(!queue_.empty() || refusing_, std::memory_order_release);
        written_.notify_all();
        // Not idle meanwhile: a line that comes does not wake the thread.
        wake_.wait_for(lock, gatherPause, [this] { return stop_; });
    }
}

bool LineWriter::abandonedBefore(unsigned long long end) const
{
    return end <= abandonBefore_.load(std::memory_order_relaxed);
}

LineWriter::Written LineWriter::writeOut(const std::string& bytes, unsigned long long last)
{
    const std::size_t whole = atomicWriteSize();
    std::size_t done = 0;
    while (done < bytes.size())
    {
        if (abandonedBefore(last + 1))
            return Written::Abandoned;
        const long n = writeSome(fd_, bytes.data() + done, std::min(bytes.size() - done, whole), pollWait);
        if (n < 0)
            return Written::Failed;
        done += static_cast<std::size_t>(n);
    }
    return Written::All;
}

} // namespace qrn
