#pragma once
// Starting, watching and ending child processes.
//
// A child is never a bare fork of a running (multithreaded) agent process: it is a fork
// followed at once by exec of the agent's program with a hidden sub-command, so it begins
// with fresh libraries, locks and threads. What it needs from its parent travels in a
// hand-off blob on an inherited descriptor (never in argv or the environment), together
// with the descriptors the blob names, which keep their numbers across the exec.
//
// Every child also gets the read end of its parent's lifeline pipe: when the parent dies,
// however it dies, the pipe reports hang-up and the child ends. And each shares a progress
// counter with its parent, which it moves as it gets on with its work, so a parent waiting for
// it to wind down can tell slow from stuck; and a count of what it has promised and not yet
// handed over, so a parent can tell what a child killed outright took with it.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavik {

// Collects the descriptors a child inherits while its hand-off record is built.
class Handoff {
public:
    // The child inherits `fd` under the same number; returns `fd` for the record.
    int keep(int fd);
    const std::vector<int>& fds() const { return fds_; }

private:
    std::vector<int> fds_;
};

// A handle to a child this process started. Status is kept per process, so any number of
// handles to one child agree, and reap_children() collects every ended child.
class ChildProcess {
public:
    ChildProcess() = default;
    explicit ChildProcess(pid_t pid) : pid_(pid) {}

    pid_t pid() const { return pid_; }
    bool valid() const { return pid_ > 0; }
    // False once the child has ended (and is reaped).
    bool running() const;
    // Exit status once ended: the exit code, or 128 + the signal number that ended it.
    std::optional<int> status() const;
    // Waits at most `limit` for the child to end; its status, or nullopt when still running.
    std::optional<int> wait_for(std::chrono::milliseconds limit) const;
    void signal(int sig) const;
    // SIGTERM, up to `grace` to end, then SIGKILL; returns the exit status.
    int end(std::chrono::milliseconds grace) const;
    // The child's progress counter (see report_progress); its last value once it has ended.
    std::uint64_t progress() const;
    // What the child has promised and not yet handed over (see report_promised); its last
    // value once it has ended.
    std::int64_t promised() const;

private:
    pid_t pid_ = -1;
};

struct SpawnRequest {
    std::string program;        // executable to run
    std::string entry;          // internal entry the child runs
    std::string blob;           // hand-off bytes
    std::vector<int> keep_fds;  // descriptors the blob names
    bool daemon = false;        // ended by end_daemon_children()
};

// Starts the child; throws Error when the program cannot be executed.
ChildProcess spawn_child(const SpawnRequest& req);

// Reaps every child of ours that has ended, without waiting (no zombies are left): those this
// process started and the orphans it adopted, but none whose starter waits for it itself
// (common/waited.hpp).
void reap_children();
// The children this process started that still run (only the daemons when `daemons_only`).
std::vector<ChildProcess> running_children(bool daemons_only);

// How long a parent waits for children that wind down at their own pace.
struct Patience {
    std::chrono::milliseconds stall{30000};  // without progress for this long: given up on
    std::chrono::milliseconds grace{2000};   // then this long before SIGKILL
    std::function<void(const ChildProcess&)> give_up{};  // default: SIGTERM
    // Past it, every child still running is given up on, moving or not.
    std::optional<std::chrono::steady_clock::time_point> deadline{};
    std::function<void()> each_turn{};  // called on every turn of the wait (about every 20 ms)
};
// Waits until every one of `children` has ended, for as long as each makes progress: one whose
// progress counter has not moved for `stall` (or still runs at the deadline) is given up on,
// and killed once `grace` more has passed. Reaps every ended child while it waits.
void wait_while_progressing(const std::vector<ChildProcess>& children, const Patience& patience);

// The pause before starting again a child that keeps dying: `first` after a death, doubled with
// each death that follows a start within `longest`, up to `longest`; a child that ran for
// `longest` or more before it died starts over from `first`.
class RestartPause {
public:
    RestartPause(std::chrono::milliseconds first, std::chrono::milliseconds longest) : first_(first), longest_(longest) {}
    // The child was started at `now`.
    void started(std::chrono::steady_clock::time_point now) { started_ = now; }
    // The child was seen dead at `now`: the pause before its next start.
    std::chrono::milliseconds died(std::chrono::steady_clock::time_point now);

private:
    std::chrono::milliseconds first_;
    std::chrono::milliseconds longest_;
    std::chrono::milliseconds last_{0};  // the pause before the current start (0: none yet)
    std::optional<std::chrono::steady_clock::time_point> started_;
};

// Ends every still-running daemon child (SIGTERM, then SIGKILL to those still running once
// `grace` has passed).
void end_daemon_children(std::chrono::milliseconds grace);

// Makes this process the one that inherits the orphans of its descendants (a program that a
// child started and outlived it), so that end_adopted_children() can end them.
void adopt_orphans();
// Ends and reaps every child of this process that it did not start itself (SIGTERM, then
// SIGKILL after `grace`).
void end_adopted_children(std::chrono::milliseconds grace);

// The first argument that marks an internal child invocation.
inline constexpr const char* kChildCommand = "__child";

// What the child reads from its command line and hand-off descriptor.
struct ChildInvocation {
    std::string entry;
    std::string blob;
};
// nullopt when argv is not an internal child invocation; throws when it is but is broken.
// Remembers the lifeline descriptor for lifeline_lost().
std::optional<ChildInvocation> read_child_invocation(int argc, char** argv);

// In a child: the descriptor that reports hang-up once the parent has died (-1 otherwise).
int lifeline_fd();
// In a child: true once the parent has died.
bool lifeline_lost();

// In a child: moves the counter its parent reads as ChildProcess::progress(). Cheap enough for
// every frame or task; does nothing outside a child.
void report_progress();
// In a child: adds `change` to the count of work it has promised and not yet handed over (a
// camera's clips that its reports named, until their uploads are queued), which its parent
// reads as ChildProcess::promised(): what a child killed outright took with it. Does nothing
// outside a child.
void report_promised(std::int64_t change);

}  // namespace tavik
