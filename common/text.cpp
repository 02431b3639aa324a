/*
 * Turns values into text and some text back into values: Python-style and JSON rendering of
 * records, float formatting and rounding, percent-encoding, date-times, and trimming or control
 * clean-up. decode_utf8 is the common base: the repr, JSON, strip and control-filter code all walk
 * their input through it and differ in what they do with an invalid byte, which may be escaped,
 * refused, kept or dropped. Floats are reduced to shortest digits plus an exponent and then laid
 * out in one of two ways. A date-time stays a microsecond count with an offset in minutes and is
 * split into calendar fields only when written.
 */
#include "common/text.hpp"

#include <time.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/errors.hpp"

namespace tavik::text {

// ---------------------------------------------------------------------------------------------
// UTF-8

// Overlong forms, surrogates and values above U+10FFFF are invalid, as a strict decoder judges.
char32_t decode_utf8(std::string_view s, std::size_t& i) {
    // The caller must make sure that i is inside s. On success i moves past the whole sequence; on
    // failure it moves by one byte only, so a loop always advances and picks up again at the next
    // valid character. For E2 82 41 that gives two invalid results and then 'A'.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    // The smallest value that needs this many bytes; a lower result is an overlong form. E0 80 80
    // decodes to 0, below 0x800, and is refused.
    char32_t min = 0;
    // C0 and C1 could only begin overlong forms, and F5 and above only values past U+10FFFF, so no
    // branch takes them. A stray continuation byte ends up in the last branch as well.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return kInvalidCodePoint;
    }
    // A sequence cut off by the end of the text is invalid; this test also keeps the loop below
    // from reading past s.
    if (i + len > s.size()) {
        ++i;
        return kInvalidCodePoint;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return kInvalidCodePoint;
        }
        // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 0x82, then 0x20AC,
        // the euro sign.
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kInvalidCodePoint;
    }
    i += len;
    return cp;
}

