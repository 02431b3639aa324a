/*
 * Pins down, byte for byte, the text made from numbers, Python-style values, JSON, percent-encoded
 * forms, dates and cleaned-up strings. The tests are mostly tables: a row holds an input and the
 * exact text or value wanted, and a loop passes it through the function under test. Input that has
 * no valid form is expected to throw ValueError, except in local time parsing, which returns an
 * empty optional. The tests share no data and can run in any order, but the one that parses local
 * time changes the process's TZ variable and has to put it back before it ends.
 */
#include "common/text.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <cstdlib>

#include <gtest/gtest.h>

#include "common/errors.hpp"

namespace tavik::text {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

struct FloatCase {
    double value;
    const char* repr;
    // Null where the fixed form would run to hundreds of digits. The loop then checks the repr
    // alone, and the next test checks 5e-324 and 1.5e300 by length and ends.
    const char* fixed;
};

// The rows sit on both sides of the switch to an exponent: 0.0001 stays plain and 1e-05 does not,
// 9999999999999998.0 (the last double below 1e16) stays plain and 1e+16 does not. The fixed form
// keeps the same shortest digits and only moves the point.
TEST(FloatRepr, ShortestDigitsLaidOutLikePythonsRepr) {
    const FloatCase cases[] = {
        {45.0, "45.0", "45.0"},
        {0.1, "0.1", "0.1"},
        {1e-05, "1e-05", "0.00001"},
        {0.0001, "0.0001", "0.0001"},
        {0.00012345, "0.00012345", "0.00012345"},
        {2.5e-07, "2.5e-07", "0.00000025"},
        {3.0000000000000004e-05, "3.0000000000000004e-05", "0.000030000000000000004"},
        {1e+16, "1e+16", "10000000000000000.0"},
        {1e15, "1000000000000000.0", "1000000000000000.0"},
        {1234567890123456.0, "1234567890123456.0", "1234567890123456.0"},
        {9999999999999998.0, "9999999999999998.0", "9999999999999998.0"},
        {100000.0, "100000.0", "100000.0"},
        {37.5, "37.5", "37.5"},
        {0.0, "0.0", "0.0"},
        {-0.0, "-0.0", "-0.0"},
        {-1.5, "-1.5", "-1.5"},
        {5e-324, "5e-324", nullptr},
        {1.7976931348623157e+308, "1.7976931348623157e+308", nullptr},
        {1.5e300, "1.5e+300", nullptr},
        {0.30000000000000004, "0.30000000000000004", "0.30000000000000004"},
        {1700000000.123456, "1700000000.123456", "1700000000.123456"},
        {1700000000.0, "1700000000.0", "1700000000.0"},
        {kInf, "inf", "inf"},
        {-kInf, "-inf", "-inf"},
        {kNan, "nan", "nan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.repr);
        EXPECT_EQ(float_repr(c.value), c.repr);
        // A string must not be compared with a null pointer, so rows without a fixed form stop
        // here.
        if (c.fixed != nullptr) {
            EXPECT_EQ(float_fixed_repr(c.value), c.fixed);
        }
    }
}

TEST(FloatRepr, FixedFormNeverUsesAnExponent) {
    const std::string tiny = float_fixed_repr(5e-324);
    EXPECT_EQ(tiny.rfind("0.000", 0), 0u);
    EXPECT_EQ(tiny.substr(tiny.size() - 5), "00005");
    // The single digit stands in the 324th decimal place: "0.", then 323 zeros, then the 5.
    EXPECT_EQ(tiny.size(), 2u + 324u);
    const std::string huge = float_fixed_repr(1.5e300);
    // 1.5e300 is 15 times 10^299, so 299 zeros follow. The shortest digits are padded with zeros;
    // the double's own exact digits are not printed.
    EXPECT_EQ(huge, "15" + std::string(299, '0') + ".0");
}

// Ties exist only where the double is exact: 0.125 goes to the even 0.12 and 0.375 to the even
// 0.38. 2.675 and 1.005 are stored slightly below what is written, so they round down. Negative
// zero keeps its sign, a negative NaN does not.
TEST(Fixed2, FormatsTheExactBinaryValue) {
    const std::pair<double, const char*> cases[] = {
        {0.125, "0.12"}, {0.375, "0.38"}, {2.675, "2.67"},  {1.005, "1.00"},
        {-0.0, "-0.00"}, {-1.234, "-1.23"}, {1e20, "100000000000000000000.00"},
        {kInf, "inf"},   {-kInf, "-inf"},   {-kNan, "nan"},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(fixed2(v), want) << v;
}

TEST(RoundHalfEven, CorrectlyRoundedFromTheExactValue) {
    struct Case {
        double v;
        // Decimals to keep; a negative count rounds to tens, hundreds and so on. With -2, 1250.0
        // is a tie and goes to the even 1200, while 1250.5 is past the middle and goes to 1300.
        int n;
        double want;
    };
    const Case cases[] = {
        {2.675, 2, 2.67},    {0.125, 2, 0.12},     {0.375, 2, 0.38},     {1.005, 2, 1.0},
        {2.5, 0, 2.0},       {3.5, 0, 4.0},        {-2.5, 0, -2.0},      {0.5, 0, 0.0},
        {99.95, 1, 100.0},   {1249.5, -2, 1200.0}, {1250.0, -2, 1200.0}, {1250.5, -2, 1300.0},
        {1350.0, -2, 1400.0}, {5.0, -1, 0.0},      {15.0, -1, 20.0},     {25.0, -1, 20.0},
        {95.0, -1, 100.0},   {9.5, -1, 10.0},      {123.456, -1, 120.0}, {12.0, -5, 0.0},
        {45.678, 400, 45.678},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_half_even(c.v, c.n), c.want) << c.v << " to " << c.n;
    }
    // Negative zero compares equal to zero, so only the sign bit shows that the sign survived
    // rounding to nothing.
    EXPECT_TRUE(std::signbit(round_half_even(-0.001, 2)));
    EXPECT_TRUE(std::signbit(round_half_even(-3.0, -400)));
    EXPECT_EQ(round_half_even(kInf, 2), kInf);
    // NaN is unequal to itself, so EXPECT_EQ could not check this.
    EXPECT_TRUE(std::isnan(round_half_even(kNan, 2)));
    // To the nearest 1e308 this would be 2e308, which no double can hold, so it is an error and
    // not infinity.
    EXPECT_THROW(round_half_even(1.7976931348623157e308, -308), ValueError);
}

// The two forms differ only for a bare text, which repr puts in quotes. Text inside an array or
// object is quoted in both, and binary data shows its size in place of its bytes.
TEST(PyForms, StrAndReprOfValues) {
    struct Case {
        Record v;
        const char* str;
        const char* repr;
    };
    const Case cases[] = {
        {true, "True", "True"},
        {false, "False", "False"},
        {nullptr, "None", "None"},
        {5, "5", "5"},
        {-7, "-7", "-7"},
        {18446744073709551615u, "18446744073709551615", "18446744073709551615"},
        {2.5, "2.5", "2.5"},
        {45.0, "45.0", "45.0"},
        {"plain", "plain", "'plain'"},
        {Record::array({"a", 1, 2.5}), "['a', 1, 2.5]", "['a', 1, 2.5]"},
        {Record::array(), "[]", "[]"},
        {Record::object(), "{}", "{}"},
        {Record{{"k", "v"}, {"n", Record::array({nullptr, true})}},
         "{'k': 'v', 'n': [None, True]}", "{'k': 'v', 'n': [None, True]}"},
        {Record::binary({1, 2, 3}), "<3 bytes>", "<3 bytes>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(py_str(c.v), c.str);
        EXPECT_EQ(py_repr(c.v), c.repr);
    }
}

TEST(PyForms, TextReprQuotesAndEscapes) {
    const std::pair<const char*, const char*> cases[] = {
        {"it's", "\"it's\""},
        {"a\"b", "'a\"b'"},
        {"a'b\"c", "'a\\'b\"c'"},
        {"tab\there\n\r", "'tab\\there\\n\\r'"},
        {"back\\slash", "'back\\\\slash'"},
        {"\x01\x7f", "'\\x01\\x7f'"},
        {"\xc2\x85\xc2\xa0\xc3\xa9", "'\\x85\\xa0\xc3\xa9'"},         // U+0085, NBSP, é
        {"\xe2\x80\xa8\xe2\x80\x8b", "'\\u2028\\u200b'"},              // separators, ZWSP
        {"\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},                    // 😀 printable
        {"\xee\x80\x80", "'\\ue000'"},                                 // private use
        {"\xf3\xb0\x80\x80", "'\\U000f0000'"},                         // plane 15 private use
        {"bad\xff", "'bad\\xff'"},                                     // not UTF-8 at all
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(py_repr(in), want) << in;
    // Keys follow the same quoting rule as values.
    EXPECT_EQ(py_repr(Record{{"it's", "x"}}), "{\"it's\": 'x'}");
    EXPECT_EQ(py_str("it's"), "it's");
    EXPECT_EQ(py_repr_text("it's \"q\""), "'it\\'s \"q\"'");
}

TEST(JsonText, SeparatorsEscapesAndKeyOrder) {
    Record nested;
    // "b" goes in before "a", so the expected text proves that keys keep the order of insertion
    // and are not sorted.
    nested["b"] = Record::array({1, 2.5, nullptr, true, 1e-05, 45.0});
    nested["a"] = Record{{"x", "\xc3\xa9\xf0\x9f\x98\x80\n\"\\\x01\x7f\b\f\r\t/"}};
    nested["e"] = Record::array();
    nested["f"] = Record::object();
    EXPECT_EQ(json_text(nested),
              "{\"b\": [1, 2.5, null, true, 1e-05, 45.0], "
              "\"a\": {\"x\": \"\\u00e9\\ud83d\\ude00\\n\\\"\\\\\\u0001\\u007f\\b\\f\\r\\t/\"}, "
              "\"e\": [], \"f\": {}}");
    EXPECT_EQ(json_text("\xe2\x82\xac"), "\"\\u20ac\"");
    EXPECT_EQ(json_text(Record{{"\xc3\xa9", 1}}), "{\"\\u00e9\": 1}");
    EXPECT_EQ(json_text(-3), "-3");
    EXPECT_EQ(json_text(18446744073709551615u), "18446744073709551615");
}

// JSON has no form for NaN, infinities or raw bytes, and text must be valid UTF-8. One bad value
// deep inside refuses the whole record, and keys are checked like values.
TEST(JsonText, RefusesWhatIsNotJson) {
    EXPECT_THROW(json_text(Record::array({1, kNan})), ValueError);
    EXPECT_THROW(json_text(Record{{"x", kInf}}), ValueError);
    EXPECT_THROW(json_text(-kInf), ValueError);
    EXPECT_THROW(json_text(Record{{"img", Record::binary({1, 2})}}), ValueError);
    EXPECT_THROW(json_text("bad\xff"), ValueError);
    EXPECT_THROW(json_text("\xed\xa0\x80"), ValueError);  // an encoded surrogate
    EXPECT_THROW(json_text("\xc0\xaf"), ValueError);      // an overlong '/'
    EXPECT_THROW(json_text(Record{{"k\xff", 1}}), ValueError);
}

TEST(PercentEncoding, QuoteQuotePlusAndForms) {
    // The second argument lists extra characters to leave as they are. Left out, it keeps "/", so
    // an empty one is needed to encode a slash.
    EXPECT_EQ(quote("a/b", ""), "a%2Fb");
    EXPECT_EQ(quote("a/b"), "a/b");
    EXPECT_EQ(quote("a b"), "a%20b");
    EXPECT_EQ(quote("\xc3\xa9"), "%C3%A9");
    EXPECT_EQ(quote("A-z_0.9~"), "A-z_0.9~");
    EXPECT_EQ(quote("?#&=+%", ""), "%3F%23%26%3D%2B%25");
    EXPECT_EQ(quote("a:b@c", ":@"), "a:b@c");
    EXPECT_EQ(quote_plus("a b&c=d/\xc3\xa9~"), "a+b%26c%3Dd%2F%C3%A9~");
    // A plus sign must be encoded, because a bare one stands for a space in this form.
    EXPECT_EQ(quote_plus("1+1"), "1%2B1");
    // Pairs keep their order, and an empty value still writes its name and "=".
    EXPECT_EQ(form_encode({{"k y", "v&=1"}, {"\xc3\xa9", "a+b"}, {"empty", ""}}),
              "k+y=v%26%3D1&%C3%A9=a%2Bb&empty=");
    EXPECT_EQ(form_encode({}), "");
}

TEST(DateTimeText, FractionOnlyWhenNotZeroAndTheOffset) {
    const std::int64_t t = 1797482494123456;  // 2026-12-17 04:41:34.123456 UTC
    EXPECT_EQ(datetime_text({t, 0}), "2026-12-17 04:41:34.123456+00:00");
    // Taking off the 123456 microseconds leaves a whole second, and the fraction disappears along
    // with its point.
    EXPECT_EQ(datetime_text({t - 123456, 0}), "2026-12-17 04:41:34+00:00");
    EXPECT_EQ(isoformat({t, 0}), "2026-12-17T04:41:34.123456+00:00");
    // The offset is in minutes and moves only the clock shown, not the instant: 04:41 less 5 h 30
    // min is 23:11 on the day before.
    EXPECT_EQ(datetime_text({t, -330}), "2026-12-16 23:11:34.123456-05:30");
    EXPECT_EQ(datetime_text({t, 345}), "2026-12-17 10:26:34.123456+05:45");
    EXPECT_EQ(naive_datetime_text({t, 345}), "2026-12-17 10:26:34.123456");
    // Before 1970 the seconds must round down: -500000 is second -1 plus 500000 microseconds.
    // Cutting toward zero would give second 0 and a negative fraction.
    EXPECT_EQ(datetime_text({-500000, 0}), "1969-12-31 23:59:59.500000+00:00");
    EXPECT_EQ(datetime_text({1709164800000001, 0}), "2024-02-29 00:00:00.000001+00:00");
    EXPECT_EQ(datetime_text({0, 0}), "1970-01-01 00:00:00+00:00");
}

TEST(DateTimeText, ClockReadings) {
    // Read first, so that the UTC reading below cannot be earlier than it.
    const auto before = std::chrono::system_clock::now();
    const DateTime utc = now_utc();
    const DateTime local = now_local();
    EXPECT_EQ(utc.offset_minutes, 0);
    EXPECT_GE(utc.epoch_us, from_system(before).epoch_us);
    EXPECT_LE(local.epoch_us - utc.epoch_us, 5'000'000);
    // The zone is looked up at the very instant of the reading, so a summer time change cannot
    // make the two offsets disagree. tm_gmtoff is in seconds, hence the division by 60.
    const time_t secs = static_cast<time_t>(local.epoch_us / 1'000'000);
    struct tm tm {};
    localtime_r(&secs, &tm);
    EXPECT_EQ(local.offset_minutes, tm.tm_gmtoff / 60);
    EXPECT_EQ(from_system(std::chrono::system_clock::time_point{std::chrono::microseconds{42}})
                  .epoch_us,
              42);
}

// %f writes six digits even when they are all zero, unlike datetime_text. An offset of 60 carries
// the last second of 31 January into February, and a directive that is not supported throws.
TEST(DateTimeText, StrftimeDirectives) {
    const std::int64_t t = 1706745599123456;  // 2024-01-31 23:59:59.123456 UTC
    struct Case {
        DateTime when;
        const char* pattern;
        const char* text;
    };
    const Case cases[] = {
        {{t, 0}, "%Y%m%d_%H%M%S%f", "20240131_235959123456"},
        {{t, 60}, "%Y/%m/%d", "2024/02/01"},
        {{t, 0}, "%H.%M.%S.%f", "23.59.59.123456"},
        {{t - 123456, 0}, "%f", "000000"},
        {{t, 0}, "100%% at %H", "100% at 23"},
        {{-1, 0}, "%Y-%m-%d %H:%M:%S.%f", "1969-12-31 23:59:59.999999"},
    };
    for (const auto& c : cases) EXPECT_EQ(strftime(c.when, c.pattern), c.text) << c.pattern;
    EXPECT_THROW(strftime({t, 0}, "%j"), ValueError);
}

TEST(DateTimeText, StrptimeLocalReadsTheHostZone) {
    const char* saved = std::getenv("TZ");
    // Copied now, since setenv may invalidate the pointer from getenv. Afterwards the pointer
    // serves only to tell whether TZ was set.
    const std::string restore = saved ? saved : "";
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    using std::chrono::system_clock;
    const auto at = [](std::int64_t us) { return system_clock::time_point{std::chrono::microseconds{us}}; };
    struct Case {
        const char* text;
        // Empty when the text must be refused. The fraction may have one to six digits, so "1"
        // reads as 100000 microseconds, while none or seven are refused.
        std::optional<system_clock::time_point> when;
    };
    const Case cases[] = {
        // 23:59:59.123456 CET is 22:59:59.123456 UTC.
        {"20240131_235959123456", at(1706741999123456)},
        // Summer time: 12:00 CEST is 10:00 UTC.
        {"20240701_120000000000", at(1719828000000000)},
        {"20240131_2359591", at(1706741999100000)},  // a short fraction is a fraction
        {"20240131_235959", std::nullopt},
        {"20240131_2359591234567", std::nullopt},
        {"20240231_120000000000", std::nullopt},  // no 31 February
        {"2024013_1235959123456", std::nullopt},
        {"x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(strptime_local(c.text, "%Y%m%d_%H%M%S%f"), c.when) << c.text;
    // The way back, in the same zone: it has to run before TZ is restored.
    EXPECT_EQ(strftime(to_local(at(1719828000000000)), "%H:%M"), "12:00");
    // A variable that was not set is removed, not set to empty, because an empty TZ means UTC and
    // not the host's default zone.
    if (saved) {
        ::setenv("TZ", restore.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST(Strip, PythonWhitespaceSet) {
    // Strings and not C strings, because the row with NUL bytes needs its explicit length.
    // Stripping stops at the zero-width space U+200B, which is no whitespace, so the thin space
    // before it stays as well.
    const std::pair<std::string, std::string> cases[] = {
        {"  abc \n", "abc"},
        {"\t\n\v\f\r\x1c\x1d\x1e\x1f x \x1c", "x"},
        {"\xc2\x85\xc2\xa0\xe3\x80\x80 a b\xe2\x80\x89\xe2\x80\x8b", "a b\xe2\x80\x89\xe2\x80\x8b"},
        {"\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9fz",
         "z"},
        {std::string("\0id\0", 4), std::string("\0id\0", 4)},  // NUL is no whitespace
        {" \xff ", "\xff"},
        {"   ", ""},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(strip(in), want) << in;
}

// The bytes of é and É pass through unchanged in both directions.
TEST(AsciiCase, OnlyAsciiLettersChange) {
    EXPECT_EQ(ascii_upper("site-a \xc3\xa9z"), "SITE-A \xc3\xa9Z");
    EXPECT_EQ(ascii_lower("TRUE \xc3\x89"), "true \xc3\x89");
}

// A C1 control takes two bytes in UTF-8 but is shown as one escape of its code point, so C2 9B
// becomes \x9b. Backslashes are not doubled and a stray byte is kept, so the result cannot always
// be turned back into the input.
TEST(Printable, ControlCharactersAreEscapedAndTheRestKept) {
    struct Row {
        std::string in, out;
    };
    // The C1 row's literal is split in two because a hex escape would otherwise swallow the "2"
    // after it.
    const std::vector<Row> rows = {
        {"cam-1", "cam-1"},
        {"cam\x1b]0;pwned\x07", "cam\\x1b]0;pwned\\x07"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"tab\there\r\n", "tab\\x09here\\x0d\\x0a"},
        {"del\x7f", "del\\x7f"},
        {"csi\xc2\x9b" "2J next\xc2\x80", "csi\\x9b2J next\\x80"},  // C1 controls, as UTF-8
        {"caf\xc3\xa9 \xc2\xa0nbsp \xe2\x82\xac", "caf\xc3\xa9 \xc2\xa0nbsp \xe2\x82\xac"},  // printable non-ASCII
        {"lone \xc2", "lone \xc2"},
        {"back\\slash", "back\\slash"},
    };
    for (const auto& row : rows) EXPECT_EQ(printable(row.in), row.out) << row.out;
}

// Unlike printable, this removes controls, tabs included, and also drops bytes that are not UTF-8.
// Only the control character itself goes: of ESC "[2J" the "[2J" stays as plain text.
TEST(StripControls, ControlCharactersAndInvalidBytesGo) {
    struct Row {
        std::string in, out;
    };
    const std::vector<Row> rows = {
        {"Password changed", "Password changed"},
        {"Password changed \x1b[2J", "Password changed [2J"},
        {"bell\x07 tab\t cr\r del\x7f", "bell tab cr del"},
        {"csi\xc2\x9b" "2J next\xc2\x80", "csi2J next"},  // C1 controls, as UTF-8
        {"caf\xc3\xa9 \xc2\xa0nbsp \xe2\x82\xac", "caf\xc3\xa9 \xc2\xa0nbsp \xe2\x82\xac"},
        {"lone \xc2 and \xff", "lone  and "},
    };
    for (const auto& row : rows) EXPECT_EQ(strip_controls(row.in), row.out) << row.in;
}

}  // namespace
}  // namespace tavik::text
