// The snapshot's display texts and the summary's values, on fake sources.
#include <cmath>
#include <limits>
#include <regex>

#include <gtest/gtest.h>

#include "tests/diagnostics/fakes.hpp"

namespace tavik {
namespace {

using testing::FakeGpu;
using testing::FakeHost;
using testing::gpu;
using testing::Rig;
using testing::ScriptedClock;

// Stands for a GPU figure that could not be obtained.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Returns the keys in iteration order, so comparing the result also checks the order of the
// fields.
std::vector<std::string> keys_of(const Record& r) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r.items()) out.push_back(k);
    return out;
}

TEST(LoadWatchSnapshot, KeysInOrderAndMemoryDiskTexts) {
    Rig rig;
    // The figures alone would give 5 of 8 GiB, or 62.5%. The deliberately different 37.9 shows
    // that the percentage is passed through and not recomputed.
    rig.host->mem = {8589934592ULL, 3221225472ULL, 37.9};  // the percentage is the source's own
    rig.host->disk = {536870912000ULL, 2873735364ULL, 99.99};
    Record s = rig.watch.get();
    EXPECT_EQ(keys_of(s), (std::vector<std::string>{"cpu", "gpu", "memory", "disk", "network"}));
    // Comparing the dumped text fixes key order, units and decimals at once.
    EXPECT_EQ(s["memory"].dump(), R"({"total_memory":"8.00 GB","used_memory":"5.00 GB",)"
                                  R"("available_memory":"3.00 GB","memory_usage":"37%"})");
    // 2873735364 / 2^30 = 2.67635... ; used 497.32... ; 99.99 truncates
    EXPECT_EQ(s["disk"].dump(), R"({"total_disk_space":"500.00 GB","used_disk_space":"497.32 GB",)"
                                R"("free_disk_space":"2.68 GB","disk_usage":"99%"})");
    // Also shows that one snapshot asks for the disk figures only once.
    EXPECT_EQ(rig.host->disk_paths, std::vector<std::string>{"/"});
}

// 99.99 must show as 99%, so 100% appears only at full load.
TEST(LoadWatchSnapshot, CpuLoadIsTruncated) {
    struct Row {
        double cpu;
        const char* load;
    };
    for (const Row& row : {Row{37.9, "37%"}, Row{99.99, "99%"}, Row{0.0, "0%"}, Row{100.0, "100%"}}) {
        Rig rig;
        rig.host->cpu = row.cpu;
        EXPECT_EQ(rig.watch.get()["cpu"]["load"], row.load) << row.cpu;
    }
}

// The file holds thousandths of a degree: 45123 gives 45.123. A parsed value keeps its decimal
// part, as in "45.0", while the fallback is a bare "0", so the two can be told apart. The reads
// column counts how often the file was asked for.
TEST(LoadWatchSnapshot, TemperatureTexts) {
    struct Row {
        const char* what;
        std::string os;
        std::optional<std::string> file;
        const char* temp;
        int reads;
    };
    const Row rows[] = {
        {"whole degrees keep .0", "Linux", "45000\n", "45.0 \u00b0C", 1},
        {"shortest form", "Linux", "45123\n", "45.123 \u00b0C", 1},
        {"below zero", "Linux", "-5500\n", "-5.5 \u00b0C", 1},
        {"file missing or refused", "Linux", std::nullopt, "0 \u00b0C", 1},
        // Unparsable contents read as 0 °C instead of failing every snapshot.
        {"empty file", "Linux", "", "0 \u00b0C", 1},
        {"driver error text", "Linux", "Error\n", "0 \u00b0C", 1},
        {"not UTF-8", "Linux", "\xff\xfe\n", "0 \u00b0C", 1},
        {"other systems never open the file", "Darwin", "45000\n", "0 \u00b0C", 0},
    };
    for (const Row& row : rows) {
        Rig rig;
        rig.host->os = row.os;
        rig.host->thermal = row.file;
        EXPECT_EQ(rig.watch.get()["cpu"]["temp"], row.temp) << row.what;
        EXPECT_EQ(rig.host->thermal_reads, row.reads) << row.what;
    }
}

