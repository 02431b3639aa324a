#pragma once
// The rule engine's two time sources: the wall clock for the times it reports and judges
// schedules by, the steady clock for the intervals it measures (cool-downs, stays), so a
// wall-clock step neither freezes nor stretches them. Tests hand in a settable clock.
#include <chrono>

namespace tavik {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point wall() const { return std::chrono::system_clock::now(); }
    virtual std::chrono::steady_clock::time_point steady() const { return std::chrono::steady_clock::now(); }

    // The process's real clocks.
    static const Clock& system();
};

inline const Clock& Clock::system() {
    static const Clock real;
    return real;
}

}  // namespace tavik
