// The Linux host source on fixture /proc and /sys trees, and the whole snapshot over it.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "tests/diagnostics/fakes.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;

// A private tree with proc/ and sys/ below it, removed afterwards.
class FixtureTree {
public:
    // mkdtemp replaces the X characters in place and creates the directory, so it needs a writable
    // buffer and gives each tree its own path.
    FixtureTree() {
        std::string pattern = (fs::temp_directory_path() / "tavik-diag-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        fs::create_directories(root_ / "proc" / "net");
        fs::create_directories(root_ / "sys" / "class" / "thermal");
    }
    ~FixtureTree() { fs::remove_all(root_); }

    std::string proc() const { return (root_ / "proc").string(); }
    std::string sys() const { return (root_ / "sys").string(); }

    // Replaces the whole file, creating parent directories as needed. The temporary stream is
    // closed at the end of the statement, so the content is on disk before the source reads it.
    void write(const std::string& rel, const std::string& content) const {
        fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    void remove(const std::string& rel) const { fs::remove(root_ / rel); }

private:
    fs::path root_;
};

// Builds a /proc/net/dev text. After the colon, column one is bytes received and column nine is
// bytes sent, the reverse of the field order in InterfaceCounters. The other columns are filler.
std::string net_dev(const std::vector<InterfaceCounters>& ifaces) {
    std::string out =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
        "carrier compressed\n";
    for (const auto& i : ifaces)
        out += fmt::format("{:>6}: {} 29 0 0 0 0 0 0 {} 29 0 0 0 0 0 0\n", i.name, i.bytes_recv, i.bytes_sent);
    return out;
}

// Total is 8 GiB and available 3 GiB, so 5 GiB is used, or 62.5%. MemFree differs from
// MemAvailable, so reading the wrong line would show up in the figures.
constexpr const char* MEMINFO =
    "MemTotal:        8388608 kB\n"
    "MemFree:         1048576 kB\n"
    "MemAvailable:    3145728 kB\n"
    "Buffers:          102400 kB\n";

constexpr const char* THERMAL = "sys/class/thermal/thermal_zone0/temp";
constexpr std::uint64_t MiB = 1048576;

TEST(LinuxHostSource, ReadsProcFigures) {
    FixtureTree tree;
    tree.write("proc/meminfo", MEMINFO);
    // The helper pads its names and leaves a space after the colon; the appended eth0 line does
    // neither, so both layouts are parsed in one go.
    tree.write("proc/net/dev", net_dev({{"lo", 10, 20}}) + "eth0:123 1 0 0 0 0 0 0 456 2 0 0 0 0 0 0\n");
    // user nice system idle iowait irq softirq steal guest guest_nice
    tree.write("proc/stat", "cpu  100 0 100 700 100 0 0 0 50 0\ncpu0 1 2 3 4\n");
    // The same source object serves all the CPU queries below, because each later query is
    // measured against the figures of the one before.
    LinuxHostSource src(tree.proc(), tree.sys());

    MemoryFigures m = src.memory();
    EXPECT_EQ(m.total, 8388608ULL * 1024);
    EXPECT_EQ(m.available, 3145728ULL * 1024);
    EXPECT_DOUBLE_EQ(m.percent, 62.5);

    auto c = src.net_counters();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].name, "lo");
    EXPECT_EQ(c[0].bytes_sent, 10u);
    EXPECT_EQ(c[0].bytes_recv, 20u);
    EXPECT_EQ(c[1].name, "eth0");  // the kernel glues long counters to the colon
    EXPECT_EQ(c[1].bytes_recv, 123u);
    EXPECT_EQ(c[1].bytes_sent, 456u);

