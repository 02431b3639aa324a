/*
 * Starts the built program in a forked child, answers its terminal prompts, gathers its output and
 * turns its wait status into a result. The strings, pointer arrays and descriptors are prepared
 * before the fork, because the child then makes only system calls until it becomes the program.
 * The parent loops over polling, answering, the callback and waiting until the streams have ended
 * and the child is reaped, or the time limit passes. Set-up failures in the child come back as
 * reserved exit statuses, which the parent turns into exceptions.
 */
#include "tests/cli/tavik_run.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tavik::testing {

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
// Exit statuses of the run's own set-up, before the program starts.
constexpr int kNoNamespace = 121;
constexpr int kNoTerminal = 122;
// Also the status for a working folder that cannot be entered.
constexpr int kNoUser = 123;

// The result borrows the strings' own buffers, so the words must outlive it and stay unchanged
// until execve. The closing null marks the end of the array, as execve requires.
std::vector<char*> pointers(std::vector<std::string>& words) {
    std::vector<char*> out;
    for (auto& w : words) out.push_back(w.data());
    out.push_back(nullptr);
    return out;
}

// Runs in the forked child: only system calls from here on.
[[noreturn]] void child(const TavikRun& run, char* const* argv, char* const* envp, const char* overlay,
                        const char* slave, int out, int err) {
    if (run.own_group && slave == nullptr) ::setpgid(0, 0);  // on a terminal setsid() makes one
    if (run.etc != nullptr) {
        // Mounts are made private first, so that the overlay does not spread back to the host's
        // mount namespace. This comes before the change of user because mounting needs privileges
        // that "nobody" lacks.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("overlay", "/etc", "overlay", 0, overlay) != 0)
            ::_exit(kNoNamespace);
    }
    if (slave != nullptr) {
        ::setsid();
        // The new session has no controlling terminal yet, which TIOCSCTTY needs in order to
        // attach this one.
        const int fd = ::open(slave, O_RDWR);
        if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) ::_exit(kNoTerminal);
        ::dup2(fd, 0);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        // If the terminal was opened as 0, 1 or 2, closing it would take away a standard stream.
        if (fd > 2) ::close(fd);
    } else {
        // Input from the null device ends at once, so a program that reads it cannot hang. The
        // copies made by dup2 lose close-on-exec and survive execve, while the original pipe ends
        // close.
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
    }
    // Entered after the overlay is mounted, so a path under /etc resolves in the private view, and
    // before the user changes, so access is checked with the starting user's rights.
    if (!run.cwd.empty() && ::chdir(run.cwd.c_str()) != 0) ::_exit(kNoUser);
    // Groups go first, then the group id, then the user id: once setuid has given up root, the
    // other two calls would be refused.
    if (run.as_nobody && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
        ::_exit(kNoUser);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
}

// Makes a single read of at most 4096 bytes, leaving any rest for the next poll round. An
// interrupted or empty-handed read keeps the stream open.
void append_from(int fd, std::string& into, bool& open) {
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
        into.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        open = false;  // end of output (a terminal whose last user is gone reads EIO)
    }
}

}  // namespace

// Both folders sit in one temporary folder because an overlay needs its upper and work directories
// on the same filesystem.
FakeEtc::FakeEtc() : upper_(dir_.path() / "upper"), work_(dir_.path() / "work") {
    fs::create_directories(upper_);
    fs::create_directories(work_);
    for (const auto& entry : fs::directory_iterator("/etc")) {
        const std::string name = entry.path().filename().string();
        // A character device 0/0 in the upper layer hides the host's entry of that name.
        if (name.rfind("tavik-ai", 0) == 0 && ::mknod((upper_ / name).c_str(), S_IFCHR, makedev(0, 0)) != 0)
            throw std::runtime_error("cannot hide /etc/" + name + ": " + std::strerror(errno));
    }
}

std::string tavik_program() {
    const char* bin = std::getenv("TAVIK_BIN_DIR");
    // An empty value counts as unset; otherwise the path would become /cli/tavik at the root.
    if (bin == nullptr || *bin == '\0') throw std::runtime_error("TAVIK_BIN_DIR is not set");
    return std::string(bin) + "/cli/tavik";
}

std::map<std::string, std::string> valid_settings(const std::string& api_endpoint) {
    return {{"API_ENDPOINT", api_endpoint}, {"API_USERNAME", "agent@example.com"},
            {"API_PASSWORD", "agent-password"}, {"PUSHER_KEY", "key"},
            {"PUSHER_SECRET", "push-secret"},  {"PUSHER_HOST", "127.0.0.1"},
            {"PUSHER_APP_ID", "1"}};
}

