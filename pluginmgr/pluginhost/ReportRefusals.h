// The reports the plugin host did not act on, for the status: the last
// refusal of each guid, within a bound. The report itself was answered
// "success" by the supervisor, which filed it; what the plugin host then
// made of it is only seen here and in its log line. Internal to the library.
#pragma once

#include <quarn/PluginManager.h>
#include <quarn/ThreadSafety.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace qrn {

/// Any thread. Any local process can report for as many guids as it likes:
/// the table keeps the `capacity` guids refused last, the longest unrefused
/// one giving way, so a flood costs a bounded table and a bounded scan.
class ReportRefusals
{
public:
    explicit ReportRefusals(std::size_t capacity = 64) : capacity_(capacity == 0 ? 1 : capacity) {}

    void record(const std::string& guid, std::string reason,
                std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

    /// Sorted by guid.
    std::vector<PluginReportRefused> list() const;

private:
    const std::size_t capacity_;
    mutable Mutex mutex_;
    std::vector<PluginReportRefused> entries_ QRN_GUARDED_BY(mutex_);
};

} // namespace qrn
