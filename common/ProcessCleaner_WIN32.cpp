// Windows: find the processes by image name in a process snapshot.
#include "ProcessCleaner.h"

#include <Poco/Exception.h>
#include <Poco/UnicodeConverter.h>

#include <windows.h>
#include <tlhelp32.h>

#include <memory>
#include <vector>

namespace qrn {

namespace {

// Windows has no polite request to end a console process of another process
// group, so a stale copy is terminated at once; this is how long it may take
// the system to tear it down.
constexpr DWORD exitGraceMs = 3000;

struct HandleCloser
{
    void operator()(HANDLE h) const
    {
        if (h && h != INVALID_HANDLE_VALUE)
            ::CloseHandle(h);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The user SID of a process token, as bytes, or empty when it cannot be read.
std::vector<unsigned char> tokenUser(HANDLE process)
{
    HANDLE rawToken = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &rawToken))
        return {};
    UniqueHandle token(rawToken);
    DWORD size = 0;
    ::GetTokenInformation(rawToken, TokenUser, nullptr, 0, &size);
    if (size == 0)
        return {};
    std::vector<unsigned char> buf(size);
    if (!::GetTokenInformation(rawToken, TokenUser, buf.data(), size, &size))
        return {};
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
    const DWORD sidLength = ::GetLengthSid(user->User.Sid);
    const auto* sid = static_cast<const unsigned char*>(user->User.Sid);
    return std::vector<unsigned char>(sid, sid + sidLength);
}

} // namespace

void cleanProcessByName(const std::string& imageName)
{
    if (imageName.empty() || imageName.find_first_of("/\\") != std::string::npos)
        throw Poco::InvalidArgumentException("not a program file name", imageName);
    std::wstring wanted;
    Poco::UnicodeConverter::toUTF16(imageName, wanted);

    const DWORD self = ::GetCurrentProcessId();
    const std::vector<unsigned char> ownUser = tokenUser(::GetCurrentProcess());
    if (ownUser.empty())
        throw Poco::SystemException("cannot read the host's own user", static_cast<int>(::GetLastError()));

    UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (snapshot.get() == INVALID_HANDLE_VALUE)
        throw Poco::SystemException("cannot list processes", static_cast<int>(::GetLastError()));

    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    DWORD parent = 0;
    std::vector<PROCESSENTRY32W> entries;
    for (BOOL ok = ::Process32FirstW(snapshot.get(), &entry); ok; ok = ::Process32NextW(snapshot.get(), &entry))
    {
        entries.push_back(entry);
        if (entry.th32ProcessID == self)
            parent = entry.th32ParentProcessID;
    }

    std::vector<UniqueHandle> ended;
    std::string failed;
    for (const auto& e : entries)
    {
        if (e.th32ProcessID == self || e.th32ProcessID == parent || e.th32ProcessID == 0)
            continue;
        // Image names are compared as Windows compares file names: without
        // regard to case.
        if (::CompareStringOrdinal(e.szExeFile, -1, wanted.c_str(), -1, TRUE) != CSTR_EQUAL)
            continue;
        UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE,
                                           FALSE, e.th32ProcessID));
        // A process we may not open or whose user we cannot read is not
        // known to be ours, and is left alone.
        if (!process || tokenUser(process.get()) != ownUser)
            continue;
        if (!::TerminateProcess(process.get(), 1))
        {
            failed += (failed.empty() ? "" : ", ") + std::to_string(e.th32ProcessID);
            continue;
        }
        ended.push_back(std::move(process));
    }
    for (auto& process : ended)
        if (::WaitForSingleObject(process.get(), exitGraceMs) != WAIT_OBJECT_0)
            failed += (failed.empty() ? "" : ", ") + std::to_string(::GetProcessId(process.get()));
    if (!failed.empty())
        throw Poco::SystemException("cannot end running copies of " + imageName + ", pids: " + failed);
}

std::map<std::string, std::string> cleanProcessesByName(const std::vector<std::string>& imageNames)
{
    // A snapshot is taken per name: Windows programs are few, and the
    // snapshot is one system call.
    std::map<std::string, std::string> failed;
    for (const std::string& name : imageNames)
    {
        try
        {
            cleanProcessByName(name);
        }
        catch (const Poco::Exception& e)
        {
            failed[name] = e.displayText();
        }
    }
    return failed;
}

} // namespace qrn
