/*
 * Reads a Linux host's CPU, memory, disk, network and temperature figures from procfs, sysfs and
 * system calls, and turns them into the plain structs of HostSource. Text sources are read whole
 * into a string, then cut into lines and words as views into that string, so the string must
 * outlive the parsing. A failed call or malformed figure throws Error, except for the thermal
 * file, where a failed read gives nullopt. Only cpu_percent keeps state between calls: it reports
 * the change since its last successful call. SteadyWindowClock supplies the time and the wait that
 * a caller needs to turn two counter readings into a rate.
 */
#include "diagnostics/hostsource.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/errors.hpp"

namespace tavik {
namespace {

// Whole content of a file, or the errno of the first failing call. /proc files report a size
// of 0, so read until end of file.
std::optional<std::string> read_file(const std::string& path, int& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return std::nullopt;
    }
    std::string content;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal arrived before any data was read; what has been gathered so far stays
            // valid, so only this read is repeated.
            if (errno == EINTR) continue;
            // Saved before close, which may itself change errno.
            error = errno;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

std::string read_required(const std::string& path) {
    int error = 0;
    auto content = read_file(path, error);
    if (!content) throw Error(fmt::format("cannot read {}: {}", path, std::strerror(error)));
    return *content;
}

// Splits off the next run of non-blank characters.
std::string_view next_word(std::string_view& rest) {
    // Leading blanks are skipped, but the blank after the word stays in `rest`: "cpu  10 20"
    // returns "cpu" and leaves "  10 20". An empty result means that no words are left, which
    // callers use as their end test.
    std::size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    std::size_t end = rest.find_first_of(" \t", start);
    std::string_view word = rest.substr(start, end == std::string_view::npos ? rest.npos : end - start);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    return word;
}

// The whole word must be an unsigned decimal number. An empty word, a sign, trailing characters
// ("12kB") and a value beyond 64 bits all throw, so a missing figure is never taken for 0.
std::uint64_t parse_u64(std::string_view word, const std::string& path) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc{} || end != word.data() + word.size())
        throw Error(fmt::format("unexpected figure '{}' in {}", word, path));
    return value;
}

// Calls `fn(line)` for every line of `text`.
template <class Fn>
void for_each_line(std::string_view text, Fn fn) {
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        fn(text.substr(0, nl));
        // The last line had no newline. Text that does end in one leaves the loop through the
        // empty check, so no extra empty line is reported.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

std::string hex_address(const unsigned char* bytes, std::size_t len) {
    std::string out;
    for (std::size_t i = 0; i < len; ++i) {
        if (i) out += ':';
        out += fmt::format("{:02x}", bytes[i]);
    }
    return out;
}

// Text of a socket address of the entry's own family; nullopt for none.
std::optional<std::string> address_text(const sockaddr* sa) {
    if (!sa) return std::nullopt;
    // Sized for the longest IPv6 text with its terminator, so it holds IPv4 as well.
    char buf[INET6_ADDRSTRLEN] = {};
    switch (sa->sa_family) {
    case AF_INET:
        if (!::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf))
            return std::nullopt;
        return std::string(buf);
    case AF_INET6:
        if (!::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf))
            return std::nullopt;
        return std::string(buf);
    case AF_PACKET: {
        auto* ll = reinterpret_cast<const sockaddr_ll*>(sa);
        // The length is capped because sll_halen can state more bytes than sll_addr holds. A
        // length of 0 gives an empty text, not nullopt.
        return hex_address(ll->sll_addr, std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr));
    }
    default:
        return std::nullopt;
    }
}

}  // namespace

LinuxHostSource::LinuxHostSource(std::string proc_root, std::string sys_root)
    : proc_root_(std::move(proc_root)), sys_root_(std::move(sys_root)) {}

std::string LinuxHostSource::os_name() {
    utsname u{};
    if (::uname(&u) != 0) throw Error(fmt::format("uname failed: {}", std::strerror(errno)));
    return u.sysname;
}

double LinuxHostSource::cpu_percent() {
    const std::string path = proc_root_ + "/stat";
    const std::string content = read_required(path);
    std::string_view line(content);
    line = line.substr(0, line.find('\n'));
    if (next_word(line) != "cpu") throw Error(fmt::format("no host-wide cpu line in {}", path));
    std::vector<std::uint64_t> times;
    for (auto word = next_word(line); !word.empty(); word = next_word(line))
        times.push_back(parse_u64(word, path));
    // user nice system idle iowait irq softirq steal guest guest_nice; at least the first four.
    if (times.size() < 4) throw Error(fmt::format("short cpu line in {}", path));
    // True on the first call, when the stored list is empty, and whenever the number of fields
    // changes. The zero baseline makes that call cover the time since boot, and it keeps the
    // indexing below within both lists.
    if (last_cpu_times_.size() != times.size()) last_cpu_times_.assign(times.size(), 0);

    // Field by field, so a counter that went back (some kernels move iowait backwards) counts
    // as no time instead of a negative one.
    std::uint64_t total = 0;
    std::uint64_t idle = 0;
    for (std::size_t i = 0; i < times.size(); ++i) {
        if (i >= 8) break;  // guest time is already counted in user and nice
        std::uint64_t delta = times[i] >= last_cpu_times_[i] ? times[i] - last_cpu_times_[i] : 0;
        total += delta;
        if (i == 3 || i == 4) idle += delta;  // idle and iowait
    }
    // Stored only after all parsing has succeeded, so a call that throws leaves the earlier
    // baseline for the next one.
    last_cpu_times_ = std::move(times);
    // Two calls within one tick see no change; without this the division would be 0/0.
    if (total == 0) return 0.0;
    // With deltas user 30, system 10, idle 50 and iowait 10, total is 100 and idle 60, giving 40
    // percent. idle is a part of total, so the unsigned subtraction cannot wrap.
    double percent = static_cast<double>(total - idle) / static_cast<double>(total) * 100.0;
    return std::clamp(percent, 0.0, 100.0);
}

