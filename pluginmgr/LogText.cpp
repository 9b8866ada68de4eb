/*
 * Bounds what reaches the log: logText cuts long text, and admit lets events through at a limited
 * rate.
 */
#include "LogText.h"

namespace qrn {

std::string logText(const std::string& text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
    std::string out = text.substr(0, limit);
    out += "...(cut, ";
    out += std::to_string(text.size());
    out += " bytes)";
    return out;
}

bool LogThrottle::admit(unsigned long long& heldBack)
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    // Without logged_, the first event would be measured against a last_ that was never set.
    if (logged_ && now - last_ < period_)
    {
        ++heldBack_;
        return false;
    }
    logged_ = true;
    last_ = now;
    heldBack = heldBack_;
    heldBack_ = 0;
    return true;
}

} // namespace qrn
