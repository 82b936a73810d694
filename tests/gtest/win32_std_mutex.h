// GoogleTest's thread support wants std::mutex and std::condition_variable,
// which GCC's win32 thread model (the one the product uses) does not have.
// These stand-ins over SRW locks and condition variables are force-included
// into GoogleTest and the test programs only; product code never sees them.
#pragma once
#include <mutex>
#include <windows.h>
#if !defined(_GLIBCXX_HAS_GTHREADS)
namespace std {
class mutex {
public:
    mutex() = default;
    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;
    void lock() { AcquireSRWLockExclusive(&lock_); }
    bool try_lock() { return TryAcquireSRWLockExclusive(&lock_) != 0; }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }
    SRWLOCK* native_handle() { return &lock_; }
private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};
class condition_variable {
public:
    condition_variable() = default;
    condition_variable(const condition_variable&) = delete;
    condition_variable& operator=(const condition_variable&) = delete;
    void wait(unique_lock<mutex>& lk) { SleepConditionVariableSRW(&cv_, lk.mutex()->native_handle(), INFINITE, 0); }
    template <class Pred> void wait(unique_lock<mutex>& lk, Pred pred) { while (!pred()) wait(lk); }
    void notify_one() { WakeConditionVariable(&cv_); }
    void notify_all() { WakeAllConditionVariable(&cv_); }
private:
    CONDITION_VARIABLE cv_ = CONDITION_VARIABLE_INIT;
};
}  // namespace std
#endif