    // The first query covers the time since boot (guest time is already in user time).
    EXPECT_DOUBLE_EQ(src.cpu_percent(), 20.0);
    tree.write("proc/stat", "cpu  150 0 150 750 100 0 0 0 50 0\n");
    // Since the last query user and system each grew by 50 and idle by 50, so 100 of 150 ticks
    // were busy.
    EXPECT_DOUBLE_EQ(src.cpu_percent(), 100.0 * 100 / 150);
    // iowait moving backwards counts as no time, not negative time.
    tree.write("proc/stat", "cpu  160 0 150 780 90 0 0 0 50 0\n");
    // User grew by 10 and idle by 30, while iowait fell by 10 and counts as 0: 10 of 40 is 25%.
    // Subtracting the fall would have given 10 of 30. The next query sees unchanged counters and
    // must return 0 instead of dividing by zero.
    EXPECT_DOUBLE_EQ(src.cpu_percent(), 25.0);
    // No time passed at all.
    EXPECT_DOUBLE_EQ(src.cpu_percent(), 0.0);
}

// The tree starts without files, so the first three calls meet missing files. Then each file is
// written in a broken form: no cpu line, a non-number, no MemAvailable, too few columns. A missing
// thermal zone is the exception and gives nullopt.
TEST(LinuxHostSource, BrokenOrMissingProcFilesAreErrors) {
    FixtureTree tree;
    LinuxHostSource src(tree.proc(), tree.sys());
    EXPECT_THROW(src.memory(), Error);
    EXPECT_THROW(src.net_counters(), Error);
    EXPECT_THROW(src.cpu_percent(), Error);
    tree.write("proc/stat", "intr 1 2 3\n");
    EXPECT_THROW(src.cpu_percent(), Error);
    tree.write("proc/stat", "cpu  1 x 3 4\n");
    EXPECT_THROW(src.cpu_percent(), Error);
    tree.write("proc/meminfo", "MemTotal: 1024 kB\n");
    EXPECT_THROW(src.memory(), Error);
    tree.write("proc/net/dev", net_dev({}) + "eth0: 1 2 3\n");
    EXPECT_THROW(src.net_counters(), Error);
    EXPECT_THROW(src.disk_usage("/no/such/dir"), Error);
    EXPECT_EQ(src.thermal_zone_text(), std::nullopt);
}

// Runs on the real machine, so the disk is checked by ranges only; the loopback address and mask
// are the same on ordinary Linux hosts.
TEST(LinuxHostSource, RealDiskAndAddresses) {
    LinuxHostSource src;
    DiskFigures d = src.disk_usage("/");
    EXPECT_GT(d.total, 0u);
    EXPECT_LE(d.free, d.total);
    EXPECT_GE(d.percent, 0.0);
    EXPECT_LE(d.percent, 100.0);
    EXPECT_EQ(src.os_name(), "Linux");

    auto ifaces = src.interface_addresses();
    auto lo = std::find_if(ifaces.begin(), ifaces.end(), [](const auto& i) { return i.name == "lo"; });
    // Must be fatal, as the iterator is dereferenced next.
    ASSERT_NE(lo, ifaces.end());
    // Family 2 is AF_INET on Linux.
    auto v4 = std::find_if(lo->addresses.begin(), lo->addresses.end(), [](const auto& a) { return a.family == 2; });
    ASSERT_NE(v4, lo->addresses.end());
    EXPECT_EQ(v4->address, "127.0.0.1");
    EXPECT_EQ(v4->netmask, "255.0.0.0");
    EXPECT_EQ(v4->broadcast, std::nullopt);  // loopback has no broadcast address
}