namespace {

// The characters Python's str.strip() removes, which include the separators 0x1C to 0x1F that C's
// isspace does not count.
bool is_py_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Code points Python's repr() escapes: controls, separators, format characters,
// surrogates, private use and noncharacters. Unassigned code points are not tabled and are
// shown as they are.
bool is_unprintable(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return true;
    // Answers for Latin, Greek, Cyrillic and other low letters before the table is looked at.
    if (c < 0x600) return false;
    struct Range {
        char32_t lo, hi;
    };
    static constexpr Range kRanges[] = {
        {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},
        {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x1680, 0x1680},
        {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},
        {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
        {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
        {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
        {0xF0000, 0x10FFFF},
    };
    if ((c & 0xFFFE) == 0xFFFE) return true;  // U+xxFFFE and U+xxFFFF in every plane
    for (const auto& r : kRanges) {
        if (c < r.lo) return false;
        if (c <= r.hi) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Floats

// The shortest round-trip digits of |v| (no leading zeros, at least one digit) and the
// decimal exponent of the first digit: |v| = d.ddd x 10^exp.
struct Digits {
    std::string digits;
    int exp = 0;
};

Digits shortest_digits(double v) {
    std::array<char, 64> buf{};
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(v),
                                 std::chars_format::scientific);
    const std::string_view sci(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
    const auto e = sci.find('e');
    Digits d;
    for (const char c : sci.substr(0, e))
        if (c != '.') d.digits.push_back(c);
    const auto exp_text = sci.substr(e + 1);
    const auto sign = exp_text.front();
    // Starts behind the sign, since from_chars does not accept a leading '+'.
    std::from_chars(exp_text.data() + 1, exp_text.data() + exp_text.size(), d.exp);
    if (sign == '-') d.exp = -d.exp;
    return d;
}

std::string non_finite(double v) {
    if (std::isnan(v)) return "nan";
    return v < 0 ? "-inf" : "inf";
}

// Places the point by exponent. Digits "1" with exp 2 are padded to "100.0", "12345" with exp 3 is
// split into "1234.5", and "12" with exp -4 gets three zeros after the point: "0.00012". A whole
// number always ends in ".0", so it still reads as a float.
std::string fixed_layout(const Digits& d) {
    std::string out;
    const auto n = static_cast<int>(d.digits.size());
    if (d.exp >= 0) {
        if (n <= d.exp + 1) {
            out = d.digits;
            out.append(static_cast<std::size_t>(d.exp + 1 - n), '0');
            out += ".0";
        } else {
            out = d.digits.substr(0, static_cast<std::size_t>(d.exp + 1));
            out += '.';
            out += d.digits.substr(static_cast<std::size_t>(d.exp + 1));
        }
    } else {
        out = "0.";
        out.append(static_cast<std::size_t>(-d.exp - 1), '0');
        out += d.digits;
    }
    return out;
}

// A single digit gets no point, and the exponent has a sign and at least two digits, as in Python:
// "1e+16", "1.5e-07".
std::string exponent_layout(const Digits& d) {
    std::string out(1, d.digits[0]);
    if (d.digits.size() > 1) {
        out += '.';
        out += d.digits.substr(1);
    }
    out += fmt::format("e{}{:02d}", d.exp < 0 ? '-' : '+', std::abs(d.exp));
    return out;
}

}  // namespace

std::string float_repr(double v) {
    if (!std::isfinite(v)) return non_finite(v);
    const auto d = shortest_digits(v);
    // signbit instead of v < 0, so that negative zero is written "-0.0".
    std::string out = std::signbit(v) ? "-" : "";
    // Python's own limits for repr: 1e15 is written out as "1000000000000000.0", while 1e16
    // becomes "1e+16" and 0.00001 becomes "1e-05".
    out += (d.exp >= -4 && d.exp < 16) ? fixed_layout(d) : exponent_layout(d);
    return out;
}

// Never uses an exponent, whatever the size: 1e16 gives "10000000000000000.0" and 0.00001 gives
// "0.00001".
std::string float_fixed_repr(double v) {
    if (!std::isfinite(v)) return non_finite(v);
    std::string out = std::signbit(v) ? "-" : "";
    out += fixed_layout(shortest_digits(v));
    return out;
}

std::string fixed2(double v) {
    if (std::isnan(v)) return "nan";  // glibc would write "-nan" for a negative NaN
    // Large enough for the longest result: a sign, 309 digits, the point and two decimals.
    std::array<char, 400> buf{};
    std::snprintf(buf.data(), buf.size(), "%.2f", v);
    return buf.data();
}

// Rounds in decimal text and not by scaling with powers of ten, which would add binary errors of
// its own. Negative ndigits rounds to tens, hundreds and so on.
double round_half_even(double v, int ndigits) {
    // The bounds past which rounding returns the value itself or a signed zero.
    constexpr int kMaxDigits = 323;
    constexpr int kMinDigits = -308;
    if (!std::isfinite(v) || ndigits > kMaxDigits) return v;
    // Multiplying by zero keeps the sign, so a negative v yields -0.0.
    if (ndigits < kMinDigits) return 0.0 * v;

    std::string text;
    if (ndigits >= 0) {
        // glibc writes the exact binary value correctly rounded, exact ties to even.
        std::array<char, 720> buf{};
        std::snprintf(buf.data(), buf.size(), "%.*f", ndigits, v);
        text = buf.data();
    } else {
        // Round the exact integer digits at position 10^-ndigits; the fraction only decides
        // whether a 5 followed by zeros is a tie.
        const double whole = std::trunc(v);
        // trunc removes the fraction, but it still matters for ties: 25 to the nearest ten is a
        // tie and gives 20, while 25.5 lies above the middle and gives 30.
        const bool has_fraction = whole != v;
        std::array<char, 400> buf{};
        std::snprintf(buf.data(), buf.size(), "%.0f", std::fabs(whole));
        std::string digits = buf.data();
        const auto drop = static_cast<std::size_t>(-ndigits);
        // Pads on the left when more places are dropped than exist. For 5 with ndigits -2 the
        // digits become "05", nothing is kept, and the result is 0.
        if (drop > digits.size()) {
            digits.insert(0, drop - digits.size(), '0');
        }
        const std::size_t keep = digits.size() - drop;
        std::string kept = "0" + digits.substr(0, keep);  // room for a carry
        const std::string_view dropped(digits.data() + keep, drop);
        bool up = false;
        if (dropped[0] > '5') {
            up = true;
        } else if (dropped[0] == '5') {
            const bool rest_zero = dropped.find_first_not_of('0', 1) == std::string_view::npos;
            // On an exact tie the last kept digit decides: 25 keeps an even 2 and stays at 20, 35
            // keeps an odd 3 and goes up to 40. With nothing kept, the leading "0" counts as even.
            up = !rest_zero || has_fraction || ((kept.back() - '0') % 2 == 1);
        }
        if (up) {
            // Adds one from the right, turning each 9 into 0 and carrying on. 996 to tens keeps
            // "099", which becomes "100", and the zero appended below makes it 1000. The extra
            // leading zero means the carry always finds a place to stop.
            auto k = kept.size();
            while (k-- > 0) {
                if (kept[k] == '9') {
                    kept[k] = '0';
                } else {
                    ++kept[k];
                    break;
                }
            }
        }
        text = (std::signbit(v) ? "-" : "") + kept + std::string(drop, '0');
    }
    const double r = std::strtod(text.c_str(), nullptr);
    // Rounding up near the largest double can leave the range: 1.7e308 with ndigits -308 becomes
    // 2e308, which strtod returns as infinity.
    if (std::isinf(r)) throw ValueError("rounded value too large to represent");
    return r;
}

// ---------------------------------------------------------------------------------------------
// str() / repr()

namespace {

// Picks the shortest of Python's three escape widths that holds the value: two, four or eight hex
// digits.
void append_hex_escape(std::string& out, char32_t c) {
    if (c <= 0xFF)
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    else if (c <= 0xFFFF)
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    else
        out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
}

std::string text_repr(std::string_view s) {
    const bool has_single = s.find('\'') != std::string_view::npos;
    const bool has_double = s.find('"') != std::string_view::npos;
    // Python's choice of quotes: double quotes only if the text has a single quote and no double
    // one. With both present, single quotes are used and the inner ones are escaped.
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        const char32_t c = decode_utf8(s, i);
        if (c == kInvalidCodePoint) {
            // Not text at all; show the stray byte rather than fail a console line.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[start]));
        } else if (c == static_cast<char32_t>(quote) || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (is_unprintable(c)) {
            append_hex_escape(out, c);
        } else {
            // Copies the original bytes of the character, so nothing has to be encoded again.
            out.append(s.substr(start, i - start));
        }
    }
    out += quote;
    return out;
}

}  // namespace

// A string at the top level is returned bare, but strings inside arrays and objects go through
// py_repr or text_repr and are quoted, as Python's str() does for lists and dicts. py_repr calls
// back into this function for whatever is not a string, so nested values recurse between the two.
std::string py_str(const Record& v) {
    switch (v.type()) {
        case Record::value_t::null:
            return "None";
        case Record::value_t::boolean:
            return v.get<bool>() ? "True" : "False";
        case Record::value_t::number_integer:
            return std::to_string(v.get<std::int64_t>());
        case Record::value_t::number_unsigned:
            return std::to_string(v.get<std::uint64_t>());
        case Record::value_t::number_float:
            return float_repr(v.get<double>());
        case Record::value_t::string:
            return v.get_ref<const std::string&>();
        case Record::value_t::binary:
            return fmt::format("<{} bytes>", v.get_binary().size());
        case Record::value_t::array: {
            std::string out = "[";
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ", ";
                first = false;
                out += py_repr(item);
            }
            return out + "]";
        }
        case Record::value_t::object: {
            std::string out = "{";
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out += ", ";
                first = false;
                out += text_repr(key);
                out += ": ";
                out += py_repr(item);
            }
            return out + "}";
        }
        case Record::value_t::discarded:
            break;
    }
    return "None";
}

std::string py_repr(const Record& v) {
    if (v.is_string()) return text_repr(v.get_ref<const std::string&>());
    return py_str(v);
}

std::string py_repr_text(std::string_view s) { return text_repr(s); }

// ---------------------------------------------------------------------------------------------
// JSON text

namespace {

void append_u_escape(std::string& out, unsigned unit) { out += fmt::format("\\u{:04x}", unit); }

// The output is pure ASCII: whatever lies outside the printable ASCII range is written as an
// escape. Unlike text_repr, an invalid byte is an error here, because JSON has no way to carry it.
void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const char32_t c = decode_utf8(s, i);
        switch (c) {
            case kInvalidCodePoint:
                throw ValueError("text is not valid UTF-8");
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c >= 0x20 && c < 0x7F) {
                    out += static_cast<char>(c);
                } else if (c >= 0x10000) {
                    // JSON escapes hold 16 bits, so higher code points become a surrogate pair.
                    // U+1F600 leaves 0xF600 after the subtraction; its upper ten bits give d83d
                    // and its lower ten give de00.
                    const char32_t u = c - 0x10000;
                    append_u_escape(out, 0xD800 + (u >> 10));
                    append_u_escape(out, 0xDC00 + (u & 0x3FF));
                } else {
                    append_u_escape(out, c);
                }
        }
    }
    out += '"';
}

// Appends to one shared string through the recursion, so nested values need no temporaries. If a
// value deep inside throws, out holds a half-written text; json_text keeps it local, so callers
// never see it.
void append_json(std::string& out, const Record& v) {
    switch (v.type()) {
        case Record::value_t::null:
            out += "null";
            return;
        case Record::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            return;
        case Record::value_t::number_integer:
        case Record::value_t::number_unsigned:
            out += py_str(v);
            return;
        case Record::value_t::number_float: {
            const double d = v.get<double>();
            // NaN and Infinity are no JSON numbers: no JSON reader accepts them.
            if (!std::isfinite(d))
                throw ValueError(fmt::format("{} is not a valid JSON number", float_repr(d)));
            // The Python form is also valid JSON, because it has a digit on both sides of any
            // point and "1e+16" is an allowed number.
            out += float_repr(d);
            return;
        }
        case Record::value_t::string:
            append_json_string(out, v.get_ref<const std::string&>());
            return;
        case Record::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                // Comma and colon are followed by a space, as in Python's json.dumps defaults;
                // text compared byte for byte with such output depends on it.
                if (!first) out += ", ";
                first = false;
                append_json(out, item);
            }
            out += ']';
            return;
        }
        case Record::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out += ", ";
                first = false;
                append_json_string(out, key);
                out += ": ";
                append_json(out, item);
            }
            out += '}';
            return;
        }
        case Record::value_t::binary:
            throw ValueError(fmt::format("binary data ({} bytes) has no JSON form",
                                         v.get_binary().size()));
        case Record::value_t::discarded:
            throw ValueError("a discarded value has no JSON form");
    }
}

}  // namespace

