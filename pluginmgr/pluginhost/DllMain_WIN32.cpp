// The library's entry point. The library creates and joins its own threads
// and keeps no per-thread state, so it asks not to be called at every thread
// start and end.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        ::DisableThreadLibraryCalls(instance);
    return TRUE;
}
