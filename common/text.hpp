#pragma once
// common/: what every library uses, with nothing of ours below it: the text kit (here), record
// reading (record), settings and sealed secrets (settings, sealed), console lines (console,
// terminal), error types (errors), bounded collections (bounded), clocks, ids, private files,
// owned descriptors, outside programs (subprocess, waited) and core dumps.
//
// The text kit: every wire and console text form in one place, so each is written once and
// tested with tables. The forms are those of Python's str(), repr() and JSON writer, exactly,
// because the backend and the console lines depend on them.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavik {

// Key-value records keep their key order (report bodies are sent in it).
using Record = nlohmann::ordered_json;

namespace text {

// The code point at s[i], advancing i past it. A byte that begins no valid UTF-8 sequence
// advances i by one and gives kInvalidCodePoint.
inline constexpr char32_t kInvalidCodePoint = 0xFFFFFFFF;
char32_t decode_utf8(std::string_view s, std::size_t& i);

// Shortest round-trip repr of a double: "45.0", "0.1", "1e-05", "1e+16", "-0.0", "inf",
// "-inf", "nan". Fixed notation for decimal exponents in [-4, 16), otherwise d[.ddd]e±XX.
std::string float_repr(double v);

// The same shortest digits, never in exponent form ("1700000000.123456", "5.0").
std::string float_fixed_repr(double v);

// "%.2f" of the exact double (ties of the exact binary value go to even, like printf).
std::string fixed2(double v);

// round(v, ndigits) as Python rounds: correctly rounded from the exact binary
// value, an exact tie going to the even digit. round_half_even(2.675, 2) == 2.67; a negative
// ndigits rounds to tens, hundreds, ...; inf and nan come back unchanged; a result too large
// for a double throws ValueError.
double round_half_even(double v, int ndigits);

// str() of a value as it goes into a form field or a console line:
//   text as is, true/false "True"/"False", null "None", integers in decimal, floats by
//   float_repr, lists and records in their repr form ("['a', 1]", "{'k': 1.5}"),
//   binary as "<N bytes>".
std::string py_str(const Record& v);

// repr() of a value: texts quoted (single quotes unless the text holds a single quote and no
// double quote; backslash, the quote, \t \n \r escaped; other unprintable code points as
// \xNN, \uNNNN or \UNNNNNNNN; bytes that are not UTF-8 as \xNN), everything else as py_str.
std::string py_repr(const Record& v);

// repr() of a text alone, without building a Record for it.
std::string py_repr_text(std::string_view s);

// JSON text with ", " and ": " separators, ASCII only: every non-ASCII code point as a
// lower-case \uXXXX escape (surrogate pairs above U+FFFF); keys in record order.
// Throws ValueError for NaN/Infinity (invalid JSON), for binary values and for texts that
// are not valid UTF-8.
std::string json_text(const Record& v);

// Percent-encoding. `quote` keeps ASCII letters, digits, "_.-~" and the `safe` characters;
// everything else (UTF-8 bytes) becomes %XX with upper-case hex.
std::string quote(std::string_view s, std::string_view safe = "/");
// As quote, with safe "" and a space written as "+".
std::string quote_plus(std::string_view s);

// A form body: key=value pairs joined with "&", both sides quote_plus'ed.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

// A point in time with the UTC offset it is shown in.
struct DateTime {
    std::int64_t epoch_us = 0;   // microseconds since the Unix epoch
    int offset_minutes = 0;      // offset of the local time it is shown in
};

DateTime now_utc();
DateTime now_local();  // offset of the host's time zone at that moment
DateTime from_system(std::chrono::system_clock::time_point tp);  // shown in UTC
DateTime to_local(std::chrono::system_clock::time_point tp);     // shown in the host's zone

// strftime() of a shown time with the directives %Y %m %d %H %M %S, %f (microseconds, six
// digits) and %%; other characters stay as they are. ValueError for any other directive.
std::string strftime(const DateTime& t, std::string_view pattern);
// The reverse: `text` read whole by `pattern` (the same directives, each of fixed width but %f,
// which takes 1 to 6 digits) as a local time of the host's zone. nullopt when it does not match
// or names no real date.
std::optional<std::chrono::system_clock::time_point> strptime_local(std::string_view text,
                                                                    std::string_view pattern);

// str() of an aware date-time: "YYYY-MM-DD HH:MM:SS[.ffffff]+HH:MM" (the fraction only
// when not zero).
std::string datetime_text(const DateTime& t);
// The same without the offset (a naive local time): "YYYY-MM-DD HH:MM:SS[.ffffff]".
std::string naive_datetime_text(const DateTime& t);
// ISO form: "YYYY-MM-DDTHH:MM:SS[.ffffff]+HH:MM".
std::string isoformat(const DateTime& t);

// Python-style strip() of whitespace (ASCII whitespace plus the Unicode spaces Python's
// str.strip() removes, decoded from UTF-8).
std::string strip(std::string_view s);

// Upper-case of ASCII letters only.
std::string ascii_upper(std::string_view s);
std::string ascii_lower(std::string_view s);

// The control characters a terminal acts on: C0, DEL and C1 (U+0080 to U+009F).
bool is_control(char32_t c);

// An outside text as a console line or a process title may show it: every control character
// (C1 ones as UTF-8) as "\xNN", so none reaches a terminal as such; everything else unchanged.
std::string printable(std::string_view s);

// An outside text with its control characters removed, and its invalid UTF-8 bytes too.
std::string strip_controls(std::string_view s);

}  // namespace text
}  // namespace tavik
