#pragma once
// Per-process basics every agent process shares: its title in ps/top, the name its log
// records carry, the program children are started from, and stop requests by signal.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavik::process {

// Call first in main: lets set_title() reuse the argv area, and ignores SIGPIPE.
void init(int argc, char** argv);

// Shown by ps and in /proc/<pid>/cmdline exactly as given; the kernel's short name
// (/proc/<pid>/comm) gets its first 15 bytes.
void set_title(std::string_view title);

// The name log records of this process carry ("Queue Worker" for the task-queue process).
const std::string& name();
void set_name(std::string name);

// The program that child processes run: this process's own executable unless set (tests
// point it at the built `tavik`).
std::string program();
void set_program(std::string path);

// Stop requests. After install_stop_signals(), SIGINT and SIGTERM set every registered
// word (and a process-local flag) and wake whoever polls wake_fd(). Words live in shared
// memory so a handler in one process stops the loops of every process that maps them.
using StopWord = std::atomic<std::uint32_t>;
static_assert(StopWord::is_always_lock_free, "stop words are set from signal handlers");

void install_stop_signals();
// SIGHUP (the terminal went away) stops this process as SIGINT and SIGTERM do, unless it was
// ignored when the process started. For the dashboard: the agent keeps the signal's own action.
void stop_on_hangup();
// Word to set when a stop signal arrives (at most a handful per process).
void on_stop_signal_set(StopWord* word);
// True once a stop signal reached this process since install_stop_signals().
bool stop_signalled();
// A stop decided inside the process (on any thread): as if SIGTERM had arrived.
void request_stop();
// Readable once a stop signal arrived (never drained), for poll() loops.
int wake_fd();

}  // namespace tavik::process
