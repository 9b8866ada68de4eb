// Lock annotations for clang's thread-safety analysis (-Wthread-safety).
//
// A member that a lock guards says so where it is declared, and a function
// that must be called with a lock held says so in its declaration; clang then
// checks every access at compile time. Other compilers see nothing but the
// same std::mutex.
//
//     qrn::Mutex mutex_;
//     std::vector<Item> items_ QRN_GUARDED_BY(mutex_);
//     void trimLocked() QRN_REQUIRES(mutex_);
//
//     qrn::MutexLock lock(mutex_);              // scope-long hold
//     qrn::UniqueLock lock(mutex_);             // for a condition variable:
//     changed_.wait(lock.native(), [&]() QRN_REQUIRES(mutex_) { return ...; });
//
// Header only; adds no symbol to either library.
#pragma once

#include <mutex>

#if defined(__clang__)
#define QRN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QRN_THREAD_ANNOTATION(x)
#endif

#define QRN_CAPABILITY(x) QRN_THREAD_ANNOTATION(capability(x))
#define QRN_SCOPED_CAPABILITY QRN_THREAD_ANNOTATION(scoped_lockable)
#define QRN_GUARDED_BY(x) QRN_THREAD_ANNOTATION(guarded_by(x))
#define QRN_PT_GUARDED_BY(x) QRN_THREAD_ANNOTATION(pt_guarded_by(x))
#define QRN_ACQUIRED_BEFORE(...) QRN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define QRN_ACQUIRED_AFTER(...) QRN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define QRN_REQUIRES(...) QRN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QRN_ACQUIRE(...) QRN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QRN_TRY_ACQUIRE(...) QRN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QRN_RELEASE(...) QRN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QRN_EXCLUDES(...) QRN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QRN_RETURN_CAPABILITY(x) QRN_THREAD_ANNOTATION(lock_returned(x))
#define QRN_NO_THREAD_SAFETY_ANALYSIS QRN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace qrn {

/// A std::mutex that clang's analysis knows as a lock. Same size and
/// behaviour; native() is for std::condition_variable and std::unique_lock.
class QRN_CAPABILITY("mutex") Mutex
{
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() QRN_ACQUIRE() { mutex_.lock(); }
    void unlock() QRN_RELEASE() { mutex_.unlock(); }
    bool try_lock() QRN_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

    std::mutex& native() QRN_RETURN_CAPABILITY(this) { return mutex_; }

private:
    std::mutex mutex_;
};

/// Holds a Mutex for the scope, as std::lock_guard does.
class QRN_SCOPED_CAPABILITY MutexLock
{
public:
    explicit MutexLock(Mutex& mutex) QRN_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() QRN_RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

/// Holds a Mutex for the scope and may let it go and take it again; native()
/// is what a std::condition_variable waits on.
class QRN_SCOPED_CAPABILITY UniqueLock
{
public:
    explicit UniqueLock(Mutex& mutex) QRN_ACQUIRE(mutex) : lock_(mutex.native()) {}
    ~UniqueLock() QRN_RELEASE() {}
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() QRN_ACQUIRE() { lock_.lock(); }
    void unlock() QRN_RELEASE() { lock_.unlock(); }

    std::unique_lock<std::mutex>& native() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};

} // namespace qrn
