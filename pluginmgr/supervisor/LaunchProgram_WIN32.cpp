// Windows: programs are started with CreateProcessW rather than Poco::Process::launch:
// POCO's child runs from the moment the launch returns, and whatever it
// started before it was put into its job object would be outside the job.
// Here it is created suspended, put into its job, and only then run. The
// rest is what POCO's launch does: the program's path first on the command
// line, the host's environment and standard handles, no window of its own
// without a console.
// With settings: the arguments are quoted onto the command line by the rules
// the C runtime's (and CommandLineToArgvW's) parser undoes; the environment
// is a block of our own, the host's with the settings applied, names
// compared without regard to case as Windows does; a memory limit is the job
// object's limit of each process's committed memory. Windows has no
// open-file or core-size limit and no change of user without the user's
// password: the first two are left out with a warning, the last is refused.
// Unlike POCO's launch, the program inherits only its three standard
// handles (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), not every inheritable handle
// the host holds at that moment: a listening socket, a log file, another
// launch's copies of the standard handles.
#include "supervisor/ChildProcess.h"

#include "base/SharedLogger.h"

#include <Poco/Error.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>
#include <Poco/Process.h>
#include <Poco/UnicodeConverter.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace qrn {

namespace {

// ProcessHandle's constructor from an implementation is protected; this is
// the one place that turns a process of our own creating into a handle, on
// which POCO's wait, tryWait and kill then work as on one it launched. The
// handle owns `process` from here on.
class CreatedProcess : public Poco::ProcessHandle
{
public:
    CreatedProcess(HANDLE process, DWORD pid) : Poco::ProcessHandle(new Poco::ProcessHandleImpl(process, pid)) {}
};

// Closes a handle at the end of a scope.
struct HandleCloser
{
    HANDLE handle = nullptr;
    ~HandleCloser()
    {
        if (handle)
            ::CloseHandle(handle);
    }
};

// The host's standard handle `which`, as an inheritable copy for the child
// (null when the host has none).
HANDLE inheritableStdHandle(DWORD which)
{
    HANDLE own = ::GetStdHandle(which);
    if (!own || own == INVALID_HANDLE_VALUE)
        return nullptr;
    HANDLE self = ::GetCurrentProcess();
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(self, own, self, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

// Whether `handle` may go in a handle list. Before Windows 8 a console's
// handles are pseudo-handles (the low two bits set) that the list refuses;
// a program on the host's console reaches that console without inheriting
// them.
bool listable(HANDLE handle)
{
    const auto value = reinterpret_cast<ULONG_PTR>(handle);
    return (value & 3) != 3 || ::GetFileType(handle) != FILE_TYPE_CHAR;
}

// The attribute list that limits what a program inherits to the handles
// given (each once, no null one). None when no handle is given; none, with
// the reason, when the system cannot make it or the handles are all console
// pseudo-handles: the program then inherits as before.
class InheritedHandles
{
public:
    explicit InheritedHandles(std::initializer_list<HANDLE> candidates)
    {
        bool given = false;
        for (HANDLE h : candidates)
        {
            if (!h || h == INVALID_HANDLE_VALUE)
                continue;
            given = true;
            if (listable(h) && std::find(handles_.begin(), handles_.end(), h) == handles_.end())
                handles_.push_back(h);
        }
        if (handles_.empty())
        {
            if (given)
                reason_ = "the standard handles are console pseudo-handles";
            return;
        }
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!::InitializeProcThreadAttributeList(list, 1, 0, &size))
        {
            reason_ = Poco::Error::getMessage(::GetLastError());
            return;
        }
        // The list points into handles_, which must outlive CreateProcess.
        if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                         handles_.size() * sizeof(HANDLE), nullptr, nullptr))
        {
            reason_ = Poco::Error::getMessage(::GetLastError());
            ::DeleteProcThreadAttributeList(list);
            return;
        }
        list_ = list;
    }
    ~InheritedHandles()
    {
        if (list_)
            ::DeleteProcThreadAttributeList(list_);
    }
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;

    /// The list for STARTUPINFOEXW, null when there is none.
    LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }
    /// Why there is no list although handles were given (empty: none).
    const std::string& reason() const { return reason_; }

private:
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    std::string reason_;
};

// A job object whose processes end when it is terminated or when its last
// handle closes (the host gone, killed or not), when `killOnClose`; each of
// its processes limited to `memory` bytes of committed memory when given.
// Null, with the system's error left for GetLastError, when none can be had.
HANDLE newJob(bool killOnClose, const std::optional<unsigned long long>& memory)
{
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (!job)
        return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    if (killOnClose)
        limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (memory)
    {
        limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
        limits.ProcessMemoryLimit = static_cast<SIZE_T>(std::min<unsigned long long>(*memory, SIZE_MAX));
    }
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
    {
        const DWORD error = ::GetLastError();
        ::CloseHandle(job);
        ::SetLastError(error);
        return nullptr;
    }
    return job;
}

