/*
 * Times calls by pairing a stored start with a later end. before() files the rounded start time in
 * a mutex-guarded map and hands back a key; the caller gives that key to after(), which prints the
 * elapsed time, or to discard(), which prints nothing. The map and clock sit in one shared Timings
 * object, so a wrapper keeps them alive even after its Profiler is gone.
 */
#include "diagnostics/profiler.hpp"

#include <random>

#include <uuid/uuid.h>

#include "common/console.hpp"

namespace tavik {
namespace profiling {

std::string random_uuid() {
    uuid_t id;
    uuid_generate_random(id);
    // 36 characters of text plus the terminating NUL.
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

namespace {

int draw_unique_id() {
    // One engine per thread, seeded on that thread's first draw, so drawing needs no lock of its
    // own.
    thread_local std::mt19937 engine{std::random_device{}()};
    return std::uniform_int_distribution<int>(10000, 99999)(engine);
}

std::string timing_key(const std::string& cls_name, const std::string& method_name, const std::string& id,
                       int unique_id) {
    return cls_name + "_" + method_name + "_" + id + "_" + std::to_string(unique_id);
}

}  // namespace

double Timings::now_rounded() const { return text::round_half_even(clock_(), 3); }

std::string Timings::before(const std::string& cls_name, const std::string& method_name, const std::string& id) {
    // The clock is read before the lock is taken, so a wait for the mutex counts towards the
    // measured time.
    MethodTimingRecord record{now_rounded()};
    std::lock_guard lock(mu_);
    for (;;) {
        std::string key = timing_key(cls_name, method_name, id, draw_unique_id());
        // emplace leaves an existing entry untouched and reports false, which sends the loop round
        // for another number.
        if (methods_data_.emplace(key, record).second) return key;
    }
}

void Timings::after(const std::string& key, const std::string& cls_name, const std::string& method_name,
                    const std::string& id) {
    MethodTimingRecord record;
    {
        // The lock covers just the lookup and removal; printing happens after it is released, so
        // slow output does not hold up other timed calls.
        std::lock_guard lock(mu_);
        auto it = methods_data_.find(key);
        if (it != methods_data_.end()) {
            record = it->second;
            methods_data_.erase(it);
        }
    }
    // Keys are never shared, so an entry is always there; without one there is nothing to measure.
    if (!record.start_time) return;
    // Subtracting two rounded values can leave a binary tail, so the difference is rounded again:
    // 0.3 - 0.1 gives 0.19999999999999998, printed as 0.2s.
    const double elapsed = text::round_half_even(now_rounded() - *record.start_time, 3);
    console::print(console::coloured(console::Colour::Blue, "[id: " + id + "] " + cls_name + "." + method_name + ":") +
                   " " + console::coloured(console::Colour::Red, text::float_repr(elapsed) + "s"));
}

void Timings::discard(const std::string& key) {
    std::lock_guard lock(mu_);
    methods_data_.erase(key);
}

std::size_t Timings::in_progress() const {
    std::lock_guard lock(mu_);
    return methods_data_.size();
}

}  // namespace profiling

Profiler::Profiler()
    : Profiler([] {
          using namespace std::chrono;
          return duration<double>(system_clock::now().time_since_epoch()).count();
      }) {}

Profiler::Profiler(WallClock wall_clock)
    : timings_(std::make_shared<profiling::Timings>(std::move(wall_clock))) {}

}  // namespace tavik
