// Windows: CreateProcess itself fails for a program that cannot be started,
// so the check is only the one both platforms share: a regular file.
// Programs are started with CreateProcessW rather than Poco::Process::launch:
// POCO's child runs from the moment the launch returns, and whatever it
// started before it was put into its job object would be outside the job.
// Here it is created suspended, put into its job, and only then run. The
// rest is what POCO's launch does: the same command line, the host's
// environment and standard handles, no window of its own without a console.
// POCO's kill closes the process handle it terminated, so the wait for the
// end goes through a handle of our own.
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
#include <initializer_list>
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
// handle closes (the host gone, killed or not); null when none can be had.
HANDLE newKillOnCloseJob()
{
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (!job)
        return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
    {
        ::CloseHandle(job);
        return nullptr;
    }
    return job;
}

} // namespace

Poco::ProcessHandle launchProgram(const std::string& path, const std::string& folder, std::shared_ptr<void>* tree, int,
                                  int, unsigned long long)
{
    // Output is not captured on Windows: the children keep the host's streams.
    checkLaunchable(path);

    std::wstring commandLine;
    Poco::UnicodeConverter::toUTF16(Poco::ProcessImpl::escapeArg(path), commandLine);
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
    Poco::UnicodeConverter::toUTF16(folder, workingFolder);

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

    // The job comes first: the program must be in it before it runs.
    HANDLE job = tree ? newKillOnCloseJob() : nullptr;
    std::shared_ptr<void> jobHolder;
    if (job)
        jobHolder = std::shared_ptr<void>(job, [](void* h) { ::CloseHandle(static_cast<HANDLE>(h)); });

    DWORD flags = CREATE_SUSPENDED | (::GetConsoleWindow() ? 0 : CREATE_NO_WINDOW);
    PROCESS_INFORMATION created{};
    const auto create = [&](DWORD extraFlags) {
        // A null environment: the child gets the host's, as from POCO.
        return ::CreateProcessW(applicationName.empty() ? nullptr : applicationName.c_str(), commandLine.data(),
                                nullptr, nullptr, inheritHandles, flags | extraFlags, nullptr,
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

void checkLaunchable(const std::string& path)
{
    Poco::File file(path);
    if (!file.exists())
        throw Poco::FileNotFoundException("cannot launch program", path);
    if (!file.isFile())
        throw Poco::FileException("cannot launch program: not a regular file", path);
}

int exitCodeOf(ChildProcess& record)
{
    // The record's handle keeps the process object, and so its id, from
    // being reused while the record holds it: asking again is safe.
    if (record.exitCode == -1 && !record.reaped)
        record.exitCode = record.handle.tryWait();
    return record.exitCode;
}

void killProcess(ChildProcess& record)
{
    if (record.reaped)
        return;
    const DWORD pid = static_cast<DWORD>(record.handle.id());
    HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (record.tree)
        ::TerminateJobObject(static_cast<HANDLE>(record.tree.get()), 9);
    Poco::Process::kill(record.handle);
    // POCO closed its handle: only ours, opened before, still holds the id.
    record.reaped = true;
    if (!process)
    {
        // Already gone (and its pid not reused, or it would have opened).
        record.exitCode = record.exitCode == -1 ? 0 : record.exitCode;
        return;
    }
    // TerminateProcess returns before the process is gone; like the reaping
    // on Linux, return only once it is.
    ::WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    ::CloseHandle(process);
    record.exitCode = static_cast<int>(code);
}

void endLeftovers(ChildProcess& record)
{
    if (record.tree)
        ::TerminateJobObject(static_cast<HANDLE>(record.tree.get()), 9);
    record.tree.reset();
}

void askToEnd(ChildProcess&)
{
    // No request to end that another console process is bound to see: the
    // kill after the grace ends it.
}

std::string exitSignalName(int)
{
    return {};
}

} // namespace qrn
