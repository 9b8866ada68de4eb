// Windows: a console control handler sets an event the main thread waits on.
#include "TerminationSignal.h"

#include <csignal>
#include <stdexcept>
#include <string>

#include <windows.h>

namespace qrn {

namespace {

HANDLE stopEvent = nullptr;
volatile LONG received = 0;

BOOL WINAPI onControl(DWORD type)
{
    switch (type)
    {
    case CTRL_C_EVENT:
        received = SIGINT;
        break;
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        received = SIGTERM;
        break;
    default:
        return FALSE;
    }
    ::SetEvent(stopEvent);
    // For a close or shutdown event the process ends when this returns, so
    // give the main thread time to shut down in order first.
    if (type == CTRL_CLOSE_EVENT || type == CTRL_SHUTDOWN_EVENT)
        ::Sleep(5000);
    return TRUE;
}

} // namespace

void installTerminationHandlers()
{
    stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stopEvent || !::SetConsoleCtrlHandler(onControl, TRUE))
        throw std::runtime_error("cannot install the console control handler");
}

int waitForSignal(const std::string& stopFile)
{
    constexpr DWORD pollMs = 200;
    for (;;)
    {
        const DWORD rc = ::WaitForSingleObject(stopEvent, stopFile.empty() ? INFINITE : pollMs);
        if (rc == WAIT_OBJECT_0)
            return static_cast<int>(received);
        if (rc != WAIT_TIMEOUT)
            throw std::runtime_error("waiting for a termination request failed");
        if (stopFileExists(stopFile))
            return 0;
    }
}

void requestStopFromWithin()
{
    // A console event that came first keeps its number.
    ::InterlockedCompareExchange(&received, stopRequestedWithin, 0);
    ::SetEvent(stopEvent);
}

void exitAtOnce(int code)
{
    // ExitProcess would run every DLL's detach code, and with it the
    // destructors of threads that are still running.
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
    for (;;)
        ::Sleep(INFINITE);
}

SignalAction actionFor(int)
{
    // Every console event Windows sends asks the process to end.
    return SignalAction::Stop;
}

} // namespace qrn
