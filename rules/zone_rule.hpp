#pragma once
// The rule a zone file gives for the years after its last stored transition: the POSIX TZ text
// at the file's end (its footer), e.g. "CET-1CEST,M3.5.0,M10.5.0/3". The time-zone library
// keeps the last stored offset for ever instead (for Europe/Berlin, winter time from 2038 on),
// so schedules read instants past that point through this rule.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tavik {

class ZoneRule {
public:
    using Instant = std::chrono::sys_time<std::chrono::microseconds>;
    using Local = std::chrono::local_time<std::chrono::microseconds>;

    // The rule of a POSIX TZ text ("JST-9", "<-02>2<-01>,M3.5.0/-1,M10.5.0/0", ...), with the
    // extensions zone files use (transition hours from -167 to 167); nullopt when malformed.
    static std::optional<ZoneRule> parse(std::string_view tz);
    // The footer of a zone file (TZif version 2 or later); nullopt when it has none or the
    // file cannot be read.
    static std::optional<ZoneRule> of_file(const std::string& path);

    // The offset from UTC in force at `t`.
    std::chrono::seconds offset_at(Instant t) const;
    // The instant at which the wall clock shows `local`; a skipped time is read with the offset
    // in force before the change, a repeated one as its first pass.
    Instant instant_of(Local local) const;

private:
    // A transition date: day `day` of the year (Julian: 1..365 without February 29; else
    // 0..365), or weekday `day` (0 Sunday) of week `week` (5: the last) of `month`.
    struct When {
        enum class Kind { Julian, DayOfYear, MonthWeekDay } kind = Kind::MonthWeekDay;
        int month = 0, week = 0, day = 0;
        std::chrono::seconds time{7200};  // local time of the change, may pass midnight either way
    };
    // The UTC instant of `when` in `year`, read with the offset in force before it.
    Instant transition(const When& when, int year, std::chrono::seconds before) const;

    std::chrono::seconds std_offset_{0};  // east of UTC
    std::optional<std::chrono::seconds> dst_offset_;
    When start_, end_;
};

}  // namespace tavik