TavikResult run_tavik(const TavikRun& run, const std::function<void(pid_t, const std::string&)>& while_running) {
    std::vector<std::string> argv{tavik_program()};
    argv.insert(argv.end(), run.args.begin(), run.args.end());
    // A temporary folder of the run's own: the recorder's start-up sweep goes over TMPDIR.
    const TempDir tmp("tavik-cli-tmp");
    std::vector<std::string> envs{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "TMPDIR=" + tmp.path().string()};
    for (const auto& [k, v] : run.env) envs.push_back(k + "=" + v);
    auto argp = pointers(argv);
    auto envp = pointers(envs);
    std::string overlay;
    if (run.etc != nullptr)
        overlay = "lowerdir=/etc,upperdir=" + run.etc->upper().string() + ",workdir=" + run.etc->work().string();

    int master = -1;
    std::string slave;
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (run.terminal) {
        // O_NOCTTY keeps the terminal from becoming the test's own, and O_CLOEXEC keeps the master
        // end out of the program.
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            throw std::runtime_error("no pseudo-terminal");
        slave = ::ptsname(master);
    } else if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0)
        child(run, argp.data(), envp.data(), overlay.c_str(), run.terminal ? slave.c_str() : nullptr, out[1], err[1]);
    // The parent must give up its write ends, or reading the pipes would never report the end of
    // output.
    if (!run.terminal) {
        ::close(out[1]);
        ::close(err[1]);
    }

    TavikResult result;
    std::string raw_out;
    bool out_open = true;
    bool err_open = !run.terminal;
    const int out_fd = run.terminal ? master : out[0];
    std::size_t next_answer = 0;
    std::size_t search_from = 0;
    bool reaped = false;
    int wstatus = 0;
    const auto deadline = std::chrono::steady_clock::now() + run.limit;
    while (out_open || err_open || !reaped) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &wstatus, 0);
            // Neither an exit status nor 128 + n can be -1, so callers can tell a timeout apart.
            result.status = -1;
            result.out = raw_out;
            return result;
        }
        pollfd fds[2];
        nfds_t n = 0;
        if (out_open) fds[n++] = {out_fd, POLLIN, 0};
        if (err_open) fds[n++] = {err[0], POLLIN, 0};
        // The wait of at most 100 ms also sets the pace of the callback when the program is
        // silent.
        const int ready = n > 0 ? ::poll(fds, n, 100) : 0;
        for (nfds_t i = 0; ready > 0 && i < n; ++i) {
            // A hang-up counts as an event too, so the read that finds the end of output still
            // happens.
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == out_fd) {
                append_from(out_fd, raw_out, out_open);
            } else {
                append_from(err[0], result.err, err_open);
            }
        }
        if (next_answer < run.answers.size()) {
            const auto& [prompt, answer] = run.answers[next_answer];
            const auto at = raw_out.find(prompt, search_from);
            if (at != std::string::npos) {
                const std::string typed = answer + "\n";
                [[maybe_unused]] auto w = ::write(out_fd, typed.data(), typed.size());
                // The next search starts behind this prompt, so the same text needs a fresh
                // appearance to match again. A six-character prompt found at 10 moves the start to
                // 16.
                search_from = at + prompt.size();
                ++next_answer;
            }
        }
        if (!reaped && while_running) while_running(pid, raw_out);
        // A child can be waited for only once, and its pid may be reused afterwards, so reaped
        // stops further waits and callbacks.
        if (!reaped && ::waitpid(pid, &wstatus, n > 0 ? WNOHANG : 0) == pid) reaped = true;
        // A terminal stays readable only while the program (or a child of it) holds it open.
        if (reaped && run.terminal && ready == 0) out_open = false;
    }
    if (run.terminal) ::close(master);
    else {
        ::close(out[0]);
        ::close(err[0]);
    }
    // A program killed by SIGTERM, signal 15, gives 143.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.answered_all = next_answer == run.answers.size();
    for (const char c : raw_out) {
        if (c != '\r') result.out += c;
    }
    // Statuses 121 to 123 are reserved for set-up, so they are never returned as the program's own
    // result.
    if (result.status == kNoNamespace) throw std::runtime_error("cannot make a private /etc (overlay mount)");
    if (result.status == kNoTerminal || result.status == kNoUser)
        throw std::runtime_error("cannot set up the run (terminal, folder or user)");
    return result;
}

}  // namespace tavik::testing