std::string json_text(const Record& v) {
    std::string out;
    append_json(out, v);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Percent-encoding

std::string quote(std::string_view s, std::string_view safe) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Works on bytes, not characters: a non-ASCII letter becomes one %XX per UTF-8 byte. Such
    // bytes are encoded even if safe contains them, so the result is always ASCII.
    auto keep = [safe](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '.' || c == '-' || c == '~' ||
               (c < 0x80 && safe.find(static_cast<char>(c)) != std::string_view::npos);
    };
    std::string out;
    out.reserve(s.size());
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (keep(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string quote_plus(std::string_view s) {
    // Spaces pass through quote untouched and only then become '+'. A '+' in the input is already
    // "%2B" by that time, so the two cannot be confused: "a+b c" gives "a%2Bb+c".
    std::string out = quote(s, " ");
    for (char& c : out)
        if (c == ' ') c = '+';
    return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        // Each pair writes at least '=', so out is empty only before the first one, even when a
        // key and its value are both empty.
        if (!out.empty()) out += '&';
        out += quote_plus(key);
        out += '=';
        out += quote_plus(value);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Date-times

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;

// C++ division rounds toward zero, which would put moments before 1970 on the wrong day. Here -1
// divided by 86400 is -1, not 0, and the remainder the callers compute stays within 0 and b - 1
// for a positive b.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

struct Civil {
    std::int64_t year;
    unsigned month, day, hour, minute, second, micro;
};

// Proleptic Gregorian calendar from days since 1970-01-01.
Civil civil_from(std::int64_t local_us) {
    const std::int64_t secs = floor_div(local_us, kMicrosPerSecond);
    const auto micro = static_cast<unsigned>(local_us - secs * kMicrosPerSecond);
    const std::int64_t days = floor_div(secs, 86400);
    const auto sod = static_cast<unsigned>(secs - days * 86400);

    // Counts days from 1 March of year 0, in eras of 400 years or 146097 days. Starting the year
    // in March puts the leap day at its end, so month lengths follow one formula. For 1970-01-01,
    // z is 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10.
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, hence the added one: 369 + 1600
    // + 1 gives 1970 for the example above.
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
    return {y, m, d, sod / 3600, sod / 60 % 60, sod % 60, micro};
}

std::string local_text(const DateTime& t, char separator) {
    const auto c = civil_from(t.epoch_us + std::int64_t{t.offset_minutes} * 60 * kMicrosPerSecond);
    std::string out = fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", c.year, c.month,
                                  c.day, separator, c.hour, c.minute, c.second);
    // The fraction is left out when it is zero, as Python's isoformat does, so the length of the
    // text varies; whoever reads it back must accept both forms.
    if (c.micro != 0) out += fmt::format(".{:06d}", c.micro);
    return out;
}

std::string offset_text(int offset_minutes) {
    // The sign is split off first so that it is written once: -330 gives "-05:30", where dividing
    // the negative number would put a minus in both parts.
    const int a = std::abs(offset_minutes);
    return fmt::format("{}{:02d}:{:02d}", offset_minutes < 0 ? '-' : '+', a / 60, a % 60);
}

}  // namespace

DateTime from_system(std::chrono::system_clock::time_point tp) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(tp.time_since_epoch());
    return DateTime{us.count(), 0};
}

DateTime now_utc() { return from_system(std::chrono::system_clock::now()); }

DateTime to_local(std::chrono::system_clock::time_point tp) {
    DateTime t = from_system(tp);
    const time_t secs = static_cast<time_t>(floor_div(t.epoch_us, kMicrosPerSecond));
    struct tm local {};
    // The offset in force at that very moment, so summer time is taken into account. If the
    // conversion fails, the offset stays 0 and the time reads as UTC.
    if (localtime_r(&secs, &local) != nullptr) t.offset_minutes = static_cast<int>(local.tm_gmtoff / 60);
    return t;
}

DateTime now_local() { return to_local(std::chrono::system_clock::now()); }

// Supports only the directives listed below and throws for others, instead of passing them
// through. A lone '%' at the end of the pattern is copied as it is.
std::string strftime(const DateTime& t, std::string_view pattern) {
    const auto c = civil_from(t.epoch_us + std::int64_t{t.offset_minutes} * 60 * kMicrosPerSecond);
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%' || i + 1 == pattern.size()) {
            out += pattern[i];
            continue;
        }
        switch (pattern[++i]) {
            case 'Y': out += fmt::format("{:04d}", c.year); break;
            case 'm': out += fmt::format("{:02d}", c.month); break;
            case 'd': out += fmt::format("{:02d}", c.day); break;
            case 'H': out += fmt::format("{:02d}", c.hour); break;
            case 'M': out += fmt::format("{:02d}", c.minute); break;
            case 'S': out += fmt::format("{:02d}", c.second); break;
            case 'f': out += fmt::format("{:06d}", c.micro); break;
            case '%': out += '%'; break;
            default:
                throw ValueError(fmt::format("unsupported date-time directive %{}", pattern[i]));
        }
    }
    return out;
}

