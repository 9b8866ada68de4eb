/*
 * Carries one request line and one reply line between a client and the host over a Windows named
 * pipe, with overlapped I/O so that waits can be bounded. On the host's side the constructor makes
 * the pipe, serve() starts the thread that connects, answers and disconnects one client after
 * another, and close() signals stop_, joins that thread and then closes the pipe. On the client's
 * side askHost() opens the pipe, sends the request and reads up to the newline under one deadline.
 * Both sides move their bytes through sendAll() and receiveLine(), which rest on moveBytes().
 */
#include "ControlChannel.h"

#include <Poco/Error.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <thread>

#include <windows.h>

#include <sddl.h>

namespace qrn {

namespace {

using Clock = std::chrono::steady_clock;

const std::string pipePrefix = "\\\\.\\pipe\\";

std::string errorText(DWORD error)
{
    return Poco::Error::getMessage(error);
}

// A handle closed with its holder.
class Handle
{
public:
    // CreateFile and CreateNamedPipe fail with INVALID_HANDLE_VALUE, CreateEvent with null;
    // keeping both as null lets one bool test serve for them.
    explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void reset(HANDLE h = nullptr)
    {
        if (h_)
            ::CloseHandle(h_);
        h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
    }
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    HANDLE h_;
};

DWORD millisecondsLeft(Clock::time_point until)
{
    // A passed deadline must give 0: -1 cast to DWORD would be INFINITE.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return left > 0 ? static_cast<DWORD>(left) : 0;
}

// One overlapped read or write of `pipe`, waited for up to `until`: the
// bytes moved, or -1 when the pipe broke or the time ran out (`timedOut`).
long moveBytes(HANDLE pipe, bool write, char* data, DWORD size, Clock::time_point until, bool& timedOut)
{
    timedOut = false;
    OVERLAPPED io{};
    Handle done(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    io.hEvent = done.get();
    DWORD moved = 0;
    const BOOL at = write ? ::WriteFile(pipe, data, size, &moved, &io) : ::ReadFile(pipe, data, size, &moved, &io);
    // ERROR_IO_PENDING means the operation is under way and will set the event; after another
    // error there is nothing to wait for or cancel.
    if (!at && ::GetLastError() != ERROR_IO_PENDING)
        return -1;
    // With no time left this is a mere poll, so an operation already finished still counts. After
    // the cancel the code waits for the operation to end, because the system may use `io` and
    // `data` until then.
    if (::WaitForSingleObject(done.get(), millisecondsLeft(until)) != WAIT_OBJECT_0)
    {
        ::CancelIo(pipe);
        ::GetOverlappedResult(pipe, &io, &moved, TRUE);
        timedOut = true;
        return -1;
    }
    if (!::GetOverlappedResult(pipe, &io, &moved, FALSE))
        return -1;
    return static_cast<long>(moved);
}

bool sendAll(HANDLE pipe, std::string bytes, Clock::time_point until)
{
    std::size_t sent = 0;
    bool timedOut = false;
    while (sent < bytes.size())
    {
        // A write may move fewer bytes than asked, so the rest goes in another round under the
        // same `until`. Zero bytes count as a failure, or the loop might never end.
        const long n = moveBytes(pipe, true, &bytes[sent], static_cast<DWORD>(bytes.size() - sent), until, timedOut);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Up to a newline, maxControlLine bytes, the peer's close or `until`.
std::string receiveLine(HANDLE pipe, Clock::time_point until, bool& timedOut)
{
    std::string bytes;
    char buffer[1024];
    timedOut = false;
    while (bytes.find('\n') == std::string::npos && bytes.size() < maxControlLine)
    {
        // Never reads past the bound: with 4072 bytes held, room is 24, not 1024.
        const DWORD room = static_cast<DWORD>(std::min(sizeof buffer, maxControlLine - bytes.size()));
        const long n = moveBytes(pipe, false, buffer, room, until, timedOut);
        if (n <= 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    // May hold bytes after the newline, or only part of a line, so callers look for the newline
    // themselves.
    return bytes;
}

// The SID of the process's user, as text ("S-1-5-21-...").
std::string ownUserSid()
{
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw))
        return "";
    Handle token(raw);
    // The first call only asks for the size, which varies with the length of the SID.
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::string info(size, '\0');
    if (!::GetTokenInformation(token.get(), TokenUser, &info[0], size, &size))
        return "";
    char* text = nullptr;
    // Sid points into `info`, which must therefore live until the text is made.
    if (!::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(&info[0])->User.Sid, &text))
        return "";
    std::string sid(text);
    ::LocalFree(text);
    return sid;
}

} // namespace

std::string controlAddress(const std::string& home, const std::string& given)
{
    // A given name wins over the home, with or without the prefix: "test" becomes "\\.\pipe\test".
    if (!given.empty())
        return given.compare(0, pipePrefix.size(), pipePrefix) == 0 ? given : pipePrefix + given;
    // One home, one name, however its path is written: the file system
    // does not tell case or the two separators apart.
    std::string folder = home;
    std::replace(folder.begin(), folder.end(), '/', '\\');
    std::transform(folder.begin(), folder.end(), folder.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // "C:/Quarn/" ends up as "c:\quarn"; the bound of 3 keeps the separator of a root such as
    // "c:\".
    while (folder.size() > 3 && folder.back() == '\\')
        folder.pop_back();
    // FNV-1a: a name, not a secret; the ACL keeps others out.
    std::uint64_t hash = 14695981039346656037ULL;
    for (unsigned char c : folder)
        hash = (hash ^ c) * 1099511628211ULL;
    // Sixteen hex digits and the closing zero.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return pipePrefix + "quarn-host-" + hex;
}

class ControlChannel::Impl
{
public:
    Impl(const std::string& name, Poco::Logger& logger) : name_(name), logger_(logger)
    {
        // Only the host's own user, SYSTEM and the Administrators may open
        // the pipe; remote clients never.
        const std::string sid = ownUserSid();
        if (sid.empty())
            cannotMake("the host's own user cannot be told: " + errorText(::GetLastError()));
        const std::string sddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + sid + ")";
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                    nullptr))
            cannotMake("no security descriptor: " + errorText(::GetLastError()));
        // FALSE keeps launched programs from inheriting the handle, which would hold the pipe open
        // after close().
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
        // One instance: one connection at a time; the first instance flag
        // fails when another host made the pipe already.
        pipe_.reset(
            ::CreateNamedPipeA(name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                               static_cast<DWORD>(maxControlLine), static_cast<DWORD>(maxControlLine), 0, &attributes));
        // Read before LocalFree, which may change the last error.
        const DWORD error = ::GetLastError();
        ::LocalFree(descriptor);
        if (!pipe_)
        {
            if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY)
                throw ControlChannelError(ControlChannelError::Kind::taken,
                                          "another quarn-host listens on the control pipe " + name_ +
                                              ": one host per home (stop that one, or give --control another name)");
            cannotMake(errorText(error));
        }
        // Manual reset: once set it stays set, so connect() and run() both see it.
        stop_.reset(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
        if (!stop_)
            cannotMake(errorText(::GetLastError()));
    }
    ~Impl() { close(); }

    void serve(ControlHandler handler)
    {
        // The handler is stored before the thread starts, so the thread reads it without a lock.
        // Call serve() once: assigning to a thread that is still joinable ends the process.
        handler_ = std::move(handler);
        thread_ = std::thread([this] { run(); });
    }

    void close()
    {
        // The thread uses the pipe, so it is joined before the pipe is closed. A request under way
        // is finished first, since answer() does not watch stop_. The handler must not call this,
        // as the thread would join itself. A second call finds nothing left to do.
        if (thread_.joinable())
        {
            ::SetEvent(stop_.get());
            thread_.join();
        }
        pipe_.reset();
    }

private:
    [[noreturn]] void cannotMake(const std::string& why) const
    {
        throw ControlChannelError(ControlChannelError::Kind::cannotMake,
                                  "cannot make the control pipe " + name_ + ": " + why);
    }

    // Waits for a client; false when the channel is to end.
    bool connect()
    {
        OVERLAPPED io{};
        Handle connected(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
        io.hEvent = connected.get();
        if (::ConnectNamedPipe(pipe_.get(), &io))
            return true;
        const DWORD error = ::GetLastError();
        // The pipe exists from the constructor on, so a client may have opened it before this
        // call; that is a success.
        if (error == ERROR_PIPE_CONNECTED)
            return true;
        if (error != ERROR_IO_PENDING)
        {
            // The last client left before it was seen: take the next.
            ::DisconnectNamedPipe(pipe_.get());
            // The pause keeps repeated failures from spinning. Without a stop the result is true,
            // and answer() then finds nothing to read and returns.
            return ::WaitForSingleObject(stop_.get(), 100) != WAIT_OBJECT_0;
        }
        HANDLE events[2] = {connected.get(), stop_.get()};
        // When both events are set the lower index wins, so a client already connected still gets
        // its answer.
        const DWORD woke = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
        DWORD unused = 0;
        if (woke != WAIT_OBJECT_0)
        {
            ::CancelIo(pipe_.get());
            ::GetOverlappedResult(pipe_.get(), &io, &unused, TRUE);
            return false;
        }
        return ::GetOverlappedResult(pipe_.get(), &io, &unused, FALSE) || ::GetLastError() == ERROR_PIPE_CONNECTED;
    }

    void run()
    {
        while (::WaitForSingleObject(stop_.get(), 0) != WAIT_OBJECT_0)
        {
            if (!connect())
            {
                // connect() also gives false when a single connection failed, so stop_ decides
                // between ending and trying again.
                if (::WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0)
                    return;
                continue;
            }
            // The one instance can take the next client only after it is disconnected from this
            // one.
            answer();
            ::DisconnectNamedPipe(pipe_.get());
        }
    }

    void answer()
    {
        bool timedOut = false;
        const std::string bytes = receiveLine(pipe_.get(), Clock::now() + peerDeadline, timedOut);
        // The client left without a word, so no reply is due. After a time-out it may still be
        // there and is answered.
        if (bytes.empty() && !timedOut)
            return;
        const std::string reply = answerControlBytes(bytes, timedOut, handler_);
        // The reply ends in a newline, which parseControlReply() does not expect. It is read back
        // only to log invalid requests.
        const auto said = parseControlReply(reply.substr(0, reply.size() - 1));
        if (said && said->outcome == ControlOutcome::invalid)
        {
            poco_notice_f2(logger_, "control pipe %s: invalid request: %s", name_, said->text);
        }
        // A fresh deadline, as the handler may have run longer than peerDeadline; sending and the
        // wait below share it.
        const auto until = Clock::now() + peerDeadline;
        if (!sendAll(pipe_.get(), reply, until))
            return;
        // A disconnect drops what the client has not read yet: wait, within
        // the deadline, until it has read and closed its end.
        char rest[64];
        while (moveBytes(pipe_.get(), false, rest, sizeof rest, until, timedOut) > 0)
        {
        }
    }

    std::string name_;
    Poco::Logger& logger_;
    Handle pipe_;
    Handle stop_;
    ControlHandler handler_;
    // Joinable from serve() to close(), which tells close() whether there is a thread to stop.
    std::thread thread_;
};

ControlChannel::ControlChannel(const std::string& address, Poco::Logger& logger)
    : address_(address), impl_(std::make_unique<Impl>(address, logger))
{
}

// Defined here, where Impl is complete and can be deleted; its destructor ends the thread.
ControlChannel::~ControlChannel() = default;

void ControlChannel::serve(ControlHandler handler)
{
    impl_->serve(std::move(handler));
}

void ControlChannel::close()
{
    impl_->close();
}

ControlExchange askHost(const std::string& address, const std::string& requestLine, std::chrono::milliseconds deadline)
{
    // One point in time bounds the wait for a free pipe, the sending and the reading together.
    const auto until = Clock::now() + deadline;
    const std::string late = "no answer from the host within " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()) + " s";
    ControlExchange got;
    Handle pipe;
    // Loops because another client may take the freed pipe before CreateFile does. A wait lasts
    // 1001 ms at most; the added 1 keeps the argument from being 0, which would mean the pipe's
    // default time-out.
    for (;;)
    {
        pipe.reset(::CreateFileA(address.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED, nullptr));
        if (pipe)
            break;
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
        {
            got.result = ControlExchange::Result::noHost;
            got.problem = "no host listens on the control pipe " + address;
            return got;
        }
        if (error == ERROR_ACCESS_DENIED)
        {
            got.result = ControlExchange::Result::notAllowed;
            got.problem = address + ": " + errorText(error);
            return got;
        }
        // The host answers another client: wait for the pipe to be free.
        if (error != ERROR_PIPE_BUSY || millisecondsLeft(until) == 0)
        {
            // A busy pipe shows that a host exists, so running out of time here is noAnswer, not
            // noHost.
            got.result = error == ERROR_PIPE_BUSY ? ControlExchange::Result::noAnswer : ControlExchange::Result::broken;
            got.problem = error == ERROR_PIPE_BUSY ? late : address + ": " + errorText(error);
            return got;
        }
        ::WaitNamedPipeA(address.c_str(), std::min<DWORD>(millisecondsLeft(until), 1000) + 1);
    }
    if (!sendAll(pipe.get(), requestLine, until))
    {
        // sendAll() does not say why it failed; the time left tells a late host from a broken
        // pipe.
        got.result = millisecondsLeft(until) == 0 ? ControlExchange::Result::noAnswer : ControlExchange::Result::broken;
        got.problem = millisecondsLeft(until) == 0 ? late : "the host closed the pipe before the request was sent";
        return got;
    }
    bool timedOut = false;
    const std::string bytes = receiveLine(pipe.get(), until, timedOut);
    const std::size_t newline = bytes.find('\n');
    // Only the newline proves the reply whole; what follows it is dropped. Returning closes the
    // pipe, which ends the host's wait in answer().
    if (newline != std::string::npos)
    {
        got.result = ControlExchange::Result::answered;
        got.reply = bytes.substr(0, newline);
        return got;
    }
    got.result = timedOut ? ControlExchange::Result::noAnswer : ControlExchange::Result::broken;
    got.problem = timedOut ? late : "the host closed the pipe without a whole reply";
    return got;
}

} // namespace qrn
