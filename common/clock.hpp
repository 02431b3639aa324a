#pragma once
// Time sources and the one wait every loop uses. The wall clock gives the times that are shown
// and named (file names, keys, reports); the steady clock measures intervals, so a wall-clock
// step neither freezes nor stretches them. Tests hand in a settable clock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavik {

// A flag that is set once and never cleared, which threads can wait on (a stop request).
class Event {
public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            set_.store(true);
        }
        cv_.notify_all();
    }
    bool is_set() const { return set_.load(); }
    // Waits until the flag is set or the steady clock reaches `deadline`; whether it is set.
    bool wait_until(std::chrono::steady_clock::time_point deadline) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_until(lock, deadline, [this] { return set_.load(); });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::atomic<bool> set_{false};
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point wall() const { return std::chrono::system_clock::now(); }
    virtual std::chrono::steady_clock::time_point steady() const { return std::chrono::steady_clock::now(); }
    // Sleeps until steady() reaches `deadline` or `wake` is set, whichever comes first; whether
    // `wake` is set.
    virtual bool sleep_until(std::chrono::steady_clock::time_point deadline, const Event& wake) const {
        return wake.wait_until(deadline);
    }

    // The process's real clocks.
    static const Clock& system();
};

inline const Clock& Clock::system() {
    static const Clock real;
    return real;
}

}  // namespace tavik
