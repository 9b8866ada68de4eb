// What the parts of the supervisor's implementation share (MSManager.cpp,
// ProgramLaunch.cpp, ProgramControl.cpp, ProgramReload.cpp, ProgramOrder.cpp,
// HostStop.cpp). Internal.
#pragma once

#include <quarn/MSManager.h>
#include <quarn/ThreadSafety.h>

#include "supervisor/MSProcess.h"
#include "supervisor/ProgramSettings.h"

#include <chrono>
#include <cstddef>
#include <string>

namespace qrn {

// The watch period: a microservice that exits is back within about this long.
constexpr auto watchPeriod = std::chrono::seconds(1);
// The pids a line of the sweep names at most.
constexpr std::size_t maxPidsInLine = 20;

// guarded() runs its work in a template the lock analysis cannot see
// through: work that its caller runs with a lock held says so with this.
inline void heldByCaller(const Mutex& mutex) QRN_THREAD_ANNOTATION(assert_capability(mutex))
{
    static_cast<void>(mutex);
}

/// A program restarted gracefully by the supervisor: for its new settings
/// (a reload), or with a program it starts after (its start order).
struct MSManager::SettingsRestart
{
    Poco::SharedPtr<MSProcess> record;
    /// What it is launched with.
    ProgramSettings settings;
    /// What its line says after "relaunched": "with its new settings".
    std::string why;
};

} // namespace qrn
