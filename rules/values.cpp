/*
 * Turns loosely typed configuration values into signed 64-bit integers, and hands out UUIDs
 * through a thin forwarder. The conversion branches on the type stored in the record, and each
 * branch either returns a value that fits or ends in one shared helper that throws with the
 * offending value quoted. No state is kept between calls.
 */
#include "rules/values.hpp"

#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "common/errors.hpp"
#include "common/ids.hpp"

namespace tavik::rules_values {

namespace {

[[noreturn]] void not_whole(const Record& v, std::string_view what) {
    throw ValueError(fmt::format("{} is not a whole number: {}", what, text::py_repr(v)));
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::int64_t whole_number(const Record& v, std::string_view what) {
    switch (v.type()) {
        case Record::value_t::boolean:
            return v.get<bool>() ? 1 : 0;
        case Record::value_t::number_integer:
            return v.get<std::int64_t>();
        case Record::value_t::number_unsigned: {
            const auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) not_whole(v, what);
            return static_cast<std::int64_t>(u);
        }
        case Record::value_t::number_float: {
            // Truncating comes before the range test, so -0.5 becomes 0; NaN and infinities
            // survive trunc and are caught by isfinite.
            const double d = std::trunc(v.get<double>());
            // 2^63 is exactly representable; anything at or beyond it does not fit.
            if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) not_whole(v, what);
            return static_cast<std::int64_t>(d);
        }
        case Record::value_t::string: {
            std::string_view s = v.get_ref<const std::string&>();
            while (!s.empty() && blank(s.front())) s.remove_prefix(1);
            while (!s.empty() && blank(s.back())) s.remove_suffix(1);
            bool negative = false;
            if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
                negative = s.front() == '-';
                s.remove_prefix(1);
            }
            if (s.empty()) not_whole(v, what);
            // Accumulate as a negative number so the most negative value fits.
            std::int64_t acc = 0;
            bool after_digit = false;
            for (char c : s) {
                if (c == '_' && after_digit) {
                    after_digit = false;
                    continue;
                }
                if (c < '0' || c > '9') not_whole(v, what);
                const int digit = c - '0';
                // Tests for overflow before it happens: with acc at -922337203685477580, a next
                // digit of 8 just reaches the minimum, while 9 raises the limit to
                // -922337203685477579 and is refused.
                if (acc < (std::numeric_limits<std::int64_t>::min() + digit) / 10) not_whole(v, what);
                acc = acc * 10 - digit;
                after_digit = true;
            }
            // Refuses a trailing underscore such as "12_"; a leading or doubled one already failed
            // the digit test above.
            if (!after_digit) not_whole(v, what);
            if (negative) return acc;
            // An unsigned "9223372036854775808" ends here, because negating the minimum would
            // overflow.
            if (acc == std::numeric_limits<std::int64_t>::min()) not_whole(v, what);
            return -acc;
        }
        default:
            not_whole(v, what);
    }
}

// The qualification matters: a bare uuid4() would find this function and recurse.
std::string uuid4() { return tavik::uuid4(); }

}  // namespace tavik::rules_values
