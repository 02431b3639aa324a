/*
 * Starts child processes with fork and exec, follows them and ends them. spawn_child() gives each
 * child a blob in a memory file, the read end of a lifeline pipe and a shared counter page, and
 * records it in g_children. The child picks these up in read_child_invocation(); until then
 * lifeline_lost() answers false and the report functions do nothing. A started child's end is
 * noticed by reap_locked() under g_mutex, which collects the status without blocking and keeps it
 * for later calls. Orphans adopted from descendants are not in that map and are found through
 * /proc.
 */
#include "runtime/childproc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/waited.hpp"

extern char** environ;

namespace tavik {
namespace {

// The counters a child shares with its parent.
struct ChildCounters {
    std::atomic<std::uint64_t> progress{0};
    // Signed because report_promised() adds a change that may be negative.
    std::atomic<std::int64_t> promised{0};
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<std::int64_t>::is_always_lock_free,
              "the progress counters are shared between processes");

struct ChildState {
    bool daemon = false;
    // Empty until the child is reaped, then its exit code, 128 plus a signal number, or -1 when
    // the status was lost.
    std::optional<int> status;
    ChildCounters* progress = nullptr;  // shared with the child until it is reaped
    std::uint64_t last_progress = 0;
    std::int64_t last_promised = 0;
};

std::mutex g_mutex;
std::map<pid_t, ChildState> g_children;  // every child this process started
int g_lifeline_write = -1;               // held here; its end of file tells children we died
int g_lifeline_read = -1;
int g_parent_lifeline = -1;              // in a child: the read end from our parent
ChildCounters* g_own_progress = nullptr;  // in a child: the counter our parent reads

// A new counter in a memory file the child inherits (the descriptor is closed by the caller).
ChildCounters* new_progress_word(int& fd) {
    fd = ::memfd_create("tavik-progress", MFD_CLOEXEC);
    if (fd < 0) throw Error(fmt::format("cannot create a progress counter: {}", std::strerror(errno)));
    void* p = MAP_FAILED;
    // A new memory file is empty, and touching a mapped page beyond its end would raise SIGBUS, so
    // it is sized first.
    if (::ftruncate(fd, sizeof(ChildCounters)) == 0) {
        p = ::mmap(nullptr, sizeof(ChildCounters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (p == MAP_FAILED) {
        const int e = errno;
        ::close(fd);
        fd = -1;
        throw Error(fmt::format("cannot map a progress counter: {}", std::strerror(e)));
    }
    return new (p) ChildCounters;
}

// An exit with 3 gives 3 and an end by SIGKILL (9) gives 137, as a shell reports it.
int decode_status(int ws) {
    if (WIFEXITED(ws)) return WEXITSTATUS(ws);
    if (WIFSIGNALED(ws)) return 128 + WTERMSIG(ws);
    return -1;
}

// Collects `pid` if it has ended; the caller holds g_mutex.
void reap_locked(pid_t pid, ChildState& st) {
    // A pid may be reused once collected, so it is not waited for a second time.
    if (st.status) return;
    int ws = 0;
    pid_t r = ::waitpid(pid, &ws, WNOHANG);
    if (r == pid) {
        st.status = decode_status(ws);
    } else if (r < 0 && errno == ECHILD) {
        st.status = -1;  // reaped elsewhere; the status is lost
    }
    if (st.status && st.progress) {
        // The child can write no more, so these are its final values; they must be copied before
        // the page is unmapped.
        st.last_progress = st.progress->progress.load(std::memory_order_relaxed);
        st.last_promised = st.progress->promised.load(std::memory_order_relaxed);
        ::munmap(st.progress, sizeof(ChildCounters));
        st.progress = nullptr;
    }
}

// The ids of this process's children, whoever started them (adopted orphans too).
std::vector<pid_t> child_pids() {
    std::vector<pid_t> out;
    const auto add_from = [&](const std::string& text) {
        std::size_t at = 0;
        while (at < text.size()) {
            const auto end = std::min(text.find(' ', at), text.size());
            if (end > at) out.push_back(static_cast<pid_t>(std::stol(text.substr(at, end - at))));
            at = end + 1;
        }
    };
    std::error_code ec;
    bool listed = false;
    // Each thread lists the children it is parent of (orphans go to one of our threads).
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "children");
        if (!in) continue;
        // Set even when the list is empty, so a process without children does not go on to scan
        // all of /proc.
        listed = true;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        add_from(text);
    }
    if (listed) return out;
    // Without those lists: every process whose parent we are.
    const pid_t self = ::getpid();
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The name in brackets may itself hold spaces or brackets, so the last one is searched
        // for. In "812 (a) b) S 77" the parent id 77 starts 4 characters after it, past the
        // bracket, a space, the state letter and a space.
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        long ppid = 0;
        if (std::sscanf(stat.c_str() + close + 4, "%ld", &ppid) == 1 && ppid == self) {
            out.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return out;
}

// Children that this process did not start itself (adopted orphans) and that no starter of
// ours waits for; the caller holds g_mutex.
std::vector<pid_t> strays_locked() {
    std::vector<pid_t> out;
    for (pid_t pid : child_pids()) {
        if (!g_children.count(pid) && !waited::contains(pid)) out.push_back(pid);
    }
    return out;
}

void ensure_lifeline() {
    // Made once and kept: each child gets the same read end. The write end stays close-on-exec,
    // since a child holding it would keep the pipe from ever reaching its end.
    if (g_lifeline_write >= 0) return;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw Error(fmt::format("cannot create the lifeline pipe: {}", std::strerror(errno)));
    g_lifeline_read = p[0];
    g_lifeline_write = p[1];
}

std::string read_all(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return out;
        } else if (errno != EINTR) {
            throw Error(fmt::format("cannot read the hand-off: {}", std::strerror(errno)));
        }
    }
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error(fmt::format("cannot write the hand-off: {}", std::strerror(errno)));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

int parse_fd(const char* s) {
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    // Accepts 0 to 1048576 with nothing after the digits; an empty string, "7x" and "-1" are
    // refused.
    if (end == s || *end != '\0' || v < 0 || v > 1 << 20) throw Error("bad descriptor in child invocation");
    return static_cast<int>(v);
}

}  // namespace

int Handoff::keep(int fd) {
    if (fd < 0) throw Error("cannot hand over a closed descriptor");
    if (std::find(fds_.begin(), fds_.end(), fd) == fds_.end()) fds_.push_back(fd);
    return fd;
}

bool ChildProcess::running() const { return !status().has_value(); }

namespace {

// A counter the child `pid` shares with us: live while it runs, its last value once reaped.
template <typename T>
T shared_counter(pid_t pid, std::atomic<T> ChildCounters::*live, T ChildState::*last) {
    std::lock_guard lock(g_mutex);
    auto it = g_children.find(pid);
    if (it == g_children.end()) return 0;
    reap_locked(pid, it->second);
    const ChildState& st = it->second;
    return st.progress ? (st.progress->*live).load(std::memory_order_relaxed) : st.*last;
}

}  // namespace

std::uint64_t ChildProcess::progress() const {
    return shared_counter(pid_, &ChildCounters::progress, &ChildState::last_progress);
}

std::int64_t ChildProcess::promised() const {
    return shared_counter(pid_, &ChildCounters::promised, &ChildState::last_promised);
}

std::optional<int> ChildProcess::status() const {
    std::lock_guard lock(g_mutex);
    auto it = g_children.find(pid_);
    // An unknown pid counts as ended, so signal() will not send anything to a process this one did
    // not start.
    if (it == g_children.end()) return -1;
    reap_locked(pid_, it->second);
    return it->second.status;
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Checked before the deadline, so a limit of zero still gives one look.
        if (auto s = status()) return s;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::signal(int sig) const {
    if (running()) ::kill(pid_, sig);
}

int ChildProcess::end(std::chrono::milliseconds grace) const {
    signal(SIGTERM);
    if (auto s = wait_for(grace)) return *s;
    signal(SIGKILL);
    for (;;) {
        if (auto s = wait_for(std::chrono::seconds(1))) return *s;
    }
}

ChildProcess spawn_child(const SpawnRequest& req) {
    ensure_lifeline();

    // The hand-off blob goes into an anonymous memory file: no size limit, no pipe to drain.
    int blob_fd = ::memfd_create("tavik-handoff", MFD_CLOEXEC);
    if (blob_fd < 0) throw Error(fmt::format("cannot create the hand-off: {}", std::strerror(errno)));
    try {
        // The child shares this file's offset, so it is rewound after the writing; otherwise
        // read_all() would meet the end at once.
        write_all(blob_fd, req.blob);
        ::lseek(blob_fd, 0, SEEK_SET);
    } catch (...) {
        ::close(blob_fd);
        throw;
    }
    // Reports a failed exec back to us (closed by a successful one).
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(blob_fd);
        throw Error(fmt::format("cannot start {}: {}", req.entry, std::strerror(errno)));
    }

    int progress_fd = -1;
    ChildCounters* progress = nullptr;
    try {
        progress = new_progress_word(progress_fd);
    } catch (...) {
        ::close(blob_fd);
        ::close(err_pipe[0]);
        ::close(err_pipe[1]);
        throw;
    }

    // Everything the child needs is built before the fork: between fork and exec only
    // async-signal-safe calls are allowed.
    const std::string blob_arg = std::to_string(blob_fd);
    const std::string life_arg = std::to_string(g_lifeline_read);
    const std::string progress_arg = std::to_string(progress_fd);
    // Six arguments in the order read_child_invocation() reads them. The strings they point to
    // have to live until the exec.
    std::vector<char*> argv = {const_cast<char*>(req.program.c_str()), const_cast<char*>(kChildCommand),
                               const_cast<char*>(req.entry.c_str()), const_cast<char*>(blob_arg.c_str()),
                               const_cast<char*>(life_arg.c_str()),   const_cast<char*>(progress_arg.c_str()),
                               nullptr};
    std::vector<int> keep = req.keep_fds;
    keep.push_back(blob_fd);
    keep.push_back(g_lifeline_read);
    keep.push_back(progress_fd);

    // Held from the fork until the child is in g_children. In between, strays_locked() would take
    // it for an adopted orphan and reap_children() could collect its status.
    std::unique_lock lock(g_mutex);
    pid_t pid = ::fork();
    if (pid == 0) {
        // Child. Nothing but what we hand over survives the exec.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        // Has to follow the blanket close-on-exec marking, which it lifts for the handed-over
        // descriptors alone. Descriptors 0 to 2 lie below that range and are left as they are.
        for (int fd : keep) ::fcntl(fd, F_SETFD, 0);
        ::fcntl(err_pipe[1], F_SETFD, FD_CLOEXEC);
        // A blocked signal and an ignored one both survive exec, so the child would otherwise
        // inherit the parent's mask and any SIG_IGN, and SIGTERM might not end it.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
        ::execve(argv[0], argv.data(), environ);
        // Reached only when the exec failed. _exit() skips the exit handlers and stdio buffers
        // copied from the parent.
        const int e = errno;
        [[maybe_unused]] auto n = ::write(err_pipe[1], &e, sizeof e);
        ::_exit(127);
    }
    // Saved before close() can change it. The parent must also close its copy of the write end, or
    // the read below would never see the end of the pipe.
    const int fork_errno = errno;
    ::close(err_pipe[1]);
    ::close(blob_fd);
    ::close(progress_fd);
    if (pid < 0) {
        ::close(err_pipe[0]);
        ::munmap(progress, sizeof(ChildCounters));
        throw Error(fmt::format("cannot start {}: {}", req.entry, std::strerror(fork_errno)));
    }
    g_children[pid] = ChildState{req.daemon, std::nullopt, progress, 0, 0};
    lock.unlock();

    int exec_errno = 0;
    ssize_t n;
    do {
        // Gets 0 bytes when a successful exec closed the write end, or the child's errno when it
        // failed.
        n = ::read(err_pipe[0], &exec_errno, sizeof exec_errno);
    } while (n < 0 && errno == EINTR);
    ::close(err_pipe[0]);
    if (n == static_cast<ssize_t>(sizeof exec_errno)) {
        ChildProcess(pid).wait_for(std::chrono::seconds(5));
        throw Error(fmt::format("cannot run {}: {}", req.program, std::strerror(exec_errno)));
    }
    return ChildProcess(pid);
}

void reap_children() {
    std::lock_guard lock(g_mutex);
    for (auto& [pid, st] : g_children) reap_locked(pid, st);
    // Orphans we adopted (a clip render whose camera process was ended): reaped as they end,
    // not left as zombies until we exit. A starter's own child is left to its starter.
    std::vector<pid_t> strays;
    const auto held = waited::hold();
    try {
        strays = strays_locked();
    } catch (const std::exception&) {
        return;  // no /proc: nothing is adopted through it either
    }
    // The hold and g_mutex both last through this loop, and WNOHANG leaves an orphan that still
    // runs for a later call.
    for (pid_t pid : strays) ::waitpid(pid, nullptr, WNOHANG);
}

std::vector<ChildProcess> running_children(bool daemons_only) {
    std::vector<ChildProcess> out;
    std::lock_guard lock(g_mutex);
    for (auto& [pid, st] : g_children) {
        reap_locked(pid, st);
        if (!st.status && (st.daemon || !daemons_only)) out.emplace_back(pid);
    }
    return out;
}

void wait_while_progressing(const std::vector<ChildProcess>& children, const Patience& patience) {
    using Clock = std::chrono::steady_clock;
    struct Watch {
        ChildProcess child;
        std::uint64_t seen;
        Clock::time_point moved;
        std::optional<Clock::time_point> given_up;
    };
    std::vector<Watch> watches;
    for (const auto& c : children) watches.push_back({c, c.progress(), Clock::now(), std::nullopt});
    while (!watches.empty()) {
        reap_children();
        const auto now = Clock::now();
        for (auto it = watches.begin(); it != watches.end();) {
            Watch& w = *it;
            if (!w.child.running()) {
                it = watches.erase(it);
                continue;
            }
            if (const auto p = w.child.progress(); p != w.seen) {
                w.seen = p;
                w.moved = now;
            }
            // With a stall of 10 s and a grace of 5 s, a child whose counter last moved at 3 s is
            // given up at 13 s and killed at 18 s. The deadline gives up even a child that
            // progresses, and progress after that no longer saves it.
            if (!w.given_up && (now - w.moved >= patience.stall || (patience.deadline && now >= *patience.deadline))) {
                w.given_up = now;
                if (patience.give_up) {
                    patience.give_up(w.child);
                } else {
                    w.child.signal(SIGTERM);
                }
            } else if (w.given_up && now - *w.given_up >= patience.grace) {
                w.child.signal(SIGKILL);
            }
            ++it;
        }
        if (watches.empty()) break;
        if (patience.each_turn) patience.each_turn();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::chrono::milliseconds RestartPause::died(std::chrono::steady_clock::time_point now) {
    const bool soon = started_ && now - *started_ < longest_;
    // With first_ at 1 s and longest_ at 60 s, quick deaths give 1, 2, 4, 8, 16, 32 and then 60 s.
    // A run of 60 s or more, or no recorded start, goes back to 1 s.
    last_ = soon && last_.count() > 0 ? std::min(last_ * 2, longest_) : first_;
    return last_;
}

void end_daemon_children(std::chrono::milliseconds grace) {
    std::vector<pid_t> daemons;
    {
        // The lock ends before the waiting below, because wait_for() takes it again.
        std::lock_guard lock(g_mutex);
        for (auto& [pid, st] : g_children) {
            reap_locked(pid, st);
            if (st.daemon && !st.status) daemons.push_back(pid);
        }
    }
    for (pid_t pid : daemons) ::kill(pid, SIGTERM);
    // One deadline for all: they wind down side by side.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (pid_t pid : daemons) {
        ChildProcess c(pid);
        // With 5 s in all and 3 s spent on the first daemon, 2 s remain for the rest. Past the
        // deadline this is negative and is raised to zero, which still gives one look.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!c.wait_for(std::max(left, std::chrono::milliseconds(0)))) c.end(std::chrono::seconds(1));
    }
}

// Makes descendants whose parent dies children of this process rather than of init or another
// ancestor, so the functions here can find and collect them.
void adopt_orphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

void end_adopted_children(std::chrono::milliseconds grace) {
    std::vector<pid_t> pids;
    {
        std::lock_guard lock(g_mutex);
        const auto held = waited::hold();
        try {
            pids = strays_locked();
        } catch (const std::exception&) {
            return;  // no /proc: nothing can have been adopted through it either
        }
    }
    for (pid_t pid : pids) ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (pid_t pid : pids) {
        // These are not in g_children, so they are waited for directly. 0 means still running; the
        // pid, or -1 when reap_children() was quicker, ends the loop.
        while (::waitpid(pid, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

std::optional<ChildInvocation> read_child_invocation(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], kChildCommand) != 0) return std::nullopt;
    if (argc != 6) throw Error("malformed child invocation");
    ChildInvocation inv;
    inv.entry = argv[2];
    const int blob_fd = parse_fd(argv[3]);
    g_parent_lifeline = parse_fd(argv[4]);
    // Our own children must not inherit what was handed to us.
    ::fcntl(g_parent_lifeline, F_SETFD, FD_CLOEXEC);
    const int progress_fd = parse_fd(argv[5]);
    // Maps the counters the parent created, so both programs must agree on the layout of
    // ChildCounters. The mapping outlives the descriptor and is kept until the process ends.
    void* progress = ::mmap(nullptr, sizeof(ChildCounters), PROT_READ | PROT_WRITE, MAP_SHARED, progress_fd, 0);
    ::close(progress_fd);
    if (progress == MAP_FAILED) throw Error("cannot map the progress counter");
    g_own_progress = static_cast<ChildCounters*>(progress);
    inv.blob = read_all(blob_fd);
    ::close(blob_fd);
    return inv;
}

int lifeline_fd() { return g_parent_lifeline; }

bool lifeline_lost() {
    if (g_parent_lifeline < 0) return false;
    pollfd p{g_parent_lifeline, POLLIN, 0};
    // The zero timeout makes this a look without waiting. Nothing is written to the pipe, so an
    // event means its write end has closed.
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLIN | POLLERR)) != 0;
}

void report_progress() {
    // Does nothing in a process without a parent's counter, so TaskSender can call it anywhere.
    // Relaxed order is enough because no other data is passed by the count.
    if (g_own_progress) g_own_progress->progress.fetch_add(1, std::memory_order_relaxed);
}

void report_promised(std::int64_t change) {
    if (g_own_progress) g_own_progress->promised.fetch_add(change, std::memory_order_relaxed);
}

}  // namespace tavik