MemoryFigures LinuxHostSource::memory() {
    const std::string path = proc_root_ + "/meminfo";
    const std::string content = read_required(path);
    std::optional<std::uint64_t> total, available;
    for_each_line(content, [&](std::string_view line) {
        std::string_view rest = line;
        std::string_view key = next_word(rest);
        if (key != "MemTotal:" && key != "MemAvailable:") return;
        // The figure is in KiB and the unit word after it is not read: "MemTotal: 16384 kB"
        // becomes 16777216 bytes.
        std::uint64_t kib = parse_u64(next_word(rest), path);
        (key == "MemTotal:" ? total : available) = kib * 1024;
    });
    if (!total || !available) throw Error(fmt::format("MemTotal or MemAvailable missing in {}", path));
    MemoryFigures m;
    m.total = *total;
    m.available = *available;
    // Available memory is capped at the total, so the unsigned difference cannot wrap. A total of
    // 8 GiB with 2 GiB available gives 75 percent.
    m.percent = m.total == 0 ? 0.0
                             : static_cast<double>(static_cast<std::int64_t>(m.total - std::min(m.available, m.total))) /
                                   static_cast<double>(m.total) * 100.0;
    return m;
}

DiskFigures LinuxHostSource::disk_usage(const std::string& path) {
    struct statvfs st{};
    if (::statvfs(path.c_str(), &st) != 0)
        throw Error(fmt::format("cannot read the disk usage of {}: {}", path, std::strerror(errno)));
    DiskFigures d;
    // Block counts are in units of f_frsize, and are widened first so that the product is computed
    // in 64 bits.
    d.total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
    d.free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    // In use against what unprivileged users can reach, as df shows it.
    std::uint64_t used = static_cast<std::uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
    // Blocks reserved for root are in neither term. With 1000 blocks, 400 free and 350 of them
    // available to users, 600 are used out of 950 reachable: about 63.2 percent, not 60.
    std::uint64_t reachable = used + d.free;
    d.percent = reachable == 0 ? 0.0 : static_cast<double>(used) / static_cast<double>(reachable) * 100.0;
    return d;
}

std::vector<InterfaceCounters> LinuxHostSource::net_counters() {
    const std::string path = proc_root_ + "/net/dev";
    const std::string content = read_required(path);
    std::vector<InterfaceCounters> out;
    for_each_line(content, [&](std::string_view line) {
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return;  // the two heading lines
        std::string_view name = line.substr(0, colon);
        // Names are padded on the left. For a name of blanks only, the search gives npos, and the
        // minimum then removes everything.
        name.remove_prefix(std::min(name.find_first_not_of(' '), name.size()));
        std::string_view rest = line.substr(colon + 1);
        // 8 receive fields then 8 transmit fields; bytes are the first of each group.
        std::uint64_t fields[9] = {};
        // Reading stops at index 8, the first transmit field; the fields after it are not checked.
        for (auto& f : fields) {
            std::string_view word = next_word(rest);
            if (word.empty()) throw Error(fmt::format("short line for {} in {}", name, path));
            f = parse_u64(word, path);
        }
        out.push_back({std::string(name), fields[8], fields[0]});
    });
    return out;
}

std::vector<InterfaceAddresses> LinuxHostSource::interface_addresses() {
    ifaddrs* head = nullptr;
    if (::getifaddrs(&head) != 0)
        throw Error(fmt::format("cannot list the interface addresses: {}", std::strerror(errno)));
    // Frees the list on every way out, exceptions included; the results hold copies of its
    // strings.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(head, ::freeifaddrs);

    std::vector<InterfaceAddresses> out;
    for (const ifaddrs* ifa = head; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_name) continue;
        // getifaddrs gives one entry per address, so entries of the same name are merged here, in
        // order of first appearance.
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& i) { return i.name == ifa->ifa_name; });
        if (it == out.end()) it = out.insert(out.end(), InterfaceAddresses{ifa->ifa_name, {}});
        if (!ifa->ifa_addr) continue;  // listed, but without an address
        const int family = ifa->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6 && family != AF_PACKET) continue;
        auto address = address_text(ifa->ifa_addr);
        if (!address) continue;
        AddressEntry entry;
        entry.address = *address;
        entry.family = family;
        if (family != AF_PACKET && ifa->ifa_netmask && ifa->ifa_netmask->sa_family == family)
            entry.netmask = address_text(ifa->ifa_netmask);
        // ifa_broadaddr shares its storage with the peer address of a point-to-point link, so it
        // is read as a broadcast address only when the flag says so.
        if ((ifa->ifa_flags & IFF_BROADCAST) && family != AF_INET6 && ifa->ifa_broadaddr &&
            ifa->ifa_broadaddr->sa_family == family)
            entry.broadcast = address_text(ifa->ifa_broadaddr);
        it->addresses.push_back(std::move(entry));
    }
    return out;
}

std::optional<std::string> LinuxHostSource::thermal_zone_text() {
    int error = 0;
    // The error number is dropped, as the caller learns only that there is no reading. An empty
    // file still gives an empty string, not nullopt.
    return read_file(sys_root_ + "/class/thermal/thermal_zone0/temp", error);
}

double SteadyWindowClock::now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void SteadyWindowClock::sleep(double seconds) {
    // The wait may last longer than asked, so network_monitor_ divides by the time measured with
    // now(), not by the seconds requested.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace tavik
