#include "supervisor/WatchWait.h"

#include <windows.h>

namespace qrn {

std::shared_ptr<void> watchExit(long pid)
{
    // A process handle is signalled when the process exits.
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!process)
        return {};
    return std::shared_ptr<void>(process, [](void* h) { ::CloseHandle(static_cast<HANDLE>(h)); });
}

struct WatchWait::State
{
    HANDLE wake = nullptr;
};

WatchWait::WatchWait() : state_(std::make_unique<State>())
{
    // Auto-reset: a wake-up is taken by the one wait that sees it, and kept
    // until then.
    state_->wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

WatchWait::~WatchWait()
{
    if (state_->wake)
        ::CloseHandle(state_->wake);
}

void WatchWait::wait(const std::vector<std::shared_ptr<void>>& exits, std::chrono::milliseconds timeout)
{
    std::vector<HANDLE> handles;
    handles.reserve(exits.size() + 1);
    if (state_->wake)
        handles.push_back(state_->wake);
    for (const auto& exit : exits)
        if (exit)
            handles.push_back(static_cast<HANDLE>(exit.get()));
    // One wait takes at most 64 handles; with more programs than that, the
    // period finds their exits.
    if (handles.size() > MAXIMUM_WAIT_OBJECTS)
        handles.resize(1);
    const DWORD ms = static_cast<DWORD>(timeout.count() < 0 ? 0 : timeout.count());
    if (handles.empty())
        ::Sleep(ms);
    else
        ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, ms);
}

void WatchWait::wake()
{
    if (state_->wake)
        ::SetEvent(state_->wake);
}

} // namespace qrn
