#include "diagnostics/loadwatch.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "common/errors.hpp"

namespace tavik {
namespace {

constexpr double GIB = 1073741824.0;  // 2^30, shown as "GB"
constexpr double MIB = 1048576.0;     // 2^20, shown as "MB"
constexpr const char* DEGREES = " \u00b0C";

// The integer part of a figure in decimal, truncated toward zero.
std::string integer_part(double v) {
    if (std::isnan(v)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(v)) throw Error("cannot convert float infinity to integer");
    double t = std::trunc(v);
    return t == 0 ? "0" : fmt::format("{:.0f}", t);
}

std::string percent_text(double v) { return integer_part(v) + "%"; }

// Bytes (as an exact difference where needed) in units of 2^30, two decimals.
std::string gb_text(double bytes) { return text::fixed2(bytes / GIB) + " GB"; }

double signed_difference(std::uint64_t a, std::uint64_t b) {
    return a >= b ? static_cast<double>(a - b) : -static_cast<double>(b - a);
}

// Total, used (total minus what is left, computed here), left, and the source's own percentage
// in use, under the four given keys.
Record usage_record(const std::array<const char*, 4>& keys, std::uint64_t total, std::uint64_t left, double percent) {
    Record r = Record::object();
    r[keys[0]] = gb_text(static_cast<double>(total));
    r[keys[1]] = gb_text(signed_difference(total, left));
    r[keys[2]] = gb_text(static_cast<double>(left));
    r[keys[3]] = percent_text(percent);
    return r;
}

// The shortest form of a number: an integer in decimal, a floating value in repr.
std::string number_text(const Record& v) { return text::py_str(v); }

std::string address_text(const AddressEntry& a) {
    return fmt::format("{}, {}, {}, {}", a.address, a.netmask.value_or("None"), a.broadcast.value_or("None"),
                       a.family);
}

// Millidegrees text of the thermal file in degrees; nullopt when it is not a number.
std::optional<double> parse_millidegrees(const std::string& raw) {
    std::string s = text::strip(raw);
    std::string_view v(s);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    double millis = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), millis);
    if (ec != std::errc{} || end != v.data() + v.size()) return std::nullopt;
    return millis / 1000.0;
}

// Bytes moved between two readings, summed over the interfaces present in both. A counter that
// went back (wrapped, or its interface was re-created) and an interface that vanished count
// nothing, rather than a negative or huge rate.
struct Traffic {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
};

Traffic traffic_between(const std::vector<InterfaceCounters>& first, const std::vector<InterfaceCounters>& second) {
    Traffic t;
    for (const auto& now : second) {
        for (const auto& before : first) {
            if (before.name != now.name) continue;
            if (now.bytes_sent >= before.bytes_sent) t.sent += now.bytes_sent - before.bytes_sent;
            if (now.bytes_recv >= before.bytes_recv) t.received += now.bytes_recv - before.bytes_recv;
            break;
        }
    }
    return t;
}

}  // namespace

LoadWatch::LoadWatch()
    : LoadWatch(Sources{std::make_unique<LinuxHostSource>(), std::make_unique<NvmlGpuQuery>(),
                        std::make_unique<SteadyWindowClock>()}) {}

LoadWatch::LoadWatch(Sources sources) : sources_(std::move(sources)) {}

LoadWatch& LoadWatch::get_instance() {
    static LoadWatch instance_;
    return instance_;
}

Record LoadWatch::get_cpu_temperature_() {
    if (sources_.host->os_name() != "Linux") return 0;
    auto content = sources_.host->thermal_zone_text();
    if (!content) return 0;
    // An unparsable reading (an empty file, a driver's error text) is shown as 0 °C like an
    // unreadable file, so one bad sensor does not cost the whole snapshot.
    auto degrees = parse_millidegrees(*content);
    if (!degrees) return 0;
    return *degrees;
}

Record LoadWatch::cpu_monitor_() {
    Record r = Record::object();
    r["load"] = percent_text(sources_.host->cpu_percent());
    r["temp"] = number_text(get_cpu_temperature_()) + DEGREES;
    return r;
}

