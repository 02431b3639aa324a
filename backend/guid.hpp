#pragma once
// The instance identifier: the machine's hardware id (or the host's node number where the
// system gives none) followed by six hex digits of the SHA-1 of the upper-cased tag. It names
// this agent on this machine towards the backend and the push channel, and is computed anew
// at every use.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/hostprobe.hpp"

namespace tavik {

class GUID {
public:
    // The process's identity; created on first use with the tag "default".
    static GUID& get_instance();

    // An identity reading the real host.
    GUID();
    // An identity reading `probe` and choosing its source by `platform` (a lower-case system
    // name such as "linux", "darwin", "win32", "freebsd13").
    GUID(std::shared_ptr<HostProbe> probe, std::string platform);

    // Any text is taken, the empty one included.
    void set_tag(std::string tag);
    // The tag given, or nullopt while the default one applies.
    const std::optional<std::string>& tag() const { return tag_; }

    // Hardware id (or node number) + tag suffix, without control or whitespace characters.
    // `win_registry` false makes the Windows source skip the registry.
    std::string id(bool win_registry = true) const;

    // The hardware id of the platform's source: a text, or nullopt/empty for none.
    std::optional<std::string> hardware_id(bool win_registry = true) const;

    // The first six lower-case hex digits of SHA-1(UTF-8 of the upper-cased tag).
    static std::string tag_suffix(std::string_view tag);
    // Deletes every control and whitespace code point (84 of them) from a UTF-8 text.
    static std::string sanitize(std::string_view id);
    // The host's 48-bit IEEE 802 node number, fixed for the life of the process.
    static std::uint64_t node_number();
    // The platform name of this build ("linux", "darwin", "win32", "freebsd", ...).
    static std::string current_platform();

    // How long a host command may run before it counts as failed.
    static constexpr std::chrono::milliseconds command_limit{10000};

private:
    std::optional<std::string> exec(const std::vector<std::string>& argv) const;
    std::optional<std::string> read(const std::string& path) const;
    std::optional<std::string> reg(const std::string& registry, const std::string& key) const;

    std::optional<std::string> darwin_id() const;
    std::optional<std::string> windows_id(bool win_registry) const;
    std::optional<std::string> linux_id() const;
    std::optional<std::string> linux_container_id() const;
    std::optional<std::string> wsl_id() const;
    std::optional<std::string> bsd_id() const;

    std::shared_ptr<HostProbe> probe_;
    std::string platform_;
    std::optional<std::string> tag_;  // unset: the default tag
};

}  // namespace tavik
