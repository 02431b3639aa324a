#pragma once
// Where the resource samplers get their figures: the host metrics source and the clock of the
// network window, each behind a small interface so the samplers run on fixtures in tests.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavik {

struct MemoryFigures {
    std::uint64_t total = 0;      // bytes
    std::uint64_t available = 0;  // bytes
    double percent = 0;           // in use, the source's own figure
};

struct DiskFigures {
    std::uint64_t total = 0;  // bytes
    std::uint64_t free = 0;   // bytes available to unprivileged users
    double percent = 0;       // in use, the source's own figure
};

// Cumulative byte counters of one interface.
struct InterfaceCounters {
    std::string name;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_recv = 0;
};

struct AddressEntry {
    std::string address;
    std::optional<std::string> netmask;
    std::optional<std::string> broadcast;
    int family = 0;  // the operating system's address-family code (2, 10, 17 on Linux)
};

struct InterfaceAddresses {
    std::string name;
    std::vector<AddressEntry> addresses;  // may be empty
};

// The host metrics source. Failures are thrown (tavik::Error) and reach the sampler's caller.
class HostSource {
public:
    virtual ~HostSource() = default;

    // The operating system's name ("Linux", "Darwin", ...).
    virtual std::string os_name() = 0;
    // Host-wide CPU utilisation in percent over the time since the previous call; returns at once.
    virtual double cpu_percent() = 0;
    virtual MemoryFigures memory() = 0;
    virtual DiskFigures disk_usage(const std::string& path) = 0;
    // Per interface, in the order the host lists them.
    virtual std::vector<InterfaceCounters> net_counters() = 0;
    // Per interface, in the order the host lists them.
    virtual std::vector<InterfaceAddresses> interface_addresses() = 0;
    // Raw content of the first thermal zone's temperature file; nullopt when the operating
    // system refuses it (missing, no permission, read error).
    virtual std::optional<std::string> thermal_zone_text() = 0;
};

// Linux: /proc, /sys, statvfs(3) and getifaddrs(3). The roots are movable for fixture trees.
class LinuxHostSource : public HostSource {
public:
    explicit LinuxHostSource(std::string proc_root = "/proc", std::string sys_root = "/sys");

    std::string os_name() override;
    double cpu_percent() override;
    MemoryFigures memory() override;
    DiskFigures disk_usage(const std::string& path) override;
    std::vector<InterfaceCounters> net_counters() override;
    std::vector<InterfaceAddresses> interface_addresses() override;
    std::optional<std::string> thermal_zone_text() override;

private:
    std::string proc_root_;
    std::string sys_root_;
    // Jiffies per /proc/stat field at the previous cpu_percent call; zeros before the first,
    // so the first call covers the time since boot.
    std::vector<std::uint64_t> last_cpu_times_;
};

// The clock of the network window. Monotonic, so a wall-clock step cannot distort the rates.
class WindowClock {
public:
    virtual ~WindowClock() = default;
    virtual double now() = 0;  // seconds, any fixed origin
    virtual void sleep(double seconds) = 0;
};

class SteadyWindowClock : public WindowClock {
public:
    double now() override;
    void sleep(double seconds) override;
};

}  // namespace tavik
