#include "rules/schedule.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <mutex>
#include <string>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/core.h>

#include "common/errors.hpp"
#include "common/record.hpp"
#include "rules/cursor.hpp"
#include "rules/zone_rule.hpp"

// The agent reads zones from the operating system's database and must never fetch one.
static_assert(USE_OS_TZDB == 1 && HAS_REMOTE_API == 0 && AUTO_DOWNLOAD == 0,
              "the time-zone library must use the system database without downloads");

namespace tavik {

using std::chrono::microseconds;
using std::chrono::minutes;
using Instant = std::chrono::sys_time<microseconds>;

namespace {

[[noreturn]] void bad_text(std::string_view what, std::string_view text) {
    throw ValueError(fmt::format("invalid {} '{}'", what, text));
}

date::local_days calendar_day(int y, int m, int d, std::string_view what, std::string_view text) {
    const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(m)},
                                   date::day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) bad_text(what, text);
    return date::local_days{ymd};
}

// ---- the moment as the zone shows it --------------------------------------------------

struct Moment {
    Instant instant;       // the present, to the microsecond
    LocalMicros local;     // the zone's wall clock at that instant
    int weekday;           // Monday 0 .. Sunday 6
    microseconds time_of_day;
};

constexpr std::array<std::string_view, 7> kDayNames = {
    "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};

Moment moment_in(const Schedule& schedule, std::chrono::system_clock::time_point now) {
    Moment m;
    m.instant = std::chrono::floor<microseconds>(now);
    const auto local = date::local_time<microseconds>{(m.instant + schedule.offset_at(m.instant)).time_since_epoch()};
    m.local = LocalMicros{local.time_since_epoch()};
    const auto day = date::floor<date::days>(local);
    m.weekday = static_cast<int>(date::weekday{day}.iso_encoding()) - 1;
    m.time_of_day = local - day;
    return m;
}

// ---- record readers --------------------------------------------------------------------

const Record& text_value(const Record& rec, std::string_view key, std::string_view what) {
    const Record& v = record::require(rec, key);
    if (!v.is_string()) throw ValueError(fmt::format("{} '{}' is not a text", what, key));
    return v;
}

const Record& range_of(const Record& schedule, std::string_view key) {
    const Record& range = record::require(schedule, key);
    if (!range.is_object()) throw ValueError(fmt::format("schedule '{}' is not a record", key));
    return range;
}

bool named_day(const Record& schedule, const Moment& now) {
    const Record& days = record::require(schedule, "days");
    if (!days.is_array()) throw ValueError("schedule 'days' is not a list");
    const std::string_view today = kDayNames[static_cast<std::size_t>(now.weekday)];
    return std::any_of(days.begin(), days.end(), [&](const Record& d) {
        return d.is_string() && d.get_ref<const std::string&>() == today;
    });
}

bool window_admits(const Record& schedule, const Moment& now) {
    const Record& range = range_of(schedule, "time_range");
    // Both bounds are read before comparing, so a malformed end is an error too.
    const int start = schedule_text::parse_window_minutes(
        text_value(range, "start", "time_range").get_ref<const std::string&>());
    const int end = schedule_text::parse_window_minutes(
        text_value(range, "end", "time_range").get_ref<const std::string&>());
    // Local clock times only, inclusive, with no wrap past midnight: a window whose start
    // lies after its end admits nothing.
    return minutes{start} <= now.time_of_day && now.time_of_day <= minutes{end};
}

}  // namespace

// ---- texts -----------------------------------------------------------------------------

namespace schedule_text {

LocalMicros parse_iso_local(std::string_view text) {
    constexpr std::string_view what = "ISO 8601 date-time";
    Cursor c{text};
    int y = 0, mo = 0, d = 0;
    if (!c.digits(4, y) || !c.take('-') || !c.digits(2, mo) || !c.take('-') || !c.digits(2, d))
        bad_text(what, text);
    if (mo < 1 || mo > 12) bad_text(what, text);
    LocalMicros local{calendar_day(y, mo, d, what, text).time_since_epoch()};
    if (c.done()) return local;

    if (!c.take('T') && !c.take(' ')) bad_text(what, text);
    int h = 0, mi = 0, s = 0;
    long long us = 0;
    if (!c.digits(2, h) || h > 23) bad_text(what, text);
    if (c.take(':')) {
        if (!c.digits(2, mi) || mi > 59) bad_text(what, text);
        if (c.take(':')) {
            if (!c.digits(2, s) || s > 59) bad_text(what, text);
            if (c.take('.') || c.take(',')) {
                int scale = 100000;
                std::size_t start = c.i;
                while (!c.done() && c.peek() >= '0' && c.peek() <= '9' && c.i - start < 9) {
                    us += (c.s[c.i++] - '0') * scale;
                    scale /= 10;
                }
                if (c.i == start) bad_text(what, text);
            }
        }
    }
    // An offset is checked for form and then dropped: the bound is wall-clock time in the
    // rule set's own zone.
    if (c.take('Z')) {
    } else if (c.peek() == '+' || c.peek() == '-') {
        ++c.i;
        int oh = 0, om = 0;
        if (!c.digits(2, oh) || oh > 23) bad_text(what, text);
        if (c.take(':')) {
            if (!c.digits(2, om) || om > 59) bad_text(what, text);
        } else if (!c.done()) {
            if (!c.digits(2, om) || om > 59) bad_text(what, text);
        }
    }
    if (!c.done()) bad_text(what, text);
    return local + std::chrono::hours{h} + minutes{mi} + std::chrono::seconds{s} + microseconds{us};
}

int parse_window_minutes(std::string_view text) {
    constexpr std::string_view what = "time window bound";
    Cursor c{text};
    int y = 0, mo = 0, d = 0, h = 0, mi = 0;
    if (!c.digits(4, y) || !c.take('-') || !c.digits_upto(2, mo) || !c.take('-') ||
        !c.digits_upto(2, d))
        bad_text(what, text);
    if (!c.take(' ')) bad_text(what, text);
    while (c.take(' ')) {
    }
    if (!c.digits_upto(2, h) || !c.take(':') || !c.digits_upto(2, mi) || !c.done())
        bad_text(what, text);
    if (mo < 1 || mo > 12 || h > 23 || mi > 59) bad_text(what, text);
    calendar_day(y, mo, d, what, text);  // the date must be real, though only the time counts
    return h * 60 + mi;
}

}  // namespace schedule_text

