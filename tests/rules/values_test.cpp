/*
 * Checks two value helpers by their results alone: whole_number must turn a record value into a
 * 64-bit integer or throw ValueError, and uuid4 must give version 4 text that doesn't repeat.
 */
#include <set>

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "rules/values.hpp"

namespace tavik {
namespace {

using rules_values::whole_number;

TEST(WholeNumber, Conversions) {
    // Fractions are cut toward zero, so -10.9 gives -10, not -11. Text may carry outer blanks, a
    // sign and single underscores between digits.
    const std::vector<std::pair<Record, std::int64_t>> good = {
        {10, 10},         {-3, -3},     {10.9, 10},   {-10.9, -10},      {"10", 10},      {" +7 ", 7},
        {"-12", -12},     {"1_000", 1000}, {true, 1}, {false, 0},        {0.0, 0},
        {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}, {9.2e18, 9200000000000000000},
    };
    for (const auto& [v, n] : good) EXPECT_EQ(whole_number(v, "x"), n) << v.dump();
    // "9223372036854775808" is INT64_MAX plus one, so it has to throw rather than wrap.
    const std::vector<Record> bad = {nullptr, "10.5", "", " ", "1e3", "0x10", "1__0", "_1", "1_", "+",
                                     "9223372036854775808", Record::array(), Record::object(), 1e19, -1e19,
                                     std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                     Record(18446744073709551615ull)};
    for (const Record& v : bad) EXPECT_THROW(whole_number(v, "x"), ValueError) << v.dump();
}

TEST(Uuid4, CanonicalAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string u = rules_values::uuid4();
        ASSERT_EQ(u.size(), 36u);
        EXPECT_EQ(u[8], '-');
        EXPECT_EQ(u[14], '4');
        // Position 19 holds the variant digit, whose top bits 10 leave just 8, 9, a or b.
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace tavik
