#pragma once
// When a rule may run: the schedule records of a rule, judged in its rule set's time zone.
//
// Zones come from the system's time-zone database and are found by name only through the
// database's index, so a name from the backend never becomes a file path.
//
// Local wall-clock times that a zone skips or repeats at an offset change are read with the
// offset in force before the change: a repeated hour means its first pass (the earlier
// offset), a skipped time means the instant it would have been without the change.
//
// After a zone file's last stored change, its footer rule gives the offsets (summer time in
// 2038 and later, where the database's own reading keeps the last offset).
#include <chrono>
#include <memory>
#include <string_view>

#include "common/text.hpp"
#include "rules/clock.hpp"

namespace date {
class time_zone;
}

namespace tavik {

struct ZoneTail;

// Local wall-clock time, to the microsecond, with no zone attached.
using LocalMicros = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

class Schedule {
public:
    // Throws ValueError when the database has no zone of that name (the empty name included).
    explicit Schedule(std::string_view timezone = "UTC", const Clock& clock = Clock::system());

    // True for an empty list or null; otherwise true when some record admits the present
    // moment. Records are tried in order and the first that admits ends the test, so the
    // records after it are not read. Errors of malformed records travel to the caller.
    bool can_execute_rule(const Record& schedules) const;

    // Whether one schedule record admits the instant `now`.
    bool admits(const Record& schedule, std::chrono::system_clock::time_point now) const;

    const date::time_zone& timezone() const { return *zone_; }

    // Loads the zone database ahead of the first schedule (a few milliseconds), so the first
    // frame with schedules does not pay for it. Failures wait for the first Schedule.
    static void warm_up() noexcept;

    // The instant at which this zone's wall clock shows `local` (see the note above on
    // skipped and repeated times).
    std::chrono::sys_time<std::chrono::microseconds> instant_of(LocalMicros local) const;
    // The zone's offset from UTC at `t`.
    std::chrono::seconds offset_at(std::chrono::sys_time<std::chrono::microseconds> t) const;

private:
    const date::time_zone* zone_;
    std::shared_ptr<const ZoneTail> tail_;  // null: the zone file has no rule of its own
    const Clock* clock_;
};

namespace schedule_text {
// An ISO 8601 date or date-time as a local wall-clock time: "YYYY-MM-DD" (midnight), then
// optionally "T" or a space and "HH", "HH:MM" or "HH:MM:SS" with an optional fraction of
// up to nine digits (kept to the microsecond), then an optional "Z" or "+HH[:MM]" /
// "-HH[:MM]" offset, which is checked and dropped. Throws ValueError otherwise.
LocalMicros parse_iso_local(std::string_view text);

// A window bound "%Y-%m-%d %H:%M" (four-digit year; month, day, hour and minute of one or
// two digits; one or more spaces), matched as a whole, with a real calendar date. Returns
// the minutes after midnight. Throws ValueError otherwise.
int parse_window_minutes(std::string_view text);
}  // namespace schedule_text

}  // namespace tavik
