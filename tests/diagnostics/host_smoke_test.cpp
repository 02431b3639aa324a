// One snapshot of this machine, printed, and checked for plausible values.
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "common/console.hpp"
#include "diagnostics/loadwatch.hpp"

namespace tavik {
namespace {

// std::stod reads the leading number and ignores the unit, so "15.52 GB" gives 15.52. Text without
// a leading number throws.
double leading_number(const Record& text) { return std::stod(text.get<std::string>()); }

TEST(HostSmoke, SnapshotOfThisMachine) {
    LoadWatch& watch = LoadWatch::get_instance();
    const std::string json = watch.get_json();
    console::print(json);
    // The unsigned type matters: with a signed char, UTF-8 bytes from 0x80 up would be negative
    // and pass the comparison.
    for (unsigned char c : json) ASSERT_LT(c, 0x7f);

    // Parsing turns the JSON escapes back into characters, so the degree sign can be matched
    // below.
    Record s = Record::parse(json);
    std::vector<std::string> keys;
    for (const auto& [k, v] : s.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "gpu", "memory", "disk", "network"}));

    const std::regex percent(R"(\d{1,3}%)"), gb(R"(\d+\.\d\d GB)"), mbps(R"(\d+\.\d\d MBps)");
    EXPECT_TRUE(std::regex_match(s["cpu"]["load"].get<std::string>(), percent)) << s["cpu"];
    // Accepts the plain "0" of an unreadable sensor as well as "45.0" or an exponent form.
    EXPECT_TRUE(std::regex_match(s["cpu"]["temp"].get<std::string>(), std::regex("-?[0-9.e+-]+ \u00b0C")));
    EXPECT_TRUE(s["gpu"].is_array());
    for (const char* k : {"total_memory", "used_memory", "available_memory"})
        EXPECT_TRUE(std::regex_match(s["memory"][k].get<std::string>(), gb)) << k;
    EXPECT_TRUE(std::regex_match(s["memory"]["memory_usage"].get<std::string>(), percent));
    EXPECT_TRUE(std::regex_match(s["disk"]["disk_usage"].get<std::string>(), percent));
    EXPECT_TRUE(std::regex_match(s["network"]["up"].get<std::string>(), mbps));
    EXPECT_TRUE(std::regex_match(s["network"]["down"].get<std::string>(), mbps));
    EXPECT_TRUE(s["network"]["info"].contains("lo"));

    // The memory total agrees with the kernel's own figure.
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    double kib = 0;
    // Takes the first word and first number of the file, which must be the MemTotal line.
    meminfo >> key >> kib;
    ASSERT_EQ(key, "MemTotal:");
    // Converts KiB to GiB. The text has two decimals, so rounding alone can differ by 0.005,
    // within the tolerance.
    EXPECT_NEAR(leading_number(s["memory"]["total_memory"]), kib / 1048576, 0.01);
    EXPECT_GT(leading_number(s["disk"]["total_disk_space"]), 0.0);

    Record summary = watch.get_system_resources();
    console::print(text::json_text(summary));
    EXPECT_GT(summary["memory"].get<double>(), 0.0);
    EXPECT_LE(summary["memory"].get<double>(), 100.0);
    // With no GPU listed, the summary must hold the integer 0, whose text is "0" and not "0.0".
    if (s["gpu"].empty()) {
        EXPECT_EQ(text::py_str(summary["gpu_memory"]), "0");
    }
}

}  // namespace
}  // namespace tavik