// Quotes one argument for the command line so that the C runtime's parser
// (and CommandLineToArgvW) gives it back unchanged: in double quotes when it
// is empty or holds a blank or a quote; inside them each quote preceded by a
// backslash, and the backslashes before a quote or the closing quote
// doubled. POCO's escapeArg leaves an empty argument and one that looks
// quoted already as they are.
std::string quoteArgument(const std::string& arg)
{
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos)
        return arg;
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg)
    {
        if (c == '\\')
        {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(2 * backslashes, '\\');
    quoted.push_back('"');
    return quoted;
}

// Whether two variable names are the same name to Windows.
bool sameName(const std::wstring& a, const std::wstring& b)
{
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// The name of a block entry NAME=VALUE; the drive entries ("=C:=C:\\x")
// have a name that starts with '='.
std::wstring nameOf(const std::wstring& entry)
{
    return entry.substr(0, entry.find(L'=', 1));
}

// The program's environment block: the host's, the names of `unset` taken
// out, then the `set` entries (a later one for a name wins), sorted by name
// without regard to case as the system keeps the block. Empty when the request
// changes nothing: the program then gets the host's block itself.
std::wstring environmentBlock(const LaunchRequest& request)
{
    if (request.unset.empty() && request.set.empty())
        return {};
    std::vector<std::wstring> entries;
    wchar_t* host = ::GetEnvironmentStringsW();
    for (const wchar_t* e = host; e && *e; e += std::wcslen(e) + 1)
        entries.emplace_back(e);
    if (host)
        ::FreeEnvironmentStringsW(host);
    const auto drop = [&entries](const std::wstring& name) {
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const std::wstring& entry) { return sameName(nameOf(entry), name); }),
                      entries.end());
    };
    for (const std::string& name : request.unset)
    {
        std::wstring wide;
        Poco::UnicodeConverter::toUTF16(name, wide);
        drop(wide);
    }
    for (const auto& [name, value] : request.set)
    {
        if (name.empty() || name.find('=') != std::string::npos)
            throw Poco::InvalidArgumentException("cannot launch program: '" + name + "' cannot name a variable",
                                                 request.path);
        std::wstring wideName, wideValue;
        Poco::UnicodeConverter::toUTF16(name, wideName);
        Poco::UnicodeConverter::toUTF16(value, wideValue);
        drop(wideName);
        entries.push_back(wideName + L"=" + wideValue);
    }
    std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        const std::wstring na = nameOf(a), nb = nameOf(b);
        return ::CompareStringOrdinal(na.c_str(), static_cast<int>(na.size()), nb.c_str(), static_cast<int>(nb.size()),
                                      TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const std::wstring& entry : entries)
        block += entry + L'\0';
    block += L'\0';
    return block;
}

// Says, once for this launch, which limits Windows has no meaning for: the
// program runs without them rather than not at all.
void warnOfLimitsLeftOut(const LaunchRequest& request)
{
    std::string which;
    if (request.limits.openFiles)
        which = "limits.open_files";
    if (request.limits.coreSize)
        which += std::string(which.empty() ? "" : " and ") + "limits.core_size";
    if (which.empty())
        return;
    poco_warning_f2(logger(), "microservice %s is launched without %s: Windows has no such limit", request.path, which);
}

} // namespace

