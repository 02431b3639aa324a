/*
 * Computes UTC offsets from a POSIX TZ text, usually taken from the footer of a zone file. Reading
 * a file means stepping over its two data blocks by their header counts, then parsing the text
 * behind them into a standard offset, an optional daylight offset and two change dates. Offset
 * queries turn those dates into instants for the years around the one asked about and let the
 * latest change decide. Local times are converted the other way by trying both offsets and
 * checking each against the offset query.
 */
#include "rules/zone_rule.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>

#include <date/date.h>

#include "rules/cursor.hpp"

namespace tavik {

using std::chrono::hours;
using std::chrono::seconds;

namespace {

// A zone abbreviation: three or more letters, or <...> of letters, digits, '+' and '-'.
bool zone_name(Cursor& c) {
    const std::size_t start = c.i;
    if (c.take('<')) {
        while (!c.done() && (std::isalnum(static_cast<unsigned char>(c.peek())) || c.peek() == '+' || c.peek() == '-'))
            ++c.i;
        // The length leaves out the opening bracket, so "<-02>" counts three characters and
        // passes.
        return c.i - start - 1 >= 3 && c.take('>');
    }
    while (!c.done() && std::isalpha(static_cast<unsigned char>(c.peek()))) ++c.i;
    return c.i - start >= 3;
}

// [+-]hh[:mm[:ss]] with hours up to `max_hours`.
bool duration(Cursor& c, int max_hours, seconds& out) {
    int sign = 1;
    if (c.take('-')) sign = -1;
    else c.take('+');
    int h = 0, m = 0, sec = 0;
    if (!c.digits_upto(3, h) || h > max_hours) return false;
    if (c.take(':')) {
        if (!c.digits_upto(2, m) || m > 59) return false;
        if (c.take(':') && (!c.digits_upto(2, sec) || sec > 59)) return false;
    }
    out = sign * (hours{h} + std::chrono::minutes{m} + seconds{sec});
    return true;
}

// Reads four bytes, most significant first. The cast keeps bytes of 0x80 and above from being
// sign-extended into the result. The caller must have checked that the bytes exist.
std::uint32_t be32(std::string_view b, std::size_t at) {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(b[at + k]);
    return v;
}

}  // namespace

std::optional<ZoneRule> ZoneRule::parse(std::string_view tz) {
    Cursor r{tz};
    ZoneRule rule;
    seconds west{};
    if (!zone_name(r) || !duration(r, 24, west)) return std::nullopt;
    // POSIX offsets count west of Greenwich as positive, so the sign is flipped: "CET-1" gives
    // west = -1 h and a stored offset of +1 h.
    rule.std_offset_ = -west;
    if (r.done()) return rule;
    if (!zone_name(r)) return std::nullopt;
    // Daylight time without its own offset runs one hour ahead of standard: for "CET-1CEST" this
    // is -2 h west, stored as +2 h.
    seconds dst_west = west - hours{1};
    if (r.peek() != ',' && !r.done() && !duration(r, 24, dst_west)) return std::nullopt;
    rule.dst_offset_ = -dst_west;

    auto when = [&r](When& w) {
        if (r.take('J')) {
            w.kind = When::Kind::Julian;
            if (!r.digits_upto(3, w.day) || w.day < 1 || w.day > 365) return false;
        } else if (r.take('M')) {
            w.kind = When::Kind::MonthWeekDay;
            if (!r.digits_upto(2, w.month) || w.month < 1 || w.month > 12 || !r.take('.')) return false;
            if (!r.digits_upto(1, w.week) || w.week < 1 || w.week > 5 || !r.take('.')) return false;
            if (!r.digits_upto(1, w.day) || w.day > 6) return false;
        } else {
            w.kind = When::Kind::DayOfYear;
            if (!r.digits_upto(3, w.day) || w.day > 365) return false;
        }
        // Without a "/" the time keeps its default of 7200 s, 02:00 local; "M10.5.0/3" sets it to
        // 03:00.
        return !r.take('/') || duration(r, 167, w.time);
    };
    if (r.done()) {
        // No dates given: the rules POSIX systems assume.
        rule.start_ = {When::Kind::MonthWeekDay, 3, 2, 0};
        rule.end_ = {When::Kind::MonthWeekDay, 11, 1, 0};
        return rule;
    }
    if (!r.take(',') || !when(rule.start_) || !r.take(',') || !when(rule.end_) || !r.done()) return std::nullopt;
    return rule;
}

std::optional<ZoneRule> ZoneRule::of_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr std::size_t kHeader = 44;
    if (b.size() < kHeader || b.compare(0, 4, "TZif") != 0 || b[4] < '2') return std::nullopt;
    // The counts at 20..43: UT indicators, standard indicators, leap seconds, transitions,
    // local time types, abbreviation bytes. A data block's size follows from them.
    auto block = [&](std::size_t header, std::size_t time_size) {
        // The counts are widened to 64 bits so that hostile or damaged values cannot wrap the sum
        // in 32 bits and point back into the file.
        const std::uint64_t isut = be32(b, header + 20), isstd = be32(b, header + 24), leap = be32(b, header + 28),
                            times = be32(b, header + 32), types = be32(b, header + 36), chars = be32(b, header + 40);
        return times * (time_size + 1) + types * 6 + chars + leap * (time_size + 4) + isstd + isut;
    };
    // The first block stores times in 4 bytes and is skipped; the second repeats the data with
    // 8-byte times. The size check on the next line must come before the second header's counts
    // are read.
    const std::uint64_t second = kHeader + block(0, 4);
    if (b.size() < second + kHeader || b.compare(second, 4, "TZif") != 0) return std::nullopt;
    const std::uint64_t footer = second + kHeader + block(second, 8);
    if (footer >= b.size() || b[footer] != '\n') return std::nullopt;
    const auto end = b.find('\n', footer + 1);
    if (end == std::string::npos) return std::nullopt;
    // The footer sits between two newlines. An empty one fails in parse for lack of a zone name,
    // so the result is nullopt.
    return parse(std::string_view(b).substr(footer + 1, end - footer - 1));
}

