#include "ShutdownDeadline.h"

namespace qrn {

ShutdownDeadline::ShutdownDeadline(std::chrono::milliseconds limit, std::function<void()> onExpiry)
{
    thread_ = std::thread([this, limit, onExpiry = std::move(onExpiry)] {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (changed_.wait_for(lock, limit, [this] { return finished_; }))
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
    std::unique_lock<std::mutex> lock(mutex_);
    finished_ = true;
    // Past the deadline the expiry is ending the process; an ordinary exit
    // racing it would destroy what it still uses.
    if (expired_)
        changed_.wait(lock, [] { return false; });
    lock.unlock();
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

} // namespace qrn
