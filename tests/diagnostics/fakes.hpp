#pragma once
// Stand-ins for the samplers' sources: a host with set figures, a GPU list, and a clock whose
// one-second sleep is instant and runs a hook (to change the counters between the readings).
#include <functional>
#include <stdexcept>
#include <utility>

#include "common/errors.hpp"
#include "diagnostics/loadwatch.hpp"

namespace tavik::testing {

struct FakeHost : HostSource {
    std::string os = "Linux";
    double cpu = 12.5;
    MemoryFigures mem{8589934592ULL, 3221225472ULL, 62.5};
    DiskFigures disk{107374182400ULL, 53687091200ULL, 50.0};
    std::vector<InterfaceCounters> counters{{"lo", 1000, 1000}, {"eth0", 2000, 3000}};
    std::vector<InterfaceAddresses> addresses{{"lo", {{"127.0.0.1", "255.0.0.0", std::nullopt, 2}}}};
    std::optional<std::string> thermal = std::string("45000\n");
    bool fail_memory = false;
    int thermal_reads = 0;
    std::vector<std::string> disk_paths;

    std::string os_name() override { return os; }
    double cpu_percent() override { return cpu; }
    MemoryFigures memory() override {
        if (fail_memory) throw std::runtime_error("memory figures unavailable");
        return mem;
    }
    DiskFigures disk_usage(const std::string& path) override {
        disk_paths.push_back(path);
        return disk;
    }
    std::vector<InterfaceCounters> net_counters() override { return counters; }
    std::vector<InterfaceAddresses> interface_addresses() override { return addresses; }
    std::optional<std::string> thermal_zone_text() override {
        ++thermal_reads;
        return thermal;
    }
};

struct FakeGpu : GpuQuery {
    std::vector<GpuInfo> gpus;
    bool fail = false;
    bool fail_with_value_error = false;
    std::vector<GpuInfo> query() override {
        if (fail_with_value_error) throw ValueError("could not convert string to float: '[N/A]'");
        if (fail) throw std::runtime_error("query failed");
        return gpus;
    }
};

// Time stands still except across the sleep, which advances it by `window` seconds.
struct ScriptedClock : WindowClock {
    double t = 1000.0;
    double window = 1.0;
    std::function<void()> during_sleep;
    double now() override { return t; }
    void sleep(double) override {
        if (during_sleep) during_sleep();
        t += window;
    }
};

inline GpuInfo gpu(double load, double memory_util, Record temperature = 45) {
    GpuInfo g;
    g.uuid = "GPU-1234";
    g.name = "Tesla T4";
    g.load = load;
    g.driver = "535.104.05";
    g.serial = "1320219051234";
    g.display_active = "Disabled";
    g.display_mode = "Enabled";
    g.memory_util = memory_util;
    g.memory_total = 8192;
    g.memory_used = 1234;
    g.memory_free = 6958;
    g.temperature = std::move(temperature);
    return g;
}

// A LoadWatch over the fakes, which stay reachable through the returned pointers.
struct Rig {
    FakeHost* host;
    FakeGpu* gpu;
    ScriptedClock* clock;
    LoadWatch watch;

    Rig() : Rig(std::make_unique<FakeHost>(), std::make_unique<FakeGpu>(), std::make_unique<ScriptedClock>()) {}
    Rig(std::unique_ptr<FakeHost> h, std::unique_ptr<FakeGpu> g, std::unique_ptr<ScriptedClock> c)
        : host(h.get()), gpu(g.get()), clock(c.get()), watch(LoadWatch::Sources{std::move(h), std::move(g), std::move(c)}) {}
};

}  // namespace tavik::testing
