/*
 * Checks when a schedule lets a rule run, and how the text of its bounds is read. A table of cases
 * each sets a fake clock to one UTC instant, builds a Schedule for one zone and compares the
 * verdict on a one-record list with the expected one. Separate tests fix what the table can't
 * show: how often the clock is read, where the walk through a list stops, and which error a bad
 * record raises. The last tests call the two bound parsers directly, and compare the fake clock's
 * own reader with known epoch seconds, since the table's instants rest on it.
 */
#include "rules/schedule.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "fake_clock.hpp"

namespace tavik {
namespace {

using test::FakeClock;
using test::utc;

// Puts the bounds under "time_range" just as given, without parsing them, so the error tests can
// pass malformed text through the same helper as the valid cases.
Record window(const std::string& type, const std::string& start, const std::string& end) {
    return Record{{"type", type}, {"time_range", {{"start", start}, {"end", end}}}};
}

// Like window(), but the caller names the key: "specific_date_range" looks for its bounds under
// "date_range", "specific_date_time_range" under "date_time_range".
Record range(const std::string& type, const std::string& key, const std::string& start,
             const std::string& end) {
    return Record{{"type", type}, {key, {{"start", start}, {"end", end}}}};
}

// One schedule record judged at one UTC instant in one zone.
struct AdmitCase {
    // Free text with spaces and punctuation, for failure messages; the test's own name comes from
    // the row's index instead.
    const char* name;
    const char* zone;
    // One bare record; the test body wraps it in a list.
    Record schedule;
    // Read by utc(), so it needs seconds, and a fraction must have exactly six digits; anything
    // else throws std::invalid_argument before the schedule is judged.
    const char* at_utc;
    bool admits;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// AdmitCase.
void PrintTo(const AdmitCase& c, std::ostream* os) { *os << c.name; }

class ScheduleAdmits : public ::testing::TestWithParam<AdmitCase> {};

TEST_P(ScheduleAdmits, Case) {
    const AdmitCase& c = GetParam();
    FakeClock clock(c.at_utc);
    // The schedule reads this very clock object, as the read counts in the tests below show, so
    // the clock is declared first and outlives it.
    const Schedule schedule(c.zone, clock);
    // The explicit array() matters: the call expects a list of records, and a braced list holding
    // one record could turn into that record itself.
    EXPECT_EQ(schedule.can_execute_rule(Record::array({c.schedule})), c.admits) << c.name;
}

// 2024-06-03 is a Monday, 2024-06-07 a Friday, 2024-06-08 a Saturday.
// Europe/Berlin: clocks go 02:00 -> 03:00 on 2024-03-31 and 03:00 -> 02:00 on 2024-10-27.
// Cases in a named table: inside the macro below the table would be compiled twice.
const AdmitCase kScheduleAdmitsCases[] = {
    // Types.
    AdmitCase{"all_days", "UTC", {{"type", "all_days"}}, "2024-06-03 03:00:00", true},
    AdmitCase{"type missing", "UTC", Record::object(), "2024-06-03 03:00:00", false},
    AdmitCase{"type in capitals", "UTC", {{"type", "ALL_DAYS"}}, "2024-06-03 03:00:00", false},
    AdmitCase{"type not text", "UTC", {{"type", 3}}, "2024-06-03 03:00:00", false},
    AdmitCase{"every-day window written with _range", "UTC",
              window("all_days_specific_time_range", "2024-01-01 00:00", "2024-01-01 23:59"),
              "2024-06-03 12:00:00", false},
    // Day tests judge the zone's weekday, not UTC's.
    AdmitCase{"Friday 23:30 UTC is Saturday at +02", "Etc/GMT-2", {{"type", "weekend"}},
              "2024-06-07 23:30:00", true},
    AdmitCase{"... and no weekday there", "Etc/GMT-2", {{"type", "weekdays"}},
              "2024-06-07 23:30:00", false},
    AdmitCase{"weekdays on Monday", "UTC", {{"type", "weekdays"}}, "2024-06-03 00:00:00", true},
    AdmitCase{"weekend on Sunday", "UTC", {{"type", "weekend"}}, "2024-06-09 23:59:59", true},
    AdmitCase{"named day", "UTC", {{"type", "specific_days"}, {"days", {"sunday", "monday"}}},
              "2024-06-03 10:00:00", true},
    AdmitCase{"named day with a capital", "UTC",
              {{"type", "specific_days"}, {"days", {"Monday"}}}, "2024-06-03 10:00:00", false},
    AdmitCase{"named day abbreviated", "UTC", {{"type", "specific_days"}, {"days", {"mon"}}},
              "2024-06-03 10:00:00", false},
    // Windows: inclusive at both ends, to the microsecond.
    AdmitCase{"window at its start", "UTC", window("all_days_specific_time", "2024-01-01 08:00", "2024-01-01 17:00"),
              "2024-06-03 08:00:00", true},
    AdmitCase{"window just before", "UTC", window("all_days_specific_time", "2024-01-01 08:00", "2024-01-01 17:00"),
              "2024-06-03 07:59:59.999999", false},
    AdmitCase{"window at its end", "UTC", window("all_days_specific_time", "2024-01-01 08:00", "2024-01-01 17:00"),
              "2024-06-03 17:00:00.000000", true},
    AdmitCase{"window just after", "UTC", window("all_days_specific_time", "2024-01-01 08:00", "2024-01-01 17:00"),
              "2024-06-03 17:00:00.000001", false},
    AdmitCase{"one-minute-wide point window", "UTC", window("all_days_specific_time", "2024-01-01 12:00", "2024-01-01 12:00"),
              "2024-06-03 12:00:00", true},
    AdmitCase{"point window a microsecond later", "UTC", window("all_days_specific_time", "2024-01-01 12:00", "2024-01-01 12:00"),
              "2024-06-03 12:00:00.000001", false},
    // Overnight windows never admit (no wrap past midnight).
    AdmitCase{"overnight at 23:00", "UTC", window("all_days_specific_time", "2024-01-01 22:00", "2024-01-01 06:00"),
              "2024-06-03 23:00:00", false},
    AdmitCase{"overnight at 03:00", "UTC", window("all_days_specific_time", "2024-01-01 22:00", "2024-01-01 06:00"),
              "2024-06-03 03:00:00", false},
    AdmitCase{"overnight at 22:00", "UTC", window("all_days_specific_time", "2024-01-01 22:00", "2024-01-01 06:00"),
              "2024-06-03 22:00:00", false},
    AdmitCase{"window dates play no part", "UTC", window("all_days_specific_time", "2030-12-31 09:00", "2001-01-01 10:00"),
              "2024-06-03 09:30:00", true},
    AdmitCase{"window in the zone's clock", "America/New_York", window("all_days_specific_time", "2024-01-01 08:00", "2024-01-01 09:00"),
              "2024-06-03 12:30:00", true},
    AdmitCase{"combined day and window", "UTC",
              Record{{"type", "specific_days_specific_time_range"}, {"days", {"monday"}},
                     {"time_range", {{"start", "2024-01-01 08:00"}, {"end", "2024-01-01 09:00"}}}},
              "2024-06-03 08:30:00", true},
    AdmitCase{"weekday window on Saturday", "UTC", window("weekdays_specific_time_range", "2024-01-01 00:00", "2024-01-01 23:59"),
              "2024-06-08 10:00:00", false},
    AdmitCase{"weekend window on Saturday", "UTC", window("weekend_specific_time_range", "2024-01-01 00:00", "2024-01-01 23:59"),
              "2024-06-08 10:00:00", true},
    // A window type whose day test fails never reads its window, good or bad.
    AdmitCase{"bad window on a rejected day", "UTC",
              Record{{"type", "weekend_specific_time_range"}, {"time_range", "garbage"}},
              "2024-06-03 10:00:00", false},
    AdmitCase{"missing window on a rejected day", "UTC",
              Record{{"type", "specific_days_specific_time_range"}, {"days", {"friday"}}},
              "2024-06-03 10:00:00", false},
    // DST days in Berlin: the window keeps its local clock times.
    AdmitCase{"spring-forward: 01:59:59 local is before 02:00", "Europe/Berlin",
              window("all_days_specific_time", "2024-01-01 02:00", "2024-01-01 03:00"),
              "2024-03-31 00:59:59", false},
    AdmitCase{"spring-forward: the next instant is 03:00 local", "Europe/Berlin",
              window("all_days_specific_time", "2024-01-01 02:00", "2024-01-01 03:00"),
              "2024-03-31 01:00:00", true},
    AdmitCase{"spring-forward: a window inside the skipped hour never admits", "Europe/Berlin",
              window("all_days_specific_time", "2024-01-01 02:00", "2024-01-01 02:59"),
              "2024-03-31 01:00:00", false},
    AdmitCase{"fall-back: 02:15 on the first pass", "Europe/Berlin",
              window("all_days_specific_time", "2024-01-01 02:00", "2024-01-01 02:30"),
              "2024-10-27 00:15:00", true},
    AdmitCase{"fall-back: 02:15 on the second pass", "Europe/Berlin",
              window("all_days_specific_time", "2024-01-01 02:00", "2024-01-01 02:30"),
              "2024-10-27 01:15:00", true},
    AdmitCase{"fall-back: 02:45 on the first pass", "Europe/Berlin",
              window("all_days_specific_time", "2024-01-01 02:00", "2024-01-01 02:30"),
              "2024-10-27 00:45:00", false},
    // Date and date-time ranges: inclusive instants, bounds read in the zone.
    AdmitCase{"date range inside", "UTC", range("specific_date_range", "date_range", "2024-06-01", "2024-06-05"),
              "2024-06-03 10:00:00", true},
    AdmitCase{"bare-date end is that day's midnight", "UTC", range("specific_date_range", "date_range", "2024-06-01", "2024-06-03"),
              "2024-06-03 00:00:00", true},
    AdmitCase{"... and later that day is outside", "UTC", range("specific_date_range", "date_range", "2024-06-01", "2024-06-03"),
              "2024-06-03 00:00:00.000001", false},
    AdmitCase{"start after end never admits", "UTC", range("specific_date_range", "date_range", "2024-06-05", "2024-06-01"),
              "2024-06-03 10:00:00", false},
    AdmitCase{"date-time bound with an offset: offset ignored", "UTC",
              range("specific_date_time_range", "date_time_range", "2024-06-03T10:00:00+05:00", "2024-06-03T11:00:00Z"),
              "2024-06-03 10:00:00", true},
    AdmitCase{"... one microsecond earlier", "UTC",
              range("specific_date_time_range", "date_time_range", "2024-06-03T10:00:00+05:00", "2024-06-03T11:00:00Z"),
              "2024-06-03 09:59:59.999999", false},
    AdmitCase{"summer bound 09:00 is 07:00 UTC", "Europe/Berlin",
              range("specific_date_time_range", "date_time_range", "2024-07-01 09:00", "2024-07-01 10:00"),
              "2024-07-01 07:00:00", true},
    AdmitCase{"... not 06:59:59 UTC", "Europe/Berlin",
              range("specific_date_time_range", "date_time_range", "2024-07-01 09:00", "2024-07-01 10:00"),
              "2024-07-01 06:59:59", false},
    AdmitCase{"winter bound 09:00 is 08:00 UTC", "Europe/Berlin",
              range("specific_date_time_range", "date_time_range", "2024-01-15 09:00", "2024-01-15 10:00"),
              "2024-01-15 08:00:00", true},
    AdmitCase{"... not 07:59:59 UTC", "Europe/Berlin",
              range("specific_date_time_range", "date_time_range", "2024-01-15 09:00", "2024-01-15 10:00"),
              "2024-01-15 07:59:59", false},
    // Skipped 02:30 takes the offset before the change (+01): 01:30 UTC.
    AdmitCase{"skipped-time start: 01:30 UTC", "Europe/Berlin",
              range("specific_date_time_range", "date_time_range", "2024-03-31 02:30", "2024-03-31 12:00"),
              "2024-03-31 01:30:00", true},
    AdmitCase{"skipped-time start: not 01:29:59 UTC", "Europe/Berlin",
              range("specific_date_time_range", "date_time_range", "2024-03-31 02:30", "2024-03-31 12:00"),
              "2024-03-31 01:29:59", false},
    // Repeated 02:30 takes the earlier offset (+02, the first pass): 00:30 UTC.
    AdmitCase{"repeated-time end: first pass 00:30 UTC", "Europe/Berlin",
              range("specific_date_time_range", "date_time_range", "2024-10-27 00:00", "2024-10-27 02:30"),
              "2024-10-27 00:30:00", true},
    AdmitCase{"repeated-time end: second pass is outside", "Europe/Berlin",
              range("specific_date_time_range", "date_time_range", "2024-10-27 00:00", "2024-10-27 02:30"),
              "2024-10-27 01:30:00", false}};

// Parameter names may hold only letters, digits and underscores, which the case names don't keep
// to, so tests are called case0, case1 and so on. A row inserted in the middle renumbers the ones
// after it; c.name in the failure message still identifies the row.
INSTANTIATE_TEST_SUITE_P(Table, ScheduleAdmits, ::testing::ValuesIn(kScheduleAdmitsCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// No schedule means no restriction: an empty list and null both admit. This is the opposite of a
// list whose records all refuse.
TEST(Schedule, EmptyOrNullListAdmitsWithoutReadingTheClock) {
    FakeClock clock;
    const Schedule schedule("UTC", clock);
    EXPECT_TRUE(schedule.can_execute_rule(Record::array()));
    EXPECT_TRUE(schedule.can_execute_rule(nullptr));
    // Counts wall() alone; a call to steady() would leave this at 0.
    EXPECT_EQ(clock.reads, 0);
}

// On this Monday "weekend" refuses after one read, "weekdays" admits after a second, and
// "nonsense" is not reached. One read shared by the whole list would give 1 here.
TEST(Schedule, ReadsTheClockOncePerRecordTried) {
    FakeClock clock("2024-06-03 10:00:00");
    const Schedule schedule("UTC", clock);
    EXPECT_TRUE(schedule.can_execute_rule(
        Record::array({{{"type", "weekend"}}, {{"type", "weekdays"}}, {{"type", "nonsense"}}})));
    EXPECT_EQ(clock.reads, 2);
}

// The order of records decides between success and error: the same two records admit one way round
// and throw the other way.
TEST(Schedule, RecordsAfterTheFirstAdmittingOneAreNotRead) {
    FakeClock clock("2024-06-03 10:00:00");
    const Schedule schedule("UTC", clock);
    const Record good = {{"type", "all_days"}};
    const Record broken = {{"type", "specific_date_range"}};  // lacks date_range
    EXPECT_TRUE(schedule.can_execute_rule(Record::array({good, broken})));
    // A malformed record ends the walk with an error. It doesn't count as a refusal, so the good
    // record behind it gets no chance to admit.
    EXPECT_THROW(schedule.can_execute_rule(Record::array({broken, good})), LookupError);
}

// Two kinds of error are kept apart: a key that is absent gives LookupError, while a value that is
// there but has the wrong type or unreadable text gives ValueError. The clock must stand on a
// weekday, because a window is not read once its day test has failed, and the weekday window with
// the bad date would then be refused quietly instead of throwing.
TEST(Schedule, MalformedRecordsAreErrors) {
    FakeClock clock("2024-06-03 10:00:00");  // Monday
    const Schedule schedule("UTC", clock);
    const auto check = [&](const Record& rec) { return schedule.can_execute_rule(Record::array({rec})); };
    EXPECT_THROW(check(Record("all_days")), ValueError);
    // Window bounds stop at the minute: seconds are an error here, though date-time bounds accept
    // them.
    EXPECT_THROW(check(window("all_days_specific_time", "2024-01-01 08:00:00", "2024-01-01 09:00")), ValueError);
    // An offset is refused in a window bound, whereas a date-time bound takes one and ignores it.
    EXPECT_THROW(check(window("all_days_specific_time", "2024-01-01 08:00", "2024-01-01 09:00+01:00")), ValueError);
    // The date in a window has no influence on the verdict, yet it must exist in the calendar.
    EXPECT_THROW(check(window("weekdays_specific_time_range", "2024-02-30 08:00", "2024-01-01 09:00")), ValueError);
    EXPECT_THROW(check(Record{{"type", "all_days_specific_time"}}), LookupError);
    EXPECT_THROW(check(Record{{"type", "all_days_specific_time"}, {"time_range", {{"start", "2024-01-01 08:00"}}}}), LookupError);
    EXPECT_THROW(check(Record{{"type", "all_days_specific_time"}, {"time_range", {{"start", 8}, {"end", 9}}}}), ValueError);
    EXPECT_THROW(check(Record{{"type", "specific_days"}}), LookupError);
    EXPECT_THROW(check(range("specific_date_range", "date_range", "2024-06-01", "June 5")), ValueError);
    // Both bounds are read before comparing: a bad end fails though the start is already later.
    EXPECT_THROW(check(range("specific_date_range", "date_range", "2030-01-01", "soon")), ValueError);
    // The key is present with a null value, so this is a ValueError and not a LookupError.
    EXPECT_THROW(check(Record{{"type", "specific_date_time_range"}, {"date_time_range", nullptr}}), ValueError);
    // Passed without check(), so here the list itself is text; null is accepted in its place,
    // other non-lists such as this are not.
    EXPECT_THROW(schedule.can_execute_rule(Record("all_days")), ValueError);
}

// Names must match exactly, including case and spaces. A path form such as "Europe/../UTC" fails
// too, even though it would lead to a real zone if it were followed as a path.
TEST(Schedule, ZonesAreFoundByDatabaseNameOnly) {
    EXPECT_EQ(Schedule().timezone().name(), "UTC");
    EXPECT_EQ(Schedule("Europe/Berlin").timezone().name(), "Europe/Berlin");
    for (const char* name : {"", "Mars/Olympus", "utc", "europe/berlin", "../../../etc/passwd",
                             "/usr/share/zoneinfo/UTC", "Europe/../UTC", " UTC"}) {
        // Keep the braces: Schedule(name); would declare a new default-constructed variable called
        // name, which is a valid UTC schedule, and nothing would throw.
        EXPECT_THROW(Schedule{name}, ValueError) << name;
    }
}

// The fake clock's reader against epoch seconds written out (checked with `date -u`).
TEST(FakeClockText, ReadsUtc) {
    using std::chrono::microseconds;
    // The cast is needed because the tick length of system_clock differs between standard
    // libraries.
    const auto us = [](const char* s) {
        return std::chrono::duration_cast<microseconds>(utc(s).time_since_epoch()).count();
    };
    // Midnight of that day is 1717372800 s; twelve hours add 43200 s.
    EXPECT_EQ(us("2024-06-03 12:00:00"), 1717416000LL * 1000000);
    // 01:29:59 is 5399 s after midnight at 1711843200 s, and the fraction adds a single
    // microsecond.
    EXPECT_EQ(us("2024-03-31 01:29:59.000001"), 1711848599LL * 1000000 + 1);
    EXPECT_THROW(utc("2024-06-03"), std::invalid_argument);
    // The reader collects the fraction's digits as a whole number of microseconds, so ".5" would
    // come out as 5 microseconds instead of half a second; it therefore insists on six digits.
    EXPECT_THROW(utc("2024-06-03 12:00:00.5"), std::invalid_argument);
}

TEST(ScheduleText, IsoBounds) {
    using schedule_text::parse_iso_local;
    // No cast here, unlike for the fake clock: the numbers below hold only while the parser's time
    // point itself counts in microseconds.
    const auto at = [](const char* s) { return parse_iso_local(s).time_since_epoch().count(); };
    // Microseconds since 1970-01-01 00:00 of the wall-clock time read; 2024-06-03 00:00 is
    // 1717372800 s (19877 days), 2024-02-29 00:00 is 1709164800 s.
    constexpr long long day = 1717372800LL * 1000000, s = 1000000;
    EXPECT_EQ(at("2024-06-03"), day);
    EXPECT_EQ(at("2024-06-03T10"), day + 10 * 3600 * s);
    EXPECT_EQ(at("2024-06-03T10:20"), day + (10 * 3600 + 20 * 60) * s);
    // 10:20:30 is 36000 + 1200 + 30 = 37230 s after midnight.
    EXPECT_EQ(at("2024-06-03 10:20:30"), day + 37230 * s);
    // The fraction is scaled by its position, so ".5" is 500000 microseconds.
    EXPECT_EQ(at("2024-06-03T10:20:30.5"), day + 37230 * s + 500000);
    // Up to nine digits are accepted and those past the sixth are cut off, not rounded: .123456789
    // gives 123456, not 123457. Ten digits are refused below.
    EXPECT_EQ(at("2024-06-03T10:20:30.123456789"), day + 37230 * s + 123456);
    EXPECT_EQ(at("2024-06-03T10:20:30Z"), day + 37230 * s);
    // An applied offset of -03:30 would move this to 13:50:30, or 49830 s; the result stays at
    // 37230 because the offset is checked for form and then dropped.
    EXPECT_EQ(at("2024-06-03T10:20:30-0330"), day + 37230 * s);
    EXPECT_EQ(at("2024-06-03T10:20+02"), day + 37200 * s);
    EXPECT_EQ(at("2024-02-29"), 1709164800LL * s);
    // The whole text has to match: a dangling "T" or ".", a one-digit offset, or a space at either
    // end is an error, and so is a day missing from the calendar, like 29 February in 2023.
    for (const char* bad : {"", "2024-6-3", "2024-06-03T", "2024-06-03T25:00", "2024-06-03T10:60",
                            "2023-02-29", "2024-13-01", "2024-06-03T10:20:30.", "2024-06-03x",
                            "2024-06-03T10:20:30+2", "2024-06-03T10:20:30 ", " 2024-06-03",
                            "2024-06-03T10:20:30.1234567890"}) {
        EXPECT_THROW(parse_iso_local(bad), ValueError) << bad;
    }
}

// A window bound becomes minutes since midnight, from 0 to 1439; its date is checked and then left
// out of the result.
TEST(ScheduleText, WindowBounds) {
    using schedule_text::parse_window_minutes;
    EXPECT_EQ(parse_window_minutes("2024-01-01 00:00"), 0);
    EXPECT_EQ(parse_window_minutes("2024-01-01 23:59"), 23 * 60 + 59);
    // One-digit months, days and hours pass here, unlike in ISO bounds, where "2024-6-3" is an
    // error. 8:05 gives 485.
    EXPECT_EQ(parse_window_minutes("2024-1-1 8:05"), 8 * 60 + 5);
    EXPECT_EQ(parse_window_minutes("2024-01-01   08:05"), 8 * 60 + 5);
    // 24:00 is refused, so 23:59 is the latest end a window can have. Extra spaces are tolerated
    // between date and time but not before or after the text, and an hour has at most two digits.
    for (const char* bad : {"", "08:00", "2024-01-01T08:00", "2024-01-01 08:00:00", "2024-01-01 24:00",
                            "2024-01-01 08:60", "2024-02-30 08:00", "24-01-01 08:00", "2024-01-01 08:00 ",
                            " 2024-01-01 08:00", "2024-01-01 008:00"}) {
        EXPECT_THROW(parse_window_minutes(bad), ValueError) << bad;
    }
}

}  // namespace
}  // namespace tavik