// Gives nullopt when the text does not fit the pattern, but throws when the pattern itself has an
// unknown directive, since that is a mistake in the program and not in the input. The whole text
// must be used up, and the fields are read as local time.
std::optional<std::chrono::system_clock::time_point> strptime_local(std::string_view text,
                                                                    std::string_view pattern) {
    // Fields the pattern does not mention keep these zeros. Month and day 0 do not survive the
    // comparison after mktime, so a pattern without %m or %d yields no time.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micro = 0;
    std::size_t at = 0;
    // Reads exactly `min`..`max` digits at `at`.
    auto digits = [&](std::size_t min, std::size_t max, int& into, std::size_t* count = nullptr) {
        std::size_t n = 0;
        into = 0;
        while (n < max && at < text.size() && text[at] >= '0' && text[at] <= '9') {
            into = into * 10 + (text[at++] - '0');
            ++n;
        }
        if (count) *count = n;
        return n >= min;
    };
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%' || i + 1 == pattern.size()) {
            if (at >= text.size() || text[at] != pattern[i]) return std::nullopt;
            ++at;
            continue;
        }
        bool ok = true;
        switch (pattern[++i]) {
            case 'Y': ok = digits(4, 4, year); break;
            case 'm': ok = digits(2, 2, month) && month >= 1 && month <= 12; break;
            case 'd': ok = digits(2, 2, day) && day >= 1 && day <= 31; break;
            case 'H': ok = digits(2, 2, hour) && hour <= 23; break;
            case 'M': ok = digits(2, 2, minute) && minute <= 59; break;
            case 'S': ok = digits(2, 2, second) && second <= 61; break;
            case 'f': {
                std::size_t n = 0;
                ok = digits(1, 6, micro, &n);
                // Scales by the number of digits read: "5" becomes 500000 microseconds and "050"
                // becomes 50000.
                for (; n < 6; ++n) micro *= 10;  // "5" is half a second, as a fraction
                break;
            }
            case '%': ok = at < text.size() && text[at++] == '%'; break;
            default:
                throw ValueError(fmt::format("unsupported date-time directive %{}", pattern[i]));
        }
        if (!ok) return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    struct tm local {};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // Lets mktime work out from the zone's rules whether summer time applies on that date.
    local.tm_isdst = -1;
    struct tm check = local;
    // -1 is also a real result, one second before 1970 in UTC, so only errno tells it from a
    // failure; it has to be cleared first.
    errno = 0;
    const time_t secs = ::mktime(&local);
    // mktime normalises what does not exist (31 February): such a text is not a date.
    if (secs == static_cast<time_t>(-1) && errno == EOVERFLOW) return std::nullopt;
    // 31 February comes back as 2 or 3 March and fails here. Second 60 within a day is accepted
    // and rolls into the next minute, but 23:59:60 moves to the next day and is refused.
    if (local.tm_mday != check.tm_mday || local.tm_mon != check.tm_mon) return std::nullopt;
    return std::chrono::system_clock::time_point{std::chrono::seconds{secs} + std::chrono::microseconds{micro}};
}

