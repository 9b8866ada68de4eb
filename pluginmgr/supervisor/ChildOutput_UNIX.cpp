// Linux: the children's pipes are served by one thread that polls all their
// read ends and a wake-up pipe, through which other threads hand it new pipes,
// flush requests and the stop. It reads at most one buffer per ready pipe and
// round, so that a program that prints without pause cannot keep the others'
// lines waiting, and it writes each file once per round rather than once per
// line.
#include "supervisor/ChildOutput.h"
// The other half of the reader: the pipes it serves.
#include "supervisor/CapturePipe.h"

#include "base/LineWriter.h"
#include "base/SharedLogger.h"
#include "base/TimeText.h"
#include <quarn/ThreadSafety.h>

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qrn {

namespace {

using Clock = std::chrono::steady_clock;
using childoutput::CapturePipe;
using childoutput::Ending;
using childoutput::Read;

// The most a round reads from one pipe: the size of a pipe's buffer, so that
// a full pipe is emptied in one read.
constexpr std::size_t readSize = 64 * 1024;
// A file's lines are written once this much has gathered, or at the end of
// the round.
constexpr std::size_t batchSize = 64 * 1024;
// While a log cannot be written, its dropped bytes are counted in one
// warning at most this often.
constexpr auto dropReport = std::chrono::minutes(1);
// A log file that could not be opened is tried again after this, not on
// every line.
constexpr auto reopenDelay = std::chrono::seconds(5);
// Why a line for the host's stderr was dropped: the queue of its writer is
// full (LineWriter).
const char* const stderrNotRead = "stderr not read";

std::string errorText(int error)
{
    return std::strerror(error);
}

// Writes all of `size` bytes unless an error stops it; returns the bytes
// written and leaves the error in `error` (0 when all were written).
std::size_t writeAll(int fd, const char* data, std::size_t size, int& error)
{
    std::size_t done = 0;
    error = 0;
    while (done < size)
    {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0)
        {
            done += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        error = n < 0 ? errno : EIO;
        break;
    }
    return done;
}

// The time part of a line, "YYYY-MM-DD HH:MM:SS.mmm", as the host's own
// log writes it.
class Stamp
{
public:
    static constexpr std::size_t size = LocalTimeText::size;

    const char* now()
    {
        const auto t = std::chrono::system_clock::now().time_since_epoch();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
        text_.clear();
        time_.append(std::time_t(ms / 1000), int(ms % 1000), text_);
        return text_.c_str();
    }

private:
    LocalTimeText time_;
    std::string text_;
};

const char* const noNewline = " [no newline]";

// Where one program's lines go: its log file, kept open and rotated, or the
// host's stderr through its writer, which never makes this thread wait.
// Used by the reader thread only.
class Sink
{
public:
    Sink(std::string name, const ChildOutputSettings& settings, Stamp& stamp)
        : name_(std::move(name)), settings_(settings), stamp_(stamp)
    {
        if (settings_.dir != "-")
            path_ = settings_.dir + "/" + name_ + ".log";
    }
    ~Sink()
    {
        commit();
        reportDrops(true);
        if (fd_ >= 0)
            ::close(fd_);
    }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    void line(const char* stream, const std::string& text, Ending ending)
    {
        const char* mark = ending == Ending::Continued ? "+" : "";
        const char* tail = ending == Ending::Eof ? noNewline : "";
        if (path_.empty())
        {
            toStderr(stream, mark, text, tail);
            return;
        }
        const std::size_t size =
            Stamp::size + 1 + std::strlen(stream) + std::strlen(mark) + 1 + text.size() + std::strlen(tail) + 1;
        if (fd_ < 0 && !reopen())
        {
            drop(size, errorText(openError_));
            return;
        }
        const std::size_t pending = size_ + batch_.size();
        if (pending > 0 && pending + size > settings_.rotateBytes)
        {
            commit();
            if (!rotate())
            {
                drop(size, errorText(openError_));
                return;
            }
        }
        batch_.append(stamp_.now(), Stamp::size).append(1, ' ').append(stream).append(mark).append(1, ' ');
        batch_.append(text).append(tail).append(1, '\n');
        if (batch_.size() >= batchSize)
            commit();
    }

    // Writes the lines gathered for the file.
    void commit()
    {
        if (batch_.empty() || fd_ < 0)
            return;
        int error = 0;
        const std::size_t written = writeAll(fd_, batch_.data(), batch_.size(), error);
        size_ += written;
        if (error != 0)
            drop(batch_.size() - written, errorText(error));
        else
            recovered();
        batch_.clear();
    }

    // Once a minute at most, and at the end: the bytes dropped since the
    // last report.
    void reportDrops(bool final = false)
    {
        if (dropped_ == 0 || (!final && Clock::now() - lastReport_ < dropReport))
            return;
        logger().warning("output of %s: %s bytes dropped: %s", name_, std::to_string(dropped_), lastReason_);
        dropped_ = 0;
        lastReport_ = Clock::now();
    }

    bool hasDrops() const { return dropped_ > 0; }

private:
    bool reopen()
    {
        if (Clock::now() < retryAt_)
            return false;
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd_ < 0 && errno == ENOENT)
        {
            // The folder was removed while the host ran, or could not be
            // made at the start.
            try
            {
                Poco::File(settings_.dir).createDirectories();
            }
            catch (const Poco::Exception&)
            {
            }
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        }
        if (fd_ < 0)
        {
            openError_ = errno;
            retryAt_ = Clock::now() + reopenDelay;
            failed("cannot open " + path_, errorText(openError_));
            return false;
        }
        struct stat st;
        size_ = ::fstat(fd_, &st) == 0 ? std::size_t(st.st_size) : 0;
        return true;
    }

    // NAME.log becomes NAME.log.1, each NAME.log.N becomes N+1, and the one
    // renamed onto NAME.log.keepFiles is gone.
    bool rotate()
    {
        ::close(fd_);
        fd_ = -1;
        bool renamed = true;
        if (settings_.keepFiles <= 0)
            renamed = ::unlink(path_.c_str()) == 0 || errno == ENOENT;
        else
        {
            for (int i = settings_.keepFiles - 1; i >= 1; --i)
                ::rename((path_ + "." + std::to_string(i)).c_str(), (path_ + "." + std::to_string(i + 1)).c_str());
            renamed = ::rename(path_.c_str(), (path_ + ".1").c_str()) == 0;
        }
        if (!renamed)
        {
            // The file must not grow past the bound all the same: it starts
            // anew, losing its lines rather than the disk.
            const int error = errno;
            if (!rotateFailed_)
                logger().error("output of %s: cannot rotate %s: %s; the file is started anew instead", name_, path_,
                               errorText(error));
            rotateFailed_ = true;
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
            if (fd_ < 0)
            {
                openError_ = errno;
                retryAt_ = Clock::now() + reopenDelay;
                failed("cannot open " + path_, errorText(openError_));
                return false;
            }
            size_ = 0;
            return true;
        }
        retryAt_ = {};
        return reopen();
    }

    void toStderr(const char* stream, const char* mark, const std::string& text, const char* tail)
    {
        // One line per call: the host's log lines go through the same
        // writer, which keeps every line whole and in order.
        std::string out;
        out.reserve(name_.size() + 8 + text.size() + std::strlen(tail));
        out.append(name_).append(": ").append(stream).append(mark).append(1, ' ');
        out.append(text).append(tail).append(1, '\n');
        const std::size_t size = out.size();
        if (LineWriter::standardError().write(std::move(out)))
            recovered();
        else
            drop(size, stderrNotRead);
    }

    void drop(std::size_t bytes, const std::string& reason)
    {
        if (!failing_)
            failed(path_.empty() ? std::string("cannot write to stderr") : "cannot write " + path_, reason);
        dropped_ += bytes;
        lastReason_ = reason;
        reportDrops();
    }

    void failed(const std::string& what, const std::string& reason)
    {
        if (failing_)
            return;
        failing_ = true;
        lastReport_ = Clock::now();
        logger().error("output of %s: %s: %s; its lines are dropped until it can be written", name_, what, reason);
    }

    void recovered()
    {
        if (!failing_)
            return;
        failing_ = false;
        reportDrops(true);
        logger().information("output of %s: written again", name_);
    }

    const std::string name_;
    const ChildOutputSettings& settings_;
    Stamp& stamp_;
    std::string path_;
    int fd_ = -1;
    std::size_t size_ = 0;
    std::string batch_;
    Clock::time_point retryAt_{};
    int openError_ = 0;
    bool rotateFailed_ = false;
    bool failing_ = false;
    unsigned long long dropped_ = 0;
    std::string lastReason_;
    Clock::time_point lastReport_{};
};

} // namespace

