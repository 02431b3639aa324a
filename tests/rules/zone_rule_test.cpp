// A zone file's own rule for the years after its last stored change, and schedules judged by
// it. Expected instants were worked out with another implementation of the same zone files
// (Python's zoneinfo).
#include "rules/zone_rule.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include <date/date.h>

#include "rules/schedule.hpp"

namespace tavik {
namespace {

using std::chrono::seconds;

// "YYYY-MM-DD HH:MM:SS" as an instant.
ZoneRule::Instant utc(const char* text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // EXPECT rather than ASSERT, since ASSERT can only return from a void function. A malformed
    // text therefore marks the test as failed, and the fields not read stay zero.
    EXPECT_EQ(std::sscanf(text, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s), 6) << text;
    const date::sys_days day{date::year{y} / mo / d};
    return day + std::chrono::hours{h} + std::chrono::minutes{mi} + seconds{s};
}

// Reads the same text as a wall time. No offset is applied: the digits are counted from the epoch
// as they stand, and which instant they mean is left to the zone under test.
ZoneRule::Local local(const char* text) {
    return ZoneRule::Local{utc(text).time_since_epoch()};
}

TEST(ZoneRule, EachChangeOfTheRuleFallsWhereTheZoneFileSays) {
    struct Row {
        const char* tz;
        const char* change;  // UTC, in 2090
        int before, after;   // offsets in seconds
    };
    // In these strings an offset counts westward, so CET-1 is 3600 seconds east of UTC. M3.5.0 is
    // the last Sunday of March, at 02:00 wall time when no time is given: 02:00 minus one hour is
    // 01:00 UTC. Each change time is read with the offset in force before it, so October's 03:00
    // in CEST is 01:00 UTC as well. Hours past 24 run into later days: M3.4.4/50 is Thursday March
    // 23 plus 50 hours, March 25 at 02:00, or 00:00 UTC.
    const std::vector<Row> rows = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2090-03-26 01:00:00", 3600, 7200},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2090-10-29 01:00:00", 7200, 3600},
        // Daylight time below standard time: winter is the "daylight" part.
        {"IST-1GMT0,M10.5.0,M3.5.0/1", "2090-03-26 01:00:00", 0, 3600},
        {"IST-1GMT0,M10.5.0,M3.5.0/1", "2090-10-29 01:00:00", 3600, 0},
        // Southern hemisphere: daylight time spans the new year.
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", "2090-04-01 16:00:00", 39600, 36000},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", "2090-09-30 16:00:00", 36000, 39600},
        // Quoted names, a negative change time, minutes, hours past 24.
        {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "2090-03-26 01:00:00", -7200, -3600},
        {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "2090-10-29 01:00:00", -3600, -7200},
        {"<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45", "2090-04-01 14:00:00", 49500, 45900},
        {"<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45", "2090-09-23 14:00:00", 45900, 49500},
        {"<-04>4<-03>,M9.1.6/24,M4.1.6/24", "2090-04-02 03:00:00", -10800, -14400},
        {"<-04>4<-03>,M9.1.6/24,M4.1.6/24", "2090-09-03 04:00:00", -14400, -10800},
        {"EET-2EEST,M3.4.4/50,M10.4.4/50", "2090-03-25 00:00:00", 7200, 10800},
        {"EET-2EEST,M3.4.4/50,M10.4.4/50", "2090-10-27 23:00:00", 10800, 7200},
        {"EST5EDT,M3.2.0,M11.1.0", "2090-03-12 07:00:00", -18000, -14400},
        {"EST5EDT,M3.2.0,M11.1.0", "2090-11-05 06:00:00", -14400, -18000},
        {"JST-9", "2090-06-01 00:00:00", 32400, 32400},
        // Julian days never count February 29; plain day numbers do (2092 is a leap year).
        {"XST-1XDT,J60/0,J300/0", "2092-02-29 23:00:00", 3600, 7200},
        {"XST-1XDT,59/0,300/0", "2092-02-28 23:00:00", 3600, 7200},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.tz) + " at " + row.change);
        const auto rule = ZoneRule::parse(row.tz);
        // Stops the test on a string that doesn't parse, before the empty optional is dereferenced
        // below.
        ASSERT_TRUE(rule.has_value());
        // One second before the change and the very second of it pin the boundary exactly: the new
        // offset already holds at the instant of the change.
        EXPECT_EQ(rule->offset_at(utc(row.change) - seconds{1}), seconds{row.before});
        EXPECT_EQ(rule->offset_at(utc(row.change)), seconds{row.after});
    }
    // Among the refusals are a missing offset, names under three letters, month 13, a single
    // change where two are needed, 200 hours where 167 is the limit, day J0 although J days start
    // at 1, and a trailing blank.
    for (const char* bad : {"", "CET", "C-1", "CET-1CEST,M13.1.0,M10.5.0", "CET-1CEST,M3.5.0",
                            "CET-1CEST,M3.5.0,M10.5.0/200", "<AB>1", "CET-1CEST,J0,J365", "CET-1 "}) {
        EXPECT_FALSE(ZoneRule::parse(bad).has_value()) << bad;
    }
}