ZoneRule::Instant ZoneRule::transition(const When& when, int year, seconds before) const {
    using namespace date;
    const auto y = date::year{year};
    sys_days day;
    switch (when.kind) {
        case When::Kind::Julian:
            // February 29 is never counted: day 60 is March 1 in every year.
            day = sys_days{y / January / 1} + days{when.day - 1 + (y.is_leap() && when.day >= 60 ? 1 : 0)};
            break;
        case When::Kind::DayOfYear:
            // Counts from zero and includes February 29: day 59 is February 29 in a leap year and
            // March 1 otherwise.
            day = sys_days{y / January / 1} + days{when.day};
            break;
        case When::Kind::MonthWeekDay: {
            const auto m = month{static_cast<unsigned>(when.month)};
            const auto wd = weekday{static_cast<unsigned>(when.day)};
            day = when.week == 5 ? sys_days{y / m / wd[last]}
                                 : sys_days{y / m / wd[static_cast<unsigned>(when.week)]};
            break;
        }
    }
    // The rule's time is local, so the offset in force before the change is subtracted. For
    // "CET-1CEST,M3.5.0,M10.5.0/3" the start is 02:00 - 1 h and the end 03:00 - 2 h, both 01:00
    // UTC.
    return Instant{day} + when.time - before;
}

seconds ZoneRule::offset_at(Instant t) const {
    if (!dst_offset_) return std_offset_;
    const int year = static_cast<int>(date::year_month_day{date::floor<date::days>(t + std_offset_)}.year());
    // The latest change at or before `t` among the neighbouring years decides; a start and an
    // end at the same instant (daylight time all year) count as daylight time.
    std::optional<Instant> latest;
    bool daylight = false;
    // The year before is needed early in a year, when the latest change still lies in the previous
    // autumn; the year after covers change times that reach back across New Year.
    for (int y = year - 1; y <= year + 1; ++y) {
        const Instant start = transition(start_, y, std_offset_);
        const Instant end = transition(end_, y, *dst_offset_);
        for (const auto& [at, to_daylight] : std::array<std::pair<Instant, bool>, 2>{{{end, false}, {start, true}}}) {
            if (at > t) continue;
            // The tie rule joins years of unbroken daylight time: in "EST5EDT,0/0,J365/25" one
            // year's end and the next year's start both fall on January 1 at 05:00 UTC, and the
            // start wins.
            if (!latest || at > *latest || (at == *latest && to_daylight)) {
                latest = at;
                daylight = to_daylight;
            }
        }
    }
    return daylight ? *dst_offset_ : std_offset_;
}

ZoneRule::Instant ZoneRule::instant_of(Local local) const {
    const Instant wall{local.time_since_epoch()};
    if (!dst_offset_) return wall - std_offset_;
    const Instant as_std = wall - std_offset_, as_dst = wall - *dst_offset_;
    // A candidate fits when the offset in force at that instant is the one used to compute it.
    // With Berlin's rule, 02:30 on the October change day gives 01:30 and 00:30 UTC; both fit, and
    // the earlier is returned.
    const bool std_fits = offset_at(as_std) == std_offset_, dst_fits = offset_at(as_dst) == *dst_offset_;
    if (std_fits && dst_fits) return std::min(as_std, as_dst);  // repeated: the first pass
    if (std_fits) return as_std;
    if (dst_fits) return as_dst;
    // In Berlin's March gap, 02:30 gives 01:30 and 00:30 UTC and neither fits. The earlier one
    // lies before the change, so its +1 h applies and the result is 01:30 UTC, shown locally as
    // 03:30.
    return wall - offset_at(std::min(as_std, as_dst));  // skipped: the offset before the change
}

}  // namespace tavik