class ChildOutput::Impl
{
public:
    explicit Impl(ChildOutputSettings settings) : settings_(std::move(settings))
    {
        if (settings_.dir.empty())
            settings_.dir = ".";
        if (settings_.dir != "-")
        {
            try
            {
                Poco::File(settings_.dir).createDirectories();
            }
            catch (const Poco::Exception& e)
            {
                logger().error("output of the programs: cannot create the folder %s: %s", settings_.dir,
                               e.displayText());
            }
        }
        int wake[2];
        if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
            throw Poco::SystemException("cannot make the wake-up pipe of the output reader", errorText(errno));
        wakeRead_ = wake[0];
        wakeWrite_ = wake[1];
        thread_ = std::thread([this] { run(); });
    }

    ~Impl()
    {
        {
            MutexLock lock(mutex_);
            stop_ = true;
        }
        wake();
        thread_.join();
        for (CapturePipe* p : adopted_)
        {
            ::close(p->fd);
            delete p;
        }
        ::close(wakeRead_);
        ::close(wakeWrite_);
    }

    Pipes open(const std::string& program, unsigned long long launch)
    {
        const std::string name = logNameOf(program);
        int readOut = -1, readErr = -1;
        const Pipes pipes = childoutput::makeCapturePipes(name, readOut, readErr);
        if (pipes.out < 0)
            return {};
        {
            MutexLock lock(mutex_);
            adopted_.push_back(new CapturePipe(readOut, name, "out", settings_.maxLine, launch));
            adopted_.push_back(new CapturePipe(readErr, name, "err", settings_.maxLine, launch));
        }
        wake();
        return pipes;
    }