Record LoadWatch::gpu_monitor_() {
    Record list = Record::array();
    try {
        for (const GpuInfo& g : sources_.gpu->query()) {
            Record r = Record::object();
            r["uuid"] = g.uuid;
            r["name"] = g.name;
            r["load"] = percent_text(g.load * 100);
            r["driver"] = g.driver;
            r["serial"] = g.serial;
            r["display_active"] = g.display_active;
            r["display_mode"] = g.display_mode;
            r["memory_usage"] = text::fixed2(g.memory_util * 100) + "%";
            r["total_memory"] = text::fixed2(g.memory_total / 1024) + " GB";
            r["used_memory"] = text::fixed2(g.memory_used / 1024) + " GB";
            r["free_memory"] = text::fixed2(g.memory_free / 1024) + " GB";
            r["temp"] = number_text(g.temperature) + DEGREES;
            list.push_back(std::move(r));
        }
    } catch (const ValueError&) {
        // The GPUs completed so far stand; the one that failed and those after it are left out.
    }
    return list;
}

Record LoadWatch::memory_monitor_() {
    const MemoryFigures m = sources_.host->memory();
    return usage_record({"total_memory", "used_memory", "available_memory", "memory_usage"}, m.total, m.available,
                        m.percent);
}

Record LoadWatch::disk_monitor_() {
    const DiskFigures d = sources_.host->disk_usage("/");
    return usage_record({"total_disk_space", "used_disk_space", "free_disk_space", "disk_usage"}, d.total, d.free,
                        d.percent);
}

Record LoadWatch::network_monitor_() {
    HostSource& host = *sources_.host;
    WindowClock& clock = *sources_.clock;

    const auto first = host.net_counters();
    Record info = Record::object();
    for (const auto& iface : host.interface_addresses()) {
        Record texts = Record::array();
        for (const auto& a : iface.addresses) texts.push_back(address_text(a));
        info[iface.name] = std::move(texts);
    }
    const double start = clock.now();
    clock.sleep(1.0);
    const double window = clock.now() - start;
    const auto second = host.net_counters();
    if (!(window > 0)) throw Error("network window of zero seconds");

    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    for (const auto& c : first) {
        sent += c.bytes_sent;
        received += c.bytes_recv;
    }
    const Traffic moved = traffic_between(first, second);

    Record r = Record::object();
    r["sent"] = text::fixed2(static_cast<double>(sent) / MIB) + " MB";
    r["received"] = text::fixed2(static_cast<double>(received) / MIB) + " MB";
    r["up"] = text::fixed2(static_cast<double>(moved.sent) / MIB / window) + " MBps";
    r["down"] = text::fixed2(static_cast<double>(moved.received) / MIB / window) + " MBps";
    r["info"] = std::move(info);
    return r;
}

Record LoadWatch::get() {
    Record snapshot = Record::object();
    snapshot["cpu"] = cpu_monitor_();
    snapshot["gpu"] = gpu_monitor_();
    snapshot["memory"] = memory_monitor_();
    snapshot["disk"] = disk_monitor_();
    snapshot["network"] = network_monitor_();
    return snapshot;
}

std::string LoadWatch::get_json() { return text::json_text(get()); }

Record LoadWatch::get_system_resources() {
    const MemoryFigures m = sources_.host->memory();
    if (m.total == 0) throw Error("float division by zero: total memory is 0");
    // available * 100 is exact and both operands stay below 2^53 for any real host, so this
    // is the correctly rounded quotient.
    const double memory = static_cast<double>(m.available * 100) / static_cast<double>(m.total);

    Record gpu_memory = 0;
    try {
        const auto gpus = sources_.gpu->query();
        if (!gpus.empty()) {
            double free_sum = 0;
            bool complete = true;
            for (const auto& g : gpus) {
                if (std::isnan(g.memory_util)) complete = false;  // a figure the driver did not give
                free_sum += 100 - g.memory_util * 100;
            }
            if (complete) gpu_memory = free_sum / static_cast<double>(gpus.size());
        }
    } catch (const std::exception&) {
        gpu_memory = 0;
    }

    Record summary = Record::object();
    summary["memory"] = text::round_half_even(memory, 2);
    summary["gpu_memory"] = std::move(gpu_memory);
    summary["time"] = text::datetime_text(text::now_utc());
    return summary;
}

}  // namespace tavik