TEST(LoadWatchSnapshot, GpuSampleTexts) {
    Rig rig;
    // The two temperatures differ only in type, integer and double, and the type decides whether
    // the text has ".0".
    rig.gpu->gpus = {gpu(0.29, 0.2534, 45), gpu(1.0, 0.0, 45.0)};
    Record list = rig.watch.get()["gpu"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(keys_of(list[0]),
              (std::vector<std::string>{"uuid", "name", "load", "driver", "serial", "display_active", "display_mode",
                                        "memory_usage", "total_memory", "used_memory", "free_memory", "temp"}));
    EXPECT_EQ(list[0]["uuid"], "GPU-1234");
    EXPECT_EQ(list[0]["display_mode"], "Enabled");
    EXPECT_EQ(list[0]["load"], "28%");  // 0.29 * 100 lies just below 29
    EXPECT_EQ(list[1]["load"], "100%");
    // Comes from memory_util alone. The helper's fixed 1234 of 8192 MiB would give about 15%.
    EXPECT_EQ(list[0]["memory_usage"], "25.34%");
    EXPECT_EQ(list[0]["total_memory"], "8.00 GB");
    // The helper's figures are in MiB: 1234 / 1024 = 1.205, shown as 1.21.
    EXPECT_EQ(list[0]["used_memory"], "1.21 GB");
    EXPECT_EQ(list[0]["free_memory"], "6.79 GB");
    EXPECT_EQ(list[0]["temp"], "45 \u00b0C");  // the driver's integer
    EXPECT_EQ(list[1]["temp"], "45.0 \u00b0C");
}

// A NaN load has no whole-number percentage and ends the list at that GPU: the ones before it are
// kept and the ones after it are dropped, so three GPUs with a bad second leave one. NaN memory
// figures can still be formatted and do not end it.
TEST(LoadWatchSnapshot, GpuListStopsAtAValueError) {
    enum class Failure { none, value_error };
    struct Row {
        const char* what;
        std::vector<GpuInfo> gpus;
        Failure failure;
        std::size_t listed;
    };
    const Row rows[] = {
        {"no GPU", {}, Failure::none, 0},
        {"query raises a value error", {gpu(0.5, 0.5)}, Failure::value_error, 0},
        {"NaN load at the second of three", {gpu(0.5, 0.5), gpu(NaN, 0.5), gpu(0.5, 0.5)}, Failure::none, 1},
        {"NaN memory figures are shown, not an error", {gpu(0.5, NaN)}, Failure::none, 1},
    };
    for (const Row& row : rows) {
        Rig rig;
        rig.gpu->gpus = row.gpus;
        // The fake throws before looking at its list, so the GPU set in that row must not appear.
        rig.gpu->fail_with_value_error = row.failure == Failure::value_error;
        Record s = rig.watch.get();
        EXPECT_TRUE(s["gpu"].is_array()) << row.what;
        EXPECT_EQ(s["gpu"].size(), row.listed) << row.what;
    }
    // Only value errors are absorbed; another failure of the query reaches the caller.
    Rig rig;
    rig.gpu->fail = true;
    EXPECT_THROW(rig.watch.get(), std::runtime_error);
}

TEST(LoadWatchSnapshot, NetworkTexts) {
    Rig rig;
    // The sent counters add up to exactly 1500000000 bytes, which is 1430.51 MiB. The 3000
    // received bytes round to 0.00.
    rig.host->counters = {{"lo", 1000, 1000}, {"eth0", 1500000000ULL - 1000, 2000}};
    rig.host->addresses = {
        {"lo",
         {{"127.0.0.1", "255.0.0.0", std::nullopt, 2},
          {"::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", std::nullopt, 10}}},
        {"eth0",
         {{"192.168.1.20", "255.255.255.0", "192.168.1.255", 2},
          {"02:42:ac:11:00:02", std::nullopt, "ff:ff:ff:ff:ff:ff", 17}}},
        {"tun0", {}},
    };
    // Runs between the two readings and adds 5 MiB sent and 1 MiB received on eth0. Had the totals
    // come from the second reading, sent would be 1435.51 MB.
    rig.clock->during_sleep = [&] {
        rig.host->counters[1].bytes_sent += 5242880;
        rig.host->counters[1].bytes_recv += 1048576;
    };
    Record net = rig.watch.get()["network"];
    EXPECT_EQ(keys_of(net), (std::vector<std::string>{"sent", "received", "up", "down", "info"}));
    EXPECT_EQ(net["sent"], "1430.51 MB");  // the first reading, not the window's traffic
    EXPECT_EQ(net["received"], "0.00 MB");
    EXPECT_EQ(net["up"], "5.00 MBps");
    EXPECT_EQ(net["down"], "1.00 MBps");
    // Each address becomes one text of address, netmask, broadcast and family, with None for a
    // missing part. An interface without addresses stays in the list with an empty array.
    EXPECT_EQ(net["info"].dump(),
              R"({"lo":["127.0.0.1, 255.0.0.0, None, 2","::1, ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff, None, 10"],)"
              R"("eth0":["192.168.1.20, 255.255.255.0, 192.168.1.255, 2","02:42:ac:11:00:02, None, ff:ff:ff:ff:ff:ff, 17"],)"
              R"("tun0":[]})");
}

// The same 5 MiB is divided by the time the clock shows, not by the nominal second: 5 / 1.002 =
// 4.99 and 5 / 2 = 2.50.
TEST(LoadWatchSnapshot, RatesDivideByTheMeasuredWindow) {
    struct Row {
        double window;
        const char* up;
    };
    for (const Row& row : {Row{1.0, "5.00 MBps"}, Row{1.002, "4.99 MBps"}, Row{2.0, "2.50 MBps"}}) {
        Rig rig;
        rig.clock->window = row.window;
        rig.clock->during_sleep = [&] { rig.host->counters[0].bytes_sent += 5242880; };
        EXPECT_EQ(rig.watch.get()["network"]["up"], row.up) << row.window;
    }
}

TEST(LoadWatchSnapshot, FailuresReachTheCaller) {
    {
        Rig rig;
        rig.host->fail_memory = true;
        EXPECT_THROW(rig.watch.get(), std::runtime_error);
        EXPECT_THROW(rig.watch.get_json(), std::runtime_error);
    }
    {
        Rig rig;
        // Both readings then carry the same time, which must raise an error instead of dividing by
        // zero.
        rig.clock->window = 0;  // a clock that does not advance
        EXPECT_THROW(rig.watch.get(), Error);
    }
}

TEST(LoadWatchSnapshot, JsonTextIsOneAsciiLine) {
    Rig rig;
    rig.gpu->gpus = {gpu(0.5, 0.5)};
    // In this ordinary literal the escapes become real characters, one of them outside the 16-bit
    // range.
    rig.host->addresses = {{"caf\u00e9\U0001F600", {{"10.0.0.1", std::nullopt, std::nullopt, 2}}}};
    const std::string json = rig.watch.get_json();
    EXPECT_EQ(json.find('\n'), std::string::npos);
    for (unsigned char c : json) EXPECT_LT(c, 0x7f);
    EXPECT_EQ(json.rfind(R"({"cpu": {"load": "12%", "temp": "45.0 \u00b0C"}, "gpu": [{"uuid": )", 0), 0u) << json;
    // The character beyond 16 bits must be written as a surrogate pair, as JSON requires.
    EXPECT_NE(json.find(R"("caf\u00e9\ud83d\ude00": ["10.0.0.1, None, None, 2"])"), std::string::npos) << json;
    Record back = Record::parse(json);
    EXPECT_EQ(keys_of(back), (std::vector<std::string>{"cpu", "gpu", "memory", "disk", "network"}));
    EXPECT_EQ(back["memory"]["total_memory"], "8.00 GB");
}

TEST(LoadWatchSummary, MemoryShareRoundedToTwoPlaces) {
    struct Row {
        std::uint64_t total, available;
        double memory;
        const char* text;
    };
    // The share is available / total * 100, so 1000 of 3000 gives 33.33. The ties tell rounding to
    // even from rounding half up: 0.0625 becomes 0.06, not 0.07.
    const Row rows[] = {
        {8589934592ULL, 8589934592ULL, 100.0, "100.0"},
        {3000, 1000, 33.33, "33.33"},
        {800, 3, 0.38, "0.38"},     // exact tie 0.375: to the even digit
        {1600, 1, 0.06, "0.06"},    // exact tie 0.0625: to the even digit
        {20000, 201, 1.0, "1.0"},   // 1.005 is stored just below the tie
        {4096, 0, 0.0, "0.0"},
    };
    for (const Row& row : rows) {
        Rig rig;
        // The source's own percentage is set to 0 to show that the summary does not use it.
        rig.host->mem = {row.total, row.available, 0};
        Record r = rig.watch.get_system_resources();
        // Whole results such as 100.0 and 0.0 must remain doubles, or their text would lose the
        // ".0".
        ASSERT_TRUE(r["memory"].is_number_float());
        EXPECT_EQ(r["memory"].get<double>(), row.memory) << row.available << "/" << row.total;
        EXPECT_EQ(text::py_str(r["memory"]), row.text);
    }
}

// Free shares of 75 and 50 average to 62.5. One missing figure voids the whole mean instead of
// being skipped. The fallback is an integer, so is_float separates "no answer" from a measured
// share.
TEST(LoadWatchSummary, GpuMemoryIsTheMeanFreeShareOrTheIntegerZero) {
    struct Row {
        const char* what;
        std::vector<GpuInfo> gpus;
        bool fail;
        const char* text;
        bool is_float;
    };
    const Row rows[] = {
        {"two GPUs", {gpu(0.1, 0.25), gpu(0.1, 0.5)}, false, "62.5", true},
        {"one idle GPU is a double", {gpu(0.1, 0.0)}, false, "100.0", true},
        {"no GPU", {}, false, "0", false},
        {"query fails", {gpu(0.1, 0.25)}, true, "0", false},
        {"a missing figure", {gpu(0.1, 0.25), gpu(0.1, NaN)}, false, "0", false},
    };
    for (const Row& row : rows) {
        Rig rig;
        rig.gpu->gpus = row.gpus;
        // The same failure that passes through the snapshot is absorbed here and becomes 0.
        rig.gpu->fail = row.fail;
        Record r = rig.watch.get_system_resources();
        EXPECT_EQ(text::py_str(r["gpu_memory"]), row.text) << row.what;
        EXPECT_EQ(r["gpu_memory"].is_number_float(), row.is_float) << row.what;
    }
}

TEST(LoadWatchSummary, KeysTimeAndFailures) {
    Rig rig;
    Record r = rig.watch.get_system_resources();
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"memory", "gpu_memory", "time"}));
    // The time is in UTC, and the fraction may be absent.
    EXPECT_TRUE(std::regex_match(r["time"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?\+00:00)")))
        << r["time"];
    // A memory failure is not absorbed, unlike a GPU failure.
    rig.host->fail_memory = true;
    EXPECT_THROW(rig.watch.get_system_resources(), std::runtime_error);
}

TEST(LoadWatchInstance, OnePerProcess) {
    EXPECT_EQ(&LoadWatch::get_instance(), &LoadWatch::get_instance());
}

}  // namespace
}  // namespace tavik
