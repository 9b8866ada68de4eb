#include "ShutdownDeadline.h"

namespace qrn {

ShutdownDeadline::ShutdownDeadline(std::chrono::milliseconds limit, std::function<void()> onExpiry)
{
    thread_ = std::thread([this, limit, onExpiry = std::move(onExpiry)] {
        {
            UniqueLock lock(mutex_);
            if (changed_.wait_for(lock.native(), limit, [this]() QRN_REQUIRES(mutex_) { return finished_; }))
                return;
            expired_ = true;
        }
        onExpiry();
    });
}

ShutdownDeadline::~ShutdownDeadline()
{
    finish();
}

void ShutdownDeadline::finish()
{
    UniqueLock lock(mutex_);
    finished_ = true;
    // Past the deadline the expiry is ending the process; an ordinary exit
    // racing it would destroy what it still uses.
    if (expired_)
        changed_.wait(lock.native(), [] { return false; });
    lock.unlock();
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

} // namespace qrn