std::string datetime_text(const DateTime& t) {
    return local_text(t, ' ') + offset_text(t.offset_minutes);
}

std::string naive_datetime_text(const DateTime& t) { return local_text(t, ' '); }

std::string isoformat(const DateTime& t) {
    return local_text(t, 'T') + offset_text(t.offset_minutes);
}

// ---------------------------------------------------------------------------------------------
// Plain text

std::string strip(std::string_view s) {
    // begin equal to the size means that no content has been seen yet; a real start is always
    // smaller. One forward pass is enough: end moves past each character that is not whitespace,
    // so it finishes behind the last one, and inner spaces are kept.
    std::size_t begin = s.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        const char32_t c = decode_utf8(s, i);
        // An invalid byte counts as content, so it is never trimmed away.
        if (c == kInvalidCodePoint || !is_py_space(c)) {
            if (begin == s.size()) begin = start;
            end = i;
        }
    }
    if (begin >= end) return {};
    return std::string(s.substr(begin, end - begin));
}

// Changes a to z only and does not consult the locale; bytes of multi-byte characters are all
// above 0x7F and pass through unchanged.
std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Covers the C0 range, DEL and the C1 range 0x80 to 0x9F. It takes a decoded code point: applied
// to raw bytes, it would match continuation bytes of ordinary letters.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

namespace {

// The text with each control character replaced by `control(c)` and each invalid byte by
// `invalid(byte)`; everything else kept as it was written.
template <class Control, class Invalid>
std::string without_controls(std::string_view s, Control&& control, Invalid&& invalid) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        const char32_t c = decode_utf8(s, i);
        if (c == kInvalidCodePoint) {
            out += invalid(s[at]);
        } else if (is_control(c)) {
            out += control(c);
        } else {
            out.append(s.substr(at, i - at));
        }
    }
    return out;
}

}  // namespace

// Newline and tab are controls too, so the result stays on one line: a newline shows as \x0a.
// Invalid bytes are passed on unchanged, so the output is valid UTF-8 only if the input was.
std::string printable(std::string_view s) {
    return without_controls(
        s, [](char32_t c) { return fmt::format("\\x{:02x}", static_cast<unsigned>(c)); },
        [](char byte) { return std::string(1, byte); });
}

// Removes controls and invalid bytes without leaving a mark, so words parted only by a newline or
// tab run together. What remains is valid UTF-8.
std::string strip_controls(std::string_view s) {
    return without_controls(s, [](char32_t) { return std::string(); }, [](char) { return std::string(); });
}

}  // namespace tavik::text
