/*
 * Asks the kernel, at most once per process, to write no core dumps.
 */
#include "common/coredump.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <atomic>

namespace tavik::coredump {

namespace {
std::atomic<bool> g_disabled{false};
}  // namespace

void disable() {
    if (g_disabled.exchange(true)) return;
    // The hard limit is zero too, so an unprivileged process cannot raise it again.
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

bool disabled() { return g_disabled.load(); }

}  // namespace tavik::coredump
