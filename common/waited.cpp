/*
 * Keeps one process-wide set of child pids, which starters fill and empty and a reaper consults.
 */
#include "common/waited.hpp"

#include <set>

namespace tavik::waited {
namespace {

std::mutex g_hold;
// Separate from g_hold, which the caller of add() already holds and cannot lock twice.
std::mutex g_set_mutex;
std::set<pid_t> g_pids;

}  // namespace

std::unique_lock<std::mutex> hold() { return std::unique_lock(g_hold); }

void add(pid_t pid) {
    std::lock_guard lock(g_set_mutex);
    g_pids.insert(pid);
}

bool contains(pid_t pid) {
    std::lock_guard lock(g_set_mutex);
    return g_pids.count(pid) != 0;
}

void remove(pid_t pid) {
    std::lock_guard lock(g_set_mutex);
    g_pids.erase(pid);
}

}  // namespace tavik::waited
