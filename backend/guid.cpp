/*
 * Builds an identifier from a machine part and a tag part. id() asks hardware_id(), which picks
 * one source by the platform text; the source methods query the HostProbe, mostly through exec()
 * and read(), which check and trim what comes back. When a source yields nothing, the node number
 * stands in. The machine part is then stripped of blanks and controls, and the hashed tag is
 * appended. Bad UTF-8 from a probe is not treated as "no id": it leaves as an exception.
 */
#include "backend/guid.hpp"

#include <openssl/evp.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "backend/unicode.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"

namespace tavik {

namespace {

const std::string kDefaultTag = "default";

// A probe can fail (nullopt) or answer with nothing (empty text); both count as no id here, so
// callers move on to their next source.
bool present(const std::optional<std::string>& v) { return v.has_value() && !v->empty(); }

// The 84 code points of the removal set: controls, DEL..NBSP and the Unicode whitespace.
bool removable(char32_t c) {
    // The ranges add up as 33 (0x00 to 0x20) + 34 (0x7F to 0xA0) + 11 (0x2000 to 0x200A) + 6
    // single points = 84.
    if (c <= 0x20 || (c >= 0x7F && c <= 0xA0)) return true;
    if (c >= 0x2000 && c <= 0x200A) return true;
    switch (c) {
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return false;
    }
}

// Probe output as a text: valid UTF-8 (else an error that travels), newlines normalised,
// surrounding whitespace removed.
std::string clean(const std::string& raw) {
    unicode::decode(raw);
    return text::strip(unicode::normalise_newlines(raw));
}

// Empty pieces are kept and the result has at least one element, so front() is valid even for an
// empty text. Callers index by position and rely on this: "a\n\nb" gives "a", "" and "b".
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto pos = s.find(sep, start);
        out.emplace_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos
                                                                        : pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return out;
}

// awk -F'"' '/IOPlatformUUID/{print $(NF-1)}' over ioreg's listing.
std::string ioreg_uuid(const std::string& listing) {
    std::string out;
    for (const auto& line : split(listing, '\n')) {
        if (line.find("IOPlatformUUID") == std::string::npos) continue;
        const auto fields = split(line, '"');
        // A line such as "IOPlatformUUID" = "X" splits at its quotes into an empty piece, the
        // name, the equals sign, X and an empty piece, so the next-to-last is X. A line without
        // quotes is taken whole.
        out += fields.size() >= 2 ? fields[fields.size() - 2] : line;
        out += '\n';
    }
    return out;
}

// head -1 FILE | cut -d/ -f3: a first line without the separator is printed whole.
std::string cgroup_third_field(const std::string& content) {
    const auto line = split(content, '\n').front();
    if (line.find('/') == std::string::npos) return line + "\n";
    const auto fields = split(line, '/');
    // "4:cpu:/docker/abc" splits into "4:cpu:", "docker" and "abc", giving "abc"; "0::/" has only
    // two pieces and gives an empty line.
    return (fields.size() >= 3 ? fields[2] : std::string()) + "\n";
}

// grep -oP '(?<=docker/containers/)([a-f0-9]+)(?=/hostname)': every hex run that stands
// between "docker/containers/" and "/hostname", one per line; nullopt when there is none
// (grep's exit status 1).
std::optional<std::string> mountinfo_container_ids(const std::string& content) {
    static constexpr std::string_view before = "docker/containers/";
    static constexpr std::string_view after = "/hostname";
    std::string out;
    for (const auto& line : split(content, '\n')) {
        std::size_t pos = 0;
        while ((pos = line.find(before, pos)) != std::string::npos) {
            const auto start = pos + before.size();
            auto end = start;
            while (end < line.size() &&
                   ((line[end] >= '0' && line[end] <= '9') || (line[end] >= 'a' && line[end] <= 'f'))) {
                ++end;
            }
            // The hex run must be non-empty and directly followed by the suffix. At the end of the
            // line the compare sees a shorter text and simply fails.
            if (end > start && line.compare(end, after.size(), after) == 0) {
                out += line.substr(start, end - start);
                out += '\n';
                pos = end;
            } else {
                // After a miss the search resumes just behind the prefix, so pos grows on every
                // turn and the loop ends.
                pos = start;
            }
        }
    }
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace

GUID& GUID::get_instance() {
    static GUID instance;
    return instance;
}

GUID::GUID() : GUID(std::make_shared<SystemProbe>(), current_platform()) {}

GUID::GUID(std::shared_ptr<HostProbe> probe, std::string platform)
    : probe_(std::move(probe)), platform_(std::move(platform)) {}

void GUID::set_tag(std::string tag) { tag_ = std::move(tag); }

std::string GUID::id(bool win_registry) const {
    const auto hardware = hardware_id(win_registry);
    // Only an unset tag falls back to the default; an empty tag that was set is hashed as the
    // empty text and gives its own suffix.
    const auto suffix = tag_suffix(tag_ ? *tag_ : kDefaultTag);
    // The emptiness test comes before the cleaning: an id of NULs alone still counts.
    const std::string machine = present(hardware) ? *hardware : std::to_string(node_number());
    // The suffix is plain hex and needs no cleaning. The node number enters in decimal.
    return sanitize(machine) + suffix;
}

std::optional<std::string> GUID::hardware_id(bool win_registry) const {
    const std::string& p = platform_;
    if (p == "darwin") return darwin_id();
    if (p == "win32" || p == "cygwin" || p == "msys") return windows_id(win_registry);
    // Linux and the two BSDs match by prefix because the name may carry a version, as in
    // "freebsd13". A name that matches nothing, "netbsd" for one, yields nullopt and so leads id()
    // to the node number.
    if (p.starts_with("linux")) return linux_id();
    if (p.starts_with("openbsd") || p.starts_with("freebsd")) return bsd_id();
    return std::nullopt;
}

std::string GUID::tag_suffix(std::string_view tag) {
    // Upper-casing first makes tags that differ only in case, such as "Lab" and "LAB", share one
    // suffix.
    const std::string upper = unicode::upper(tag);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    if (EVP_Digest(upper.data(), upper.size(), digest.data(), &len, EVP_sha1(), nullptr) != 1) {
        throw Error("SHA-1 digest failed");
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 3; ++i) {
        // High half first and two digits per byte, so 0x0a becomes "0a" and three bytes make six
        // characters whatever their values.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xF];
    }
    return out;
}

std::string GUID::sanitize(std::string_view id) {
    auto cps = unicode::decode(id);
    // The filter works on code points, not bytes: a no-break space is two bytes in UTF-8, and
    // removing single bytes would break other characters.
    std::erase_if(cps, removable);
    return unicode::encode(cps);
}

// Held in a static because the random fallback could differ from one generated UUID to the next,
// and the identifier would change with it.
std::uint64_t GUID::node_number() {
    // libuuid's time-based UUID carries the interface's hardware address, or a random number
    // with the multicast bit set when no interface has one.
    static const std::uint64_t node = [] {
        uuid_t u;
        uuid_generate_time(u);
        std::uint64_t n = 0;
        // The last six bytes of the UUID are the node, most significant first: 00:11:22:33:44:55
        // becomes 0x001122334455.
        for (int i = 10; i < 16; ++i) n = (n << 8) | u[i];
        return n;
    }();
    return node;
}

std::string GUID::current_platform() {
#if defined(__APPLE__)
    return "darwin";
#elif defined(__CYGWIN__)
    return "cygwin";
#elif defined(_WIN32)
    return "win32";
#elif defined(__linux__)
    return "linux";
#elif defined(__FreeBSD__)
    return "freebsd";
#elif defined(__OpenBSD__)
    return "openbsd";
#elif defined(__NetBSD__)
    return "netbsd";
#else
    return "unknown";
#endif
}

// ---- probes ----

std::optional<std::string> GUID::exec(const std::vector<std::string>& argv) const {
    auto out = probe_->run(argv, command_limit);
    if (!out) return std::nullopt;
    return clean(*out);
}

std::optional<std::string> GUID::read(const std::string& path) const {
    auto out = probe_->read_file(path);
    if (!out) return std::nullopt;
    return clean(*out);
}

std::optional<std::string> GUID::reg(const std::string& registry, const std::string& key) const {
    if (!probe_->registry_available()) return std::nullopt;
    auto out = probe_->registry_read(registry, key);
    if (!out) return std::nullopt;
    return text::strip(*out);
}

// ---- sources ----

std::optional<std::string> GUID::darwin_id() const {
    auto listing = probe_->run({"ioreg", "-d2", "-c", "IOPlatformExpertDevice"}, command_limit);
    if (!listing) return std::nullopt;
    // The whole listing is checked before it is searched, so invalid bytes in an unrelated line
    // raise an error too.
    unicode::decode(*listing);
    return clean(ioreg_uuid(unicode::normalise_newlines(*listing)));
}

std::optional<std::string> GUID::windows_id(bool win_registry) const {
    if (win_registry && probe_->registry_available()) {
        // Once the registry is there its answer is final: a failed read returns nullopt without
        // trying the commands below.
        return reg(R"(HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Cryptography)", "MachineGuid");
    }
    auto ps = exec({"powershell.exe", "-ExecutionPolicy", "bypass", "-command",
                    "(Get-CimInstance -Class Win32_ComputerSystemProduct).UUID"});
    if (present(ps)) return ps;
    auto wmic = exec({"wmic", "csproduct", "get", "uuid"});
    if (!present(wmic)) return ps;
    // The header, an empty piece (its lines end in CR CR LF), then the value.
    const auto pieces = split(*wmic, '\n');
    // After newline normalisation the text reads "UUID", an empty line, then the value, which puts
    // the value at index 2. With fewer pieces there is no value to take.
    if (pieces.size() < 3) return std::nullopt;
    return text::strip(pieces[2]);
}

std::optional<std::string> GUID::linux_id() const {
    for (const char* path : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
        auto id = read(path);
        // A file that exists but is empty is passed over like a missing one, so the next path
        // still gets its turn.
        if (present(id)) return id;
    }
    auto container = linux_container_id();
    if (present(container)) return container;
    return wsl_id();
}

std::optional<std::string> GUID::linux_container_id() const {
    // Read natively what the shell pipelines "head -1 | cut -d/ -f3" and "grep -oP" print.
    const auto cgroup = probe_->read_file("/proc/self/cgroup");
    if (cgroup && clean(*cgroup).find("docker") != std::string::npos) {
        // The field is cut from the untrimmed text, because head -1 takes the real first line even
        // if it is blank. A docker cgroup settles the matter: mountinfo is not consulted, even
        // when the field is empty.
        return clean(cgroup_third_field(unicode::normalise_newlines(*cgroup)));
    }
    const auto mountinfo = read("/proc/self/mountinfo");
    if (mountinfo && mountinfo->find("docker") != std::string::npos) {
        auto ids = mountinfo_container_ids(*mountinfo);
        if (!ids) return std::nullopt;
        // Several ids stay joined by newlines here; id() drops the newlines when it sanitises,
        // which runs the ids together.
        return clean(*ids);
    }
    return std::nullopt;
}

std::optional<std::string> GUID::wsl_id() const {
    if (probe_->kernel_release().find("microsoft") == std::string::npos) return std::nullopt;
    return exec({"powershell.exe", "-ExecutionPolicy", "bypass", "-command",
                 "(Get-CimInstance -Class Win32_ComputerSystemProduct).UUID"});
}

std::optional<std::string> GUID::bsd_id() const {
    auto hostid = read("/etc/hostid");
    if (present(hostid)) return hostid;
    return exec({"kenv", "-q", "smbios.system.uuid"});
}

}  // namespace tavik
