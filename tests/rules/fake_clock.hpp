#pragma once
// A settable clock: the wall clock at an instant given as UTC text, the steady clock moved
// by hand, and a count of reads so tests can tell whether the clock was consulted.
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <string>

#include "rules/clock.hpp"
#include "rules/schedule.hpp"

namespace tavik::test {

// "YYYY-MM-DD HH:MM:SS[.ffffff]" read as UTC by the C library, not by the schedule reader
// under test, so the instants tests set stay right when that reader is wrong.
inline std::chrono::system_clock::time_point utc(const std::string& text) {
    std::tm tm{};
    const char* rest = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    if (rest == nullptr || text.size() < 19) throw std::invalid_argument("not a UTC text: " + text);
    long long micros = 0;
    if (*rest == '.') {
        int n = 0;
        for (++rest; *rest >= '0' && *rest <= '9'; ++rest, ++n) micros = micros * 10 + (*rest - '0');
        if (n != 6) throw std::invalid_argument("not a UTC text: " + text);
    }
    if (*rest != '\0') throw std::invalid_argument("not a UTC text: " + text);
    return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::microseconds{micros};
}

class FakeClock : public Clock {
public:
    explicit FakeClock(const std::string& wall_utc = "2024-06-03 12:00:00")
        : wall_(utc(wall_utc)) {}

    std::chrono::system_clock::time_point wall() const override {
        ++reads;
        return wall_;
    }
    std::chrono::steady_clock::time_point steady() const override { return steady_; }

    void set_wall(const std::string& text) { wall_ = utc(text); }
    // Moves both clocks forward together, as real time does.
    void advance(std::chrono::microseconds d) {
        wall_ += d;
        steady_ += d;
    }
    // Steps the wall clock alone, as a clock correction does.
    void step_wall(std::chrono::microseconds d) { wall_ += d; }

    mutable int reads = 0;

private:
    std::chrono::system_clock::time_point wall_;
    std::chrono::steady_clock::time_point steady_{std::chrono::hours{1000}};
};

}  // namespace tavik::test
