#include "tests/support/private_network.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace tavik::testing {

namespace {

std::string g_reason = "the process was not set up by the test main";
std::string g_tmpdir;
pid_t g_tmpdir_owner = -1;

std::string error_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

bool write_text(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// A new network namespace has a loopback device that is down; up, it carries 127.0.0.1 and ::1.
std::string loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return error_text("socket", errno);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    std::string why;
    if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
        why = error_text("reading the loopback device's flags", errno);
    } else {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) why = error_text("bringing the loopback device up", errno);
    }
    ::close(fd);
    return why;
}

// Capabilities a user namespace of our own granted (over files of our own user, say) would let
// tests do what this user cannot: gone once loopback is up.
void drop_capabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    ::syscall(SYS_capset, &header, data);
}

std::string own_network() {
    if (::unshare(CLONE_NEWNET) == 0) return loopback_up();
    const int direct = errno;
    // Without the right to make one (not root): a user namespace of our own, with this user mapped
    // to itself, owns the new network namespace.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return error_text("unshare(CLONE_NEWNET)", direct) + "; " + error_text("unshare(CLONE_NEWUSER|CLONE_NEWNET)", errno);
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
        return error_text("mapping this user into its own user namespace", errno);
    std::string why = loopback_up();
    drop_capabilities();
    return why;
}

void remove_tmpdir() {
    // Forked children that end through exit() must not take the folder from their parent.
    if (::getpid() != g_tmpdir_owner) return;
    std::error_code ec;
    std::filesystem::remove_all(g_tmpdir, ec);
}

void own_tmpdir() {
    std::string parent = "/tmp";
    if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0' && ::access(t, W_OK | X_OK) == 0) parent = t;
    std::string dir = parent + "/tavik-tests-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) {
        std::fprintf(stderr, "[tests] cannot make a TMPDIR of this test's own in %s: %s\n", parent.c_str(),
                     std::strerror(errno));
        return;
    }
    ::setenv("TMPDIR", dir.c_str(), 1);
    g_tmpdir = dir;
    g_tmpdir_owner = ::getpid();
    std::atexit(remove_tmpdir);
}

}  // namespace

const std::string& shared_network_reason() { return g_reason; }

std::string isolate_process() {
    g_reason = own_network();
    own_tmpdir();
    return g_reason;
}

}  // namespace tavik::testing
