#include "base/ProcessExit.h"

#include <windows.h>

namespace qrn {

bool processIsExiting()
{
    // ntdll's own answer; looked up at run time because MinGW's import
    // library does not declare it.
    using ShutdownInProgress = BOOLEAN(WINAPI*)();
    static const auto query = reinterpret_cast<ShutdownInProgress>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
    return query && query();
}

} // namespace qrn
