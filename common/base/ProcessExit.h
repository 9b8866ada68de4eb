// Whether the process is being torn down by the system, and the wait for a
// thread that respects it.
#pragma once

#include <thread>

namespace qrn {

/// True while Windows runs the libraries' exit code after ExitProcess: every
/// other thread has already been ended, so joining one, or taking a lock one
/// of them may have held, would wait forever. Always false elsewhere, where
/// static objects are destroyed while the threads still run.
bool processIsExiting();

/// For an owner's end that must not touch anything a thread may have held
/// when the process is exiting: then detaches `thread` (or every thread of
/// a container of them) that is joinable and returns true, and the caller
/// ends at once; otherwise returns false, having touched nothing.
inline bool detachAtExit(std::thread& thread)
{
    if (!processIsExiting())
        return false;
    if (thread.joinable())
        thread.detach();
    return true;
}

template <typename Threads>
bool detachAtExit(Threads& threads)
{
    if (!processIsExiting())
        return false;
    for (std::thread& thread : threads)
        if (thread.joinable())
            thread.detach();
    return true;
}

/// The end of an owner's wait for its thread: joins `thread`, or detaches it
/// while the process is exiting (the system has ended it already) or when
/// called on that thread itself (it ends once its current work returns).
/// Nothing for a thread that is not joinable. Returns whether it joined.
inline bool joinOrDetach(std::thread& thread)
{
    if (!thread.joinable())
        return false;
    if (processIsExiting() || thread.get_id() == std::this_thread::get_id())
    {
        thread.detach();
        return false;
    }
    thread.join();
    return true;
}

} // namespace qrn
