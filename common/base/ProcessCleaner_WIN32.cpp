// Windows: find the stale copies of programs in a process snapshot.
#include "base/StaleCopyPass.h"

#include <Poco/Exception.h>
#include <Poco/UnicodeConverter.h>

#include <windows.h>
#include <tlhelp32.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

namespace qrn::stalecopy {

const char* const folderSeparators = "/\\";
// A process snapshot or the host's own user that cannot be read is said
// for each name, as is any other reason a name's copies were not ended.
const bool unreadableTableAnswersEachName = true;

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

// Two paths name the same file when the volume and the file index of the
// files they open agree, whatever links or spellings lead there.
struct FileKey
{
    DWORD volume = 0;
    DWORD high = 0;
    DWORD low = 0;
    bool operator==(const FileKey& o) const { return volume == o.volume && high == o.high && low == o.low; }
};

std::optional<FileKey> fileKeyOf(const std::wstring& path)
{
    // No access asked: the attributes only, and a running program's file
    // opens while it runs.
    UniqueHandle file(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(file.get(), &info))
        return std::nullopt;
    return FileKey{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

std::wstring fullPathOf(const std::wstring& path)
{
    const DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return path;
    std::wstring out(size, L'\0');
    const DWORD n = ::GetFullPathNameW(path.c_str(), size, &out[0], nullptr);
    out.resize(n < size ? n : 0);
    return out.empty() ? path : out;
}

// The full path of the image a process runs, or empty.
std::wstring imagePathOf(HANDLE process)
{
    std::wstring buf(32768, L'\0');
    DWORD size = static_cast<DWORD>(buf.size());
    if (!::QueryFullProcessImageNameW(process, 0, &buf[0], &size))
        return {};
    buf.resize(size);
    return buf;
}

// File names and paths are compared as Windows compares them: without
// regard to case.
bool sameText(const wchar_t* a, const wchar_t* b)
{
    return ::CompareStringOrdinal(a, -1, b, -1, TRUE) == CSTR_EQUAL;
}

// What the snapshot's pass knows of one target.
struct Program
{
    std::wstring wideName;
    std::wstring fullPath;       // StaleCopyRule::SameFile only
    std::optional<FileKey> file; // likewise
};

struct Ending
{
    UniqueHandle process;
    DWORD pid;
    std::vector<std::size_t> of;
};

} // namespace

// A copy is terminated at once: Windows has no polite request to end a
// console process of another process group. Windows has no mark either
// (`ownMark`): the descendants of `own` are spared instead.
void endCopies(std::vector<Target>& targets, StaleCopyRule rule, const std::vector<long>& ownPids,
               const std::vector<std::string>&)
{
    if (targets.empty())
        return;
    std::vector<Program> programs;
    for (const Target& t : targets)
    {
        Program p;
        Poco::UnicodeConverter::toUTF16(t.name, p.wideName);
        if (rule == StaleCopyRule::SameFile)
        {
            std::wstring wide;
            Poco::UnicodeConverter::toUTF16(t.path, wide);
            p.fullPath = fullPathOf(wide);
            p.file = fileKeyOf(p.fullPath);
        }
        programs.push_back(std::move(p));
    }
    std::set<DWORD> own;
    for (long pid : ownPids)
        own.insert(static_cast<DWORD>(pid));
    const DWORD self = ::GetCurrentProcessId();
    const std::vector<unsigned char> ownUser = tokenUser(::GetCurrentProcess());
    if (ownUser.empty())
        throw Poco::SystemException("cannot read the host's own user", static_cast<int>(::GetLastError()));

    UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (snapshot.get() == INVALID_HANDLE_VALUE)
        throw Poco::SystemException("cannot list processes", static_cast<int>(::GetLastError()));
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    std::vector<PROCESSENTRY32W> entries;
    std::map<DWORD, DWORD> parentOf;
    for (BOOL ok = ::Process32FirstW(snapshot.get(), &entry); ok; ok = ::Process32NextW(snapshot.get(), &entry))
    {
        entries.push_back(entry);
        parentOf[entry.th32ProcessID] = entry.th32ParentProcessID;
    }
    const DWORD parent = parentOf.count(self) ? parentOf[self] : 0;
    // What the caller's own processes started, as far as the snapshot's
    // parents tell: the chain is followed a bounded number of steps, as a
    // reused pid may make it a loop.
    const auto isOwn = [&](DWORD pid) {
        for (std::size_t step = 0; step <= entries.size() && pid != 0; ++step)
        {
            if (own.count(pid))
                return true;
            const auto it = parentOf.find(pid);
            if (it == parentOf.end())
                return false;
            pid = it->second;
        }
        return false;
    };

    std::vector<Ending> ended;
    const auto fail = [&](const std::vector<std::size_t>& of, DWORD pid) {
        for (std::size_t i : of)
            fileStuck(targets[i], static_cast<long>(pid));
    };
    for (const auto& e : entries)
    {
        if (e.th32ProcessID == self || e.th32ProcessID == parent || e.th32ProcessID == 0)
            continue;
        std::vector<std::size_t> sharing;
        for (std::size_t i = 0; i < programs.size(); ++i)
            if (sameText(e.szExeFile, programs[i].wideName.c_str()))
                sharing.push_back(i);
        if (sharing.empty())
            continue;
        UniqueHandle process(
            ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, e.th32ProcessID));
        // A process we may not open or whose user we cannot read is not
        // known to be ours, and is left alone.
        if (!process || tokenUser(process.get()) != ownUser || isOwn(e.th32ProcessID))
            continue;
        std::vector<std::size_t> of;
        if (rule == StaleCopyRule::FileName)
            of = sharing;
        else
        {
            const std::wstring image = imagePathOf(process.get());
            std::optional<FileKey> imageFile;
            bool imageRead = false;
            for (std::size_t i : sharing)
            {
                if (image.empty() || programs[i].fullPath.empty())
                    continue;
                bool same = sameText(image.c_str(), programs[i].fullPath.c_str());
                if (!same && programs[i].file)
                {
                    if (!imageRead)
                    {
                        imageFile = fileKeyOf(image);
                        imageRead = true;
                    }
                    same = imageFile && *imageFile == *programs[i].file;
                }
                if (same)
                    of.push_back(i);
            }
        }
        if (of.empty())
        {
            for (std::size_t i : sharing)
                ++targets[i].result.leftAlone;
            continue;
        }
        if (!::TerminateProcess(process.get(), 1))
        {
            fail(of, e.th32ProcessID);
            continue;
        }
        ended.push_back(Ending{std::move(process), e.th32ProcessID, std::move(of)});
    }
    for (auto& end : ended)
    {
        if (::WaitForSingleObject(end.process.get(), exitGraceMs) != WAIT_OBJECT_0)
            fail(end.of, end.pid);
        else
            targets[end.of.front()].result.ended.push_back(static_cast<long>(end.pid));
    }
}

} // namespace qrn::stalecopy
