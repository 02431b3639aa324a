// KEY=VALUE texts of `env --set` as the settings receive them.
#include <gtest/gtest.h>

#include "cli/main.hpp"
#include "common/errors.hpp"

namespace tavik::cli {
namespace {

// Checks text functions whose results are plain values. parse_var splits one KEY=VALUE text into a
// key and a typed value, parse_vars gathers a list of them into assignments, and compare_versions
// orders dotted numbers or throws ValueError. No state is shared between the tests.
TEST(EnvVars, ParseVar) {
    struct Row {
        std::string text;
        std::string key;
        EnvValue value;
    };
    // The split is at the first '=', so "A=b=c" gives "b=c". White space is trimmed around the key
    // but kept in the value, which is why "A= true" stays text while "A=true" becomes a bool.
    const std::vector<Row> table = {
        {"A=1", "A", std::string("1")},
        {"A =1", "A", std::string("1")},
        {"A= 1", "A", std::string(" 1")},
        {"A=b=c", "A", std::string("b=c")},
        {"A=", "A", std::string("")},
        {"A", "A", std::string("")},
        {"A=TRUE", "A", true},
        {"A=True", "A", true},
        {"A=true", "A", true},
        {"A=False", "A", false},
        {"A= true", "A", std::string(" true")},
        {"=x", "", std::string("x")},
        {" A\t=x ", "A", std::string("x ")},
    };
    for (const auto& row : table) {
        const auto [key, value] = parse_var(row.text);
        EXPECT_EQ(key, row.key) << row.text;
        EXPECT_EQ(value, row.value) << row.text;
    }
}

TEST(EnvVars, ParseVarsKeepsFirstPlaceAndLastValue) {
    // The later A=3 replaces the value of A=1 and adds no second entry.
    const EnvVarAssignments got = parse_vars(std::vector<std::string>{"A=1", "B=2", "A=3"});
    const EnvVarAssignments want = {{"A", std::string("3")}, {"B", std::string("2")}};
    EXPECT_EQ(got, want);
    EXPECT_TRUE(parse_vars(std::nullopt).empty());
    EXPECT_TRUE(parse_vars(std::vector<std::string>{}).empty());
}

TEST(Versions, ReleaseOrdering) {
    struct Row {
        std::string a, b;
        int sign;
    };
    const std::vector<Row> table = {
        {"1.10.0", "1.9.0", 1},  // numeric components, not text
        {"1.9.0", "1.10.0", -1},
        {"0.1.0", "0.1.0", 0},
        {"1.0", "1.0.0", 0},
        {"2", "10", -1},
        {"1.2.3", "1.2", 1},
        {"0.1.0", "0.0.9", 1},
    };
    for (const auto& row : table) {
        const int c = compare_versions(row.a, row.b);
        // Reduces the result to -1, 0 or 1, so compare_versions may return a number of any size.
        EXPECT_EQ((c > 0) - (c < 0), row.sign) << row.a << " vs " << row.b;
    }
    // Tried on both sides, as a malformed right-hand text must throw too.
    for (const std::string bad : {"", "1..0", "v1.0", "1.0-rc1", "1.", ".1", "abc", "1.2 "}) {
        EXPECT_THROW(compare_versions(bad, "1.0"), ValueError) << "'" << bad << "'";
        EXPECT_THROW(compare_versions("1.0", bad), ValueError) << "'" << bad << "'";
    }
}

}  // namespace
}  // namespace tavik::cli