// ---- Schedule --------------------------------------------------------------------------

// The zone file's own rule and the instant from which it applies (the last stored change).
struct ZoneTail {
    ZoneRule rule;
    std::chrono::sys_seconds from;
};

namespace {

// Where the system keeps its zone files (the time-zone library reads the same folder).
constexpr std::string_view kZoneDir = "/usr/share/zoneinfo";

// Read once per zone and process. The name comes from the database's own index.
std::shared_ptr<const ZoneTail> tail_of(const date::time_zone& zone) {
    static std::mutex mutex;
    static std::map<const date::time_zone*, std::shared_ptr<const ZoneTail>> tails;
    std::lock_guard lock(mutex);
    if (auto it = tails.find(&zone); it != tails.end()) return it->second;
    std::shared_ptr<const ZoneTail> tail;
    const std::string name{zone.name()};
    if (!name.empty() && name.front() != '/' && name.find("..") == std::string::npos) {
        if (auto rule = ZoneRule::of_file(std::string(kZoneDir) + "/" + name)) {
            const auto last = zone.get_info(date::sys_days{date::year{9999} / 1 / 1}).begin;
            tail = std::make_shared<const ZoneTail>(ZoneTail{*rule, last});
        }
    }
    tails.emplace(&zone, tail);
    return tail;
}

}  // namespace

Schedule::Schedule(std::string_view timezone, const Clock& clock) : clock_(&clock) {
    if (timezone.empty()) throw ValueError("time zone name is empty");
    try {
        zone_ = date::locate_zone(timezone);
    } catch (const std::exception&) {
        throw ValueError(fmt::format("unknown time zone '{}'", timezone));
    }
    tail_ = tail_of(*zone_);
}

void Schedule::warm_up() noexcept {
    try {
        (void)date::get_tzdb();
    } catch (const std::exception&) {
    }
}

std::chrono::seconds Schedule::offset_at(Instant t) const {
    if (tail_ && t >= tail_->from) return tail_->rule.offset_at(t);
    return zone_->get_info(std::chrono::floor<std::chrono::seconds>(t)).offset;
}

Instant Schedule::instant_of(LocalMicros local) const {
    // A wall time more than a day past the last stored change is read by the file's own rule;
    // until its first change after that point the two agree.
    if (tail_ && Instant{local.time_since_epoch()} - std::chrono::hours{26} >= tail_->from) {
        return tail_->rule.instant_of(ZoneRule::Local{local.time_since_epoch()});
    }
    const date::local_time<microseconds> lt{local.time_since_epoch()};
    // For a unique time `first` is the only period; for a repeated one it is the earlier
    // pass; for a skipped one it is the period before the change. One rule for all three.
    const date::local_info info = zone_->get_info(lt);
    return Instant{(lt - info.first.offset).time_since_epoch()};
}

bool Schedule::can_execute_rule(const Record& schedules) const {
    if (schedules.is_null() || (schedules.is_array() && schedules.empty())) return true;
    if (!schedules.is_array()) throw ValueError("rule 'schedules' is not a list");
    for (const Record& schedule : schedules) {
        if (admits(schedule, clock_->wall())) return true;
    }
    return false;
}

bool Schedule::admits(const Record& schedule, std::chrono::system_clock::time_point clock_now) const {
    if (!schedule.is_object()) throw ValueError("schedule is not a record");
    const auto type_it = schedule.find("type");
    if (type_it == schedule.end() || !type_it->is_string()) return false;
    const std::string& type = type_it->get_ref<const std::string&>();
    const Moment now = moment_in(*this, clock_now);

    auto in_range = [&](std::string_view key) {
        const Record& range = range_of(schedule, key);
        const Instant start = instant_of(schedule_text::parse_iso_local(
            text_value(range, "start", key).get_ref<const std::string&>()));
        const Instant end = instant_of(schedule_text::parse_iso_local(
            text_value(range, "end", key).get_ref<const std::string&>()));
        return start <= now.instant && now.instant <= end;
    };
    const bool weekend = now.weekday >= 5;

    if (type == "specific_date_range") return in_range("date_range");
    if (type == "specific_date_time_range") return in_range("date_time_range");
    if (type == "weekend") return weekend;
    if (type == "weekend_specific_time_range") return weekend && window_admits(schedule, now);
    if (type == "weekdays") return !weekend;
    if (type == "weekdays_specific_time_range") return !weekend && window_admits(schedule, now);
    if (type == "specific_days") return named_day(schedule, now);
    if (type == "specific_days_specific_time_range")
        return named_day(schedule, now) && window_admits(schedule, now);
    if (type == "all_days") return true;
    if (type == "all_days_specific_time") return window_admits(schedule, now);
    return false;
}

}  // namespace tavik