// The whole snapshot over the fixture tree: the counters change between the two readings as
// the row says, and the missing NVML library stands for a host without a GPU.
TEST(LinuxSnapshot, FixtureCases) {
    // sent is the total at the first reading, while up and down are rates between the two
    // readings.
    struct Row {
        const char* what;
        std::vector<InterfaceCounters> first, second;
        std::optional<std::string> thermal;  // nullopt: no thermal zone
        const char *sent, *up, *down, *temp;
    };
    // The interfaces add up to 11 MiB sent, hence "11.00 MB" in the rows that start from base.
    const std::vector<InterfaceCounters> base{{"lo", 1 * MiB, 1 * MiB}, {"eth0", 10 * MiB, 20 * MiB}};
    // In the steady row, sending grows by 1 MiB on lo and 2 on eth0, giving 3.00 up. In the wrap
    // row eth0's sent counter falls to 200 and adds nothing, but its received counter still adds 2
    // MiB, so each direction is judged separately. An interface present in only one reading adds
    // nothing; otherwise veth1 would show as 50.00.
    const Row rows[] = {
        {"steady traffic", base, {{"lo", 2 * MiB, 1 * MiB}, {"eth0", 12 * MiB, 21 * MiB}}, "45000\n",
         "11.00 MB", "3.00 MBps", "1.00 MBps", "45.0 \u00b0C"},
        {"32-bit counter wrap counts nothing for that interface",
         {{"lo", 1 * MiB, 1 * MiB}, {"eth0", 4294967000ULL, 20 * MiB}},
         {{"lo", 2 * MiB, 1 * MiB}, {"eth0", 200, 22 * MiB}}, "45123\n", "4097.00 MB", "1.00 MBps", "2.00 MBps",
         "45.123 \u00b0C"},
        {"interface gone before the second reading", base, {{"lo", 3 * MiB, 2 * MiB}}, "45000\n", "11.00 MB",
         "2.00 MBps", "1.00 MBps", "45.0 \u00b0C"},
        {"interface appeared before the second reading", base,
         {{"lo", 1 * MiB, 1 * MiB}, {"eth0", 10 * MiB, 20 * MiB}, {"veth1", 50 * MiB, 50 * MiB}}, "45000\n",
         "11.00 MB", "0.00 MBps", "0.00 MBps", "45.0 \u00b0C"},
        {"no thermal zone", base, base, std::nullopt, "11.00 MB", "0.00 MBps", "0.00 MBps", "0 \u00b0C"},
        {"unparsable thermal file", base, base, "N/A\n", "11.00 MB", "0.00 MBps", "0.00 MBps", "0 \u00b0C"},
        {"empty thermal file", base, base, "", "11.00 MB", "0.00 MBps", "0.00 MBps", "0 \u00b0C"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        FixtureTree tree;
        // The first CPU query covers all ticks so far: 200 busy of 1000, hence the 20% expected
        // below.
        tree.write("proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\n");
        tree.write("proc/meminfo", MEMINFO);
        tree.write("proc/net/dev", net_dev(row.first));
        if (row.thermal) tree.write(THERMAL, *row.thermal);

        auto clock = std::make_unique<testing::ScriptedClock>();
        // The hook runs inside the watch's sleep, so the second reading finds the new counters. It
        // refers to tree and row, which outlive the watch. It has to be set before the clock is
        // moved away.
        clock->during_sleep = [&] { tree.write("proc/net/dev", net_dev(row.second)); };
        LoadWatch watch({std::make_unique<LinuxHostSource>(tree.proc(), tree.sys()),
                         std::make_unique<NvmlGpuQuery>(tree.sys() + "/no/libnvidia-ml.so.1"), std::move(clock)});
        Record s = watch.get();
        EXPECT_EQ(s["cpu"]["load"], "20%");
        EXPECT_EQ(s["cpu"]["temp"], row.temp);
        EXPECT_EQ(s["gpu"], Record::array());
        EXPECT_EQ(s["memory"]["total_memory"], "8.00 GB");
        EXPECT_EQ(s["memory"]["used_memory"], "5.00 GB");
        // The display cuts 62.5 to a whole number and does not round it.
        EXPECT_EQ(s["memory"]["memory_usage"], "62%");
        EXPECT_EQ(s["network"]["sent"], row.sent);
        EXPECT_EQ(s["network"]["up"], row.up);
        EXPECT_EQ(s["network"]["down"], row.down);

        Record summary = watch.get_system_resources();
        // The summary reports the available share, 3 of 8 GiB, where the snapshot shows the used
        // share.
        EXPECT_EQ(text::py_str(summary["memory"]), "37.5");
        EXPECT_EQ(text::py_str(summary["gpu_memory"]), "0");
    }
}

}  // namespace
}  // namespace tavik
