/*
 * Windows side of the helpers, built on the Win32 API. The constructor starts the host with its
 * output sent to the log file and with a stop file named in its arguments; requestStop() creates
 * that file and leaves the waiting to waitExit(). running() polls the process handle, and on exit
 * stores the code in status_ and sets reaped_. The handle stays open until the destructor.
 */
#include "FaultSupport.h"

#include <Poco/UnicodeConverter.h>

#include <fstream>
#include <stdexcept>

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <psapi.h>
#include <tlhelp32.h>

namespace qrn::test {

namespace {

// Poco takes the text as UTF-8; the wide API functions used here need UTF-16.
std::wstring wide(const std::string& text)
{
    std::wstring out;
    Poco::UnicodeConverter::toUTF16(text, out);
    return out;
}

// One argument as the C runtime's command-line parser reads it back:
// backslashes are literal except before a quote.
std::wstring quoted(const std::string& arg)
{
    std::wstring in = wide(arg);
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : in)
    {
        if (c == L'\\')
        {
            ++backslashes;
            continue;
        }
        // Before a quote the backslashes are doubled and one more escapes the quote: one backslash
        // and a quote become three backslashes and a quote. Before other characters they stay as
        // counted.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

std::string stopFileOf(const std::string& logFile)
{
    return logFile + ".stop";
}

// The structure starts zeroed, so a failed query reads as 0 rather than as stray memory.
PROCESS_MEMORY_COUNTERS memoryCounters()
{
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    ::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters);
    return counters;
}

} // namespace

long residentKiB()
{
    return static_cast<long>(memoryCounters().WorkingSetSize / 1024);
}

long peakResidentKiB()
{
    return static_cast<long>(memoryCounters().PeakWorkingSetSize / 1024);
}

double cpuSeconds()
{
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user))
        return 0.0;
    const auto ticks = [](const FILETIME& t) {
        // Joins the two 32-bit halves into one 64-bit count; 25000000 such ticks make 2.5 s.
        return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    };
    // FILETIME counts 100 ns.
    return (ticks(kernel) + ticks(user)) / 1e7;
}

int threadCount(long pid)
{
    // A thread snapshot covers the whole system whatever pid is passed, so the loop picks out the
    // threads by owner.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    THREADENTRY32 entry{};
    // Thread32First fails unless the size is set.
    entry.dwSize = sizeof entry;
    int n = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == static_cast<DWORD>(pid))
            ++n;
    CloseHandle(snapshot);
    return n;
}

int openDescriptors(long)
{
    return -1;
}

std::size_t raiseOwnFileLimit()
{
    // The same 1048576 that the POSIX side returns for an unlimited number of files.
    return std::size_t(1) << 20;
}

std::vector<std::string> listeningAddresses(unsigned short port)
{
    // The table may grow between asking its size and reading it (other
    // tests open connections meanwhile): ask again, with room to spare.
    std::vector<char> buffer(sizeof(MIB_TCPTABLE));
    ULONG size = static_cast<ULONG>(buffer.size());
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 10 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt)
    {
        buffer.resize(size + 64 * sizeof(MIB_TCPROW));
        size = static_cast<ULONG>(buffer.size());
        // When the buffer is too small, the call puts the size it needs into size, and the next
        // round starts from that.
        result = ::GetTcpTable(reinterpret_cast<MIB_TCPTABLE*>(buffer.data()), &size, FALSE);
    }
    std::vector<std::string> out;
    // A failed read gives an empty list, just as a port without listeners does.
    if (result != NO_ERROR)
        return out;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i)
    {
        const MIB_TCPROW& row = table->table[i];
        // The port is stored in network order: 8790 is 0x2256, which a little-endian machine reads
        // as 0x5622 until ntohs swaps it.
        if (row.dwState != MIB_TCP_STATE_LISTEN || ::ntohs(static_cast<u_short>(row.dwLocalPort)) != port)
            continue;
        // The address is in network order, so its bytes are in memory order.
        const auto* b = reinterpret_cast<const unsigned char*>(&row.dwLocalAddr);
        out.push_back(std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                      std::to_string(b[3]));
    }
    return out;
}

HostProcess::HostProcess(const std::string& program, std::vector<std::string> args, std::string logFile)
    : logFile_(std::move(logFile))
{
    args.push_back("--stop-file");
    // requestStop() derives the same name from logFile_, so both sides agree on the file.
    args.push_back(stopFileOf(logFile_));
    // CreateProcessW takes a single command line, so each argument is quoted for the host to split
    // again.
    std::wstring command = quoted(program);
    for (const auto& a : args)
        command += L" " + quoted(a);

    // The log file is shared for reading while the host writes it, and the
    // handle is inherited as the host's stdout and stderr.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // CREATE_ALWAYS empties an earlier log before the host starts. Sharing for writing also lets
    // the failure branch below append while this handle is open.
    HANDLE out =
        ::CreateFileW(wide(logFile_).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = out;
    startup.hStdError = out;
    PROCESS_INFORMATION info{};
    // CreateProcessW may modify the command line, so it gets the string's own writable buffer. The
    // TRUE lets the host inherit the log handle.
    if (out != INVALID_HANDLE_VALUE &&
        ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info))
    {
        ::CloseHandle(info.hThread);
        process_ = info.hProcess;
        pid_ = static_cast<long>(info.dwProcessId);
    }
    else
    {
        // No process: running() says so at once and the log tells why.
        std::ofstream(logFile_, std::ios::app)
            << "HostProcess: cannot start " << program << ", error " << ::GetLastError() << "\n";
        // Keeps running() from waiting on a null handle.
        reaped_ = true;
    }
    // The host has its own inherited copy, so closing this one does not cut off its output.
    if (out != INVALID_HANDLE_VALUE)
        ::CloseHandle(out);
}

HostProcess::~HostProcess()
{
    if (process_)
    {
        // The open handle keeps referring to this process even after it exits, so a reused pid
        // cannot be hit.
        if (running())
        {
            ::TerminateProcess(process_, 9);
            ::WaitForSingleObject(process_, INFINITE);
        }
        ::CloseHandle(process_);
    }
}

bool HostProcess::running()
{
    if (reaped_)
        return false;
    // A zero timeout only polls: the handle becomes signalled when the process ends and stays so.
    if (::WaitForSingleObject(process_, 0) == WAIT_OBJECT_0)
    {
        DWORD code = 0;
        ::GetExitCodeProcess(process_, &code);
        status_ = static_cast<int>(code);
        reaped_ = true;
    }
    return !reaped_;
}

int HostProcess::requestStop(std::chrono::seconds deadline, std::chrono::milliseconds* took)
{
    // A host that has already exited gets no stop file.
    if (running())
        std::ofstream(stopFileOf(logFile_)) << "stop\n";
    return waitExit(deadline, took);
}

void HostProcess::sendSignal(int)
{
    throw std::logic_error("Windows has no signals to send");
}

int HostProcess::waitExit(std::chrono::seconds deadline, std::chrono::milliseconds* took)
{
    const auto begin = std::chrono::steady_clock::now();
    const auto end = begin + deadline;
    while (running() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (took)
        *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    // Checked again so that an exit right at the deadline still yields the host's own code.
    if (running())
    {
        ::TerminateProcess(process_, 9);
        ::WaitForSingleObject(process_, INFINITE);
        reaped_ = true;
        return hung;
    }
    // A host that never started has status_ 0, which would otherwise pass for a clean exit.
    if (!process_)
        return hung;
    return status_;
}

std::string HostProcess::stopLine()
{
    return "stop file ";
}

} // namespace qrn::test