    void release(unsigned long long launch)
    {
        {
            MutexLock lock(mutex_);
            released_.push_back(launch);
        }
        wake();
    }

    void flush()
    {
        UniqueLock lock(mutex_);
        const unsigned long long ticket = ++flushAsked_;
        lock.unlock();
        wake();
        lock.lock();
        flushed_cv_.wait(lock.native(), [&]() QRN_REQUIRES(mutex_) { return flushDone_ >= ticket; });
    }

private:
    void wake()
    {
        const char byte = 1;
        // A full wake-up pipe already holds a wake-up.
        while (::write(wakeWrite_, &byte, 1) < 0 && errno == EINTR)
        {
        }
    }

    Sink* sinkOf(const std::string& name)
    {
        auto it = sinks_.find(name);
        if (it == sinks_.end())
            it = sinks_.emplace(name, std::make_unique<Sink>(name, settings_, stamp_)).first;
        return it->second.get();
    }

    void run()
    {
        std::vector<std::unique_ptr<CapturePipe>> pipes;
        std::vector<pollfd> polled;
        std::vector<unsigned long long> released;
        bool stopping = false;
        while (!stopping)
        {
            polled.assign(1, pollfd{wakeRead_, POLLIN, 0});
            for (const auto& p : pipes)
                polled.push_back(pollfd{p->fd, POLLIN, 0});
            // Without drops to report the thread sleeps until a pipe or a
            // wake-up has something.
            bool drops = false;
            for (const auto& s : sinks_)
                drops = drops || s.second->hasDrops();
            const int timeout = drops ? int(std::chrono::milliseconds(dropReport).count()) : -1;
            if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR)
            {
                logger().error("output of the programs: poll failed: %s", errorText(errno));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            unsigned long long flushTicket = 0;
            if (polled[0].revents & POLLIN)
            {
                char drain[256];
                while (::read(wakeRead_, drain, sizeof drain) > 0)
                {
                }
                MutexLock lock(mutex_);
                for (CapturePipe* p : adopted_)
                {
                    pipes.emplace_back(p);
                    Sink* sink = sinkOf(p->name);
                    pipes.back()->target = [sink](const char* stream, const std::string& text, Ending ending) {
                        sink->line(stream, text, ending);
                    };
                }
                adopted_.clear();
                released.swap(released_);
                flushTicket = flushAsked_;
                stopping = stop_;
            }
            // The pipes adopted just now were not polled: the next round
            // serves them.
            for (std::size_t i = 1; i < polled.size(); ++i)
                if (polled[i].revents != 0 && childoutput::readOnce(*pipes[i - 1], buffer_) == Read::Done)
                    pipes[i - 1].reset();
            if (flushTicket != 0 || stopping)
                childoutput::drainAll(pipes, buffer_);
            if (!released.empty())
                childoutput::closeReleased(pipes, released, buffer_);
            childoutput::compact(pipes);
            for (const auto& s : sinks_)
            {
                s.second->commit();
                s.second->reportDrops();
            }
            if (flushTicket != 0)
            {
                MutexLock lock(mutex_);
                flushDone_ = flushTicket;
                flushed_cv_.notify_all();
            }
        }
        for (auto& p : pipes)
            if (p)
                ::close(p->fd);
        pipes.clear();
        sinks_.clear();
    }

    ChildOutputSettings settings_;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::thread thread_;

    Mutex mutex_;
    std::condition_variable flushed_cv_;
    // made by open(), not yet taken by the thread
    std::vector<CapturePipe*> adopted_ QRN_GUARDED_BY(mutex_);
    // launches whose pipes are to be closed
    std::vector<unsigned long long> released_ QRN_GUARDED_BY(mutex_);
    unsigned long long flushAsked_ QRN_GUARDED_BY(mutex_) = 0;
    unsigned long long flushDone_ QRN_GUARDED_BY(mutex_) = 0;
    bool stop_ QRN_GUARDED_BY(mutex_) = false;

    // The reader thread's own.
    std::map<std::string, std::unique_ptr<Sink>> sinks_;
    std::vector<char> buffer_ = std::vector<char>(readSize);
    Stamp stamp_;
};

ChildOutput::ChildOutput(ChildOutputSettings settings) : impl_(std::make_unique<Impl>(std::move(settings)))
{
}

ChildOutput::~ChildOutput() = default;

ChildOutput::Pipes ChildOutput::open(const std::string& program, unsigned long long launch)
{
    return impl_->open(program, launch);
}

void ChildOutput::release(unsigned long long launch)
{
    impl_->release(launch);
}

void ChildOutput::closeChildEnds(Pipes& pipes)
{
    for (int* fd : {&pipes.out, &pipes.err})
    {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void ChildOutput::flush()
{
    impl_->flush();
}

} // namespace qrn