// A wall time near a change may name no instant or two, and instant_of must still pick one.
// Berlin's skipped 02:30 takes the +1 hour from before the change, giving 01:30 UTC. The repeated
// 02:30 takes the first pass, still at +2 hours, giving 00:30 UTC.
TEST(ZoneRule, SkippedWallTimesTakeTheOffsetBeforeAndRepeatedOnesTheirFirstPass) {
    const auto berlin = ZoneRule::of_file("/usr/share/zoneinfo/Europe/Berlin");
    const auto dublin = ZoneRule::of_file("/usr/share/zoneinfo/Europe/Dublin");
    ASSERT_TRUE(berlin && dublin) << "the zone files carry their rule";
    EXPECT_EQ(berlin->instant_of(local("2040-03-25 02:30:00")), utc("2040-03-25 01:30:00"));  // skipped
    EXPECT_EQ(berlin->instant_of(local("2040-10-28 02:30:00")), utc("2040-10-28 00:30:00"));  // repeated
    EXPECT_EQ(berlin->instant_of(local("2040-07-01 09:30:00")), utc("2040-07-01 07:30:00"));
    // Dublin's rule has its "daylight" part in winter, yet the choice is the same: the skipped
    // 01:30 uses the 0 offset before it, and the repeated one the +1 hour of its first pass.
    EXPECT_EQ(dublin->instant_of(local("2090-03-26 01:30:00")), utc("2090-03-26 01:30:00"));
    EXPECT_EQ(dublin->instant_of(local("2090-10-29 01:30:00")), utc("2090-10-29 00:30:00"));
    // A file that can't be opened gives an empty result, not an exception.
    EXPECT_FALSE(ZoneRule::of_file("/nonexistent/zone").has_value());
}

// A clock that stands still at whatever the test puts in now. The schedule is built once and now
// is changed afterwards, so the test relies on the schedule asking the clock anew for each
// decision.
struct FixedClock : Clock {
    std::chrono::system_clock::time_point now;
    std::chrono::system_clock::time_point wall() const override { return now; }
};

TEST(ScheduleZones, SummerTimeHoldsAfterTheLastChangeTheZoneFileStores) {
    FixedClock clock;
    const Schedule schedule("Europe/Berlin", clock);
    // The dates in the range are from 2024 while the clock stands in 2030 and 2040, so the rows
    // pass only if the time of day alone decides.
    const Record nine_to_ten = Record::array(
        {Record{{"type", "all_days_specific_time"},
                {"time_range", {{"start", "2024-01-01 09:00"}, {"end", "2024-01-01 09:59"}}}}});
    struct Row {
        const char* now;  // UTC
        bool admitted;
    };
    // Summer 2040: 07:30 UTC is 09:30 in Berlin, 08:30 UTC is 10:30. Winter: one hour less.
    for (const auto& row : std::vector<Row>{{"2040-07-01 07:30:00", true},
                                            {"2040-07-01 08:30:00", false},
                                            {"2040-12-01 08:30:00", true},
                                            {"2030-07-01 07:30:00", true}}) {
        // Both count from the same epoch, so the instant's duration is rewrapped as the system
        // clock's time point without any conversion by zone.
        clock.now = std::chrono::system_clock::time_point{utc(row.now).time_since_epoch()};
        EXPECT_EQ(schedule.can_execute_rule(nine_to_ten), row.admitted) << row.now;
    }
    // Asks the schedule itself, not ZoneRule, for the instant of a wall time, so that its choice
    // for skipped and repeated times is checked too.
    const auto from_local = [&](const char* text) {
        return schedule.instant_of(LocalMicros{local(text).time_since_epoch()});
    };
    EXPECT_EQ(from_local("2040-07-01 09:30:00"), utc("2040-07-01 07:30:00"));
    EXPECT_EQ(from_local("2040-03-25 02:30:00"), utc("2040-03-25 01:30:00"));
    // Repeated like 02:30 in October 2040, and the first pass at +2 hours is expected here as
    // well: the answer must not depend on whether the change is stored or follows from the rule.
    EXPECT_EQ(from_local("2037-10-25 02:30:00"), utc("2037-10-25 00:30:00"));  // the last stored change
}

}  // namespace
}  // namespace tavik