Poco::ProcessHandle launchProgram(const LaunchRequest& request, std::shared_ptr<void>* tree)
{
    const std::string& path = request.path;
    // Output is not captured on Windows: the children keep the host's streams.
    checkLaunchable(path);
    if (!request.user.empty() || !request.group.empty())
        throw Poco::NotImplementedException(
            "cannot launch program: running as another user is not supported on Windows", path);

    std::string line = Poco::ProcessImpl::escapeArg(path);
    for (const std::string& arg : request.args)
        line += " " + quoteArgument(arg);
    std::wstring commandLine;
    Poco::UnicodeConverter::toUTF16(line, commandLine);
    std::wstring environment = environmentBlock(request);
    // Only a path longer than a command line may name goes as the
    // application's name, as with POCO; otherwise CreateProcess finds the
    // program from the command line.
    std::wstring applicationName;
    if (path.size() > MAX_PATH && Poco::Path(path).isAbsolute())
    {
        Poco::UnicodeConverter::toUTF16(path, applicationName);
        if (Poco::Path(path).getExtension().empty())
            applicationName += L".EXE";
    }
    std::wstring workingFolder;
    Poco::UnicodeConverter::toUTF16(request.folder, workingFolder);

    STARTUPINFOEXW extended{};
    STARTUPINFOW& startup = extended.StartupInfo;
    ::GetStartupInfoW(&startup);
    startup.cb = sizeof extended;
    startup.lpReserved = nullptr;
    startup.lpDesktop = nullptr;
    startup.lpTitle = nullptr;
    startup.dwFlags = STARTF_FORCEOFFFEEDBACK;
    startup.cbReserved2 = 0;
    startup.lpReserved2 = nullptr;
    HandleCloser in{inheritableStdHandle(STD_INPUT_HANDLE)};
    HandleCloser out{inheritableStdHandle(STD_OUTPUT_HANDLE)};
    HandleCloser err{inheritableStdHandle(STD_ERROR_HANDLE)};
    startup.hStdInput = in.handle;
    startup.hStdOutput = out.handle;
    startup.hStdError = err.handle;
    const bool inheritHandles = in.handle || out.handle || err.handle;
    if (inheritHandles)
        startup.dwFlags |= STARTF_USESTDHANDLES;
    const InheritedHandles inherited{in.handle, out.handle, err.handle};
    extended.lpAttributeList = inherited.list();
    if (!inherited.reason().empty())
    {
        poco_warning_f2(logger(), "microservice %s inherits every inheritable handle of the host: no handle list (%s)",
                        path, inherited.reason());
    }

    // The job comes first: the program must be in it before it runs. Without
    // a `tree` to keep it in, a job only for the memory limit, which holds
    // the limit as long as the program runs and kills nothing when closed.
    const std::optional<unsigned long long>& memory = request.limits.memory;
    HANDLE job = tree || memory ? newJob(tree != nullptr, memory) : nullptr;
    if (!job && memory)
    {
        const DWORD error = ::GetLastError();
        throw Poco::SystemException("cannot launch program: cannot set its limit memory (" +
                                        Poco::Error::getMessage(error) + ")",
                                    path);
    }
    warnOfLimitsLeftOut(request);
    std::shared_ptr<void> jobHolder;
    if (job)
        jobHolder = std::shared_ptr<void>(job, [](void* h) { ::CloseHandle(static_cast<HANDLE>(h)); });

    DWORD flags = CREATE_SUSPENDED | (::GetConsoleWindow() ? 0 : CREATE_NO_WINDOW) |
                  (environment.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT);
    PROCESS_INFORMATION created{};
    const auto create = [&](DWORD extraFlags) {
        // A null environment: the child gets the host's, as from POCO.
        return ::CreateProcessW(applicationName.empty() ? nullptr : applicationName.c_str(), commandLine.data(),
                                nullptr, nullptr, inheritHandles, flags | extraFlags,
                                environment.empty() ? nullptr : environment.data(),
                                workingFolder.empty() ? nullptr : workingFolder.c_str(), &startup, &created);
    };
    BOOL started = create(extended.lpAttributeList ? EXTENDED_STARTUPINFO_PRESENT : 0);
    if (!started && extended.lpAttributeList && ::GetLastError() == ERROR_INVALID_PARAMETER)
    {
        // A system that refuses one of the listed handles (a console handle
        // the check above did not recognise): better a program that
        // inherits too much than one that does not run.
        poco_warning_f1(logger(),
                        "microservice %s inherits every inheritable handle of the host: its handle list was refused",
                        path);
        startup.cb = sizeof startup;
        started = create(0);
    }
    if (!started)
    {
        const DWORD error = ::GetLastError();
        throw Poco::SystemException("Cannot launch process", path + " (" + Poco::Error::getMessage(error) + ")");
    }
    HandleCloser thread{created.hThread};
    if (job && !::AssignProcessToJobObject(job, created.hProcess))
    {
        if (memory)
        {
            // Better no launch than one without the limit it was given.
            const DWORD error = ::GetLastError();
            ::TerminateProcess(created.hProcess, 1);
            ::CloseHandle(created.hProcess);
            throw Poco::SystemException("cannot launch program: cannot set its limit memory (" +
                                            Poco::Error::getMessage(error) + ")",
                                        path);
        }
        // Run all the same, as a program that cannot be held by a job ran
        // before; what it starts is then not ended with it.
        const DWORD error = ::GetLastError();
        poco_warning_f2(logger(), "microservice %s runs outside a job object (%s): what it starts may outlive it", path,
                        Poco::Error::getMessage(error));
        jobHolder.reset();
    }
    if (::ResumeThread(created.hThread) == static_cast<DWORD>(-1))
    {
        const DWORD error = ::GetLastError();
        ::TerminateProcess(created.hProcess, 1);
        ::CloseHandle(created.hProcess);
        throw Poco::SystemException("Cannot launch process", path + " (" + Poco::Error::getMessage(error) + ")");
    }
    if (tree)
        *tree = std::move(jobHolder);
    return CreatedProcess(created.hProcess, created.dwProcessId);
}

} // namespace qrn
