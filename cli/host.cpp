/*
 * Runs host programs as child processes and finds the paths that depend on the machine and the
 * user. Both ways of running a program start it through spawn and collect it through wait_for: run
 * leaves the child on this process's own streams, while capture connects three channels and serves
 * them in one poll loop before it waits. A program that cannot be started raises CommandError,
 * whereas one that ran and failed is reported through its status. The path functions are
 * independent of this and start nothing.
 */
#include "cli/host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "common/subprocess.hpp"

namespace tavik::setup {

namespace {

// Owns two descriptors: fd[0] is read from and fd[1] written to, also in the socket form.
// Close-on-exec keeps the originals out of the child, which gets only the copies made by dup2;
// otherwise it would hold the writing end of its own input and never see that input end.
struct Pipe {
    int fd[2] = {-1, -1};
    explicit Pipe(bool socket = false) {
        const int rc = socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd)
                              : ::pipe2(fd, O_CLOEXEC);
        if (rc != 0) throw Error(std::string("pipe: ") + std::strerror(errno));
    }
    ~Pipe() {
        close_end(0);
        close_end(1);
    }
    void close_end(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        // The -1 makes a second close harmless, where the old number might by then belong to
        // another file. The loop in capture also reads it as "this stream is finished".
        fd[i] = -1;
    }
};

// Follows the shell's convention: an exit with 3 gives 3, and a death by SIGKILL (9) gives 128 + 9
// = 137.
int exit_status(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return 1;
}

int wait_for(pid_t pid) {
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) throw Error(std::string("waitpid: ") + std::strerror(errno));
    }
    return exit_status(wstatus);
}

// Starts argv[0] from the system path with the given descriptor plan and the outside
// environment (no setting of ours reaches a host program); the child gets the default action
// for every signal (this process ignores SIGPIPE, which would otherwise be inherited).
pid_t spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions) {
    if (argv.empty()) throw CommandError("no program to run");
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // Without these flags posix_spawn ignores the two signal sets below. The empty mask matters
    // because a child otherwise inherits the signals blocked in the calling thread.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    const auto program = subprocess::find_program(argv[0]);
    if (!program) {
        posix_spawnattr_destroy(&attr);
        throw CommandError("cannot run " + argv[0] + ": " + std::strerror(ENOENT));
    }
    const auto args = subprocess::c_array(argv);
    const auto env_texts = subprocess::outside_environment();
    const auto env = subprocess::c_array(env_texts);
    pid_t pid = -1;
    // The resolved path is what gets executed, while the child still sees argv[0] as the caller
    // wrote it. The error comes back as the return value, not in errno.
    const int rc = ::posix_spawn(&pid, program->c_str(), actions, &attr, args.data(), env.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw CommandError("cannot run " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

}  // namespace

Platform Host::platform() const {
#if defined(_WIN32)
    return Platform::Windows;
#elif defined(__APPLE__)
    return Platform::Darwin;
#else
    // Chosen when compiling; every target that is neither Windows nor Apple counts as Linux.
    return Platform::Linux;
#endif
}

int Host::run(const std::vector<std::string>& argv) {
    // With no file actions the child inherits standard input, output and error, so it can talk to
    // the user directly.
    const pid_t pid = spawn(argv, nullptr);
    return wait_for(pid);
}

Captured Host::capture(const std::vector<std::string>& argv, std::string_view input) {
    // Input goes through a socket so a command that stops reading ends our writes with EPIPE
    // (MSG_NOSIGNAL) instead of a SIGPIPE.
    Pipe in(true), out, err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
    pid_t pid = -1;
    try {
        pid = spawn(argv, &actions);
    } catch (...) {
        posix_spawn_file_actions_destroy(&actions);
        throw;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends must be closed here too. While this process held a writing end, reading the
    // output would never reach its end, and while it held the input's reading end, a child that
    // stopped reading would not show as EPIPE.
    in.close_end(0);
    out.close_end(1);
    err.close_end(1);
    if (input.empty()) in.close_end(1);

    Captured result;
    std::size_t written = 0;
    char buf[4096];
    // All three streams are served together because sending the whole input first could deadlock:
    // the child blocks on a full output pipe while we block on its input. Output ends only when
    // every holder of the writing end has closed it, including a background process the child left
    // behind.
    while (out.fd[0] >= 0 || err.fd[0] >= 0 || in.fd[1] >= 0) {
        pollfd fds[3];
        nfds_t n = 0;
        if (in.fd[1] >= 0) fds[n++] = {in.fd[1], POLLOUT, 0};
        if (out.fd[0] >= 0) fds[n++] = {out.fd[0], POLLIN, 0};
        if (err.fd[0] >= 0) fds[n++] = {err.fd[0], POLLIN, 0};
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in.fd[1]) {
                // POLLOUT promises some room, not enough for all the rest, so MSG_DONTWAIT takes
                // what fits. If 65536 of 100000 bytes go out, the next round sends the remaining
                // 34464 from that offset.
                const ssize_t w = ::send(in.fd[1], input.data() + written, input.size() - written,
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                // A reader that stopped reading (EPIPE) simply gets no more input.
                if (w < 0) {
                    in.close_end(1);
                    continue;
                }
                written += static_cast<std::size_t>(w);
                // Closing is what tells the child its input is complete; a program that reads to
                // the end would otherwise wait forever.
                if (written == input.size()) in.close_end(1);
            } else {
                const bool is_out = fds[i].fd == out.fd[0];
                const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
                if (got < 0 && errno == EINTR) continue;
                // Zero is the end of the stream; a read error is treated the same way and keeps
                // what was already collected.
                if (got <= 0) {
                    (is_out ? out : err).close_end(0);
                    continue;
                }
                (is_out ? result.out : result.err).append(buf, static_cast<std::size_t>(got));
            }
        }
    }
    result.status = wait_for(pid);
    return result;
}

std::filesystem::path Host::service_dir() const {
    // Found from the running program, never from the working directory.
    return std::filesystem::canonical("/proc/self/exe").parent_path() / "service";
}

// Goes by the effective user's passwd entry and not by HOME, so a process running as root gets
// root's folder. An entry with an empty folder counts as none.
std::filesystem::path Host::home() const {
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir)
        return pw->pw_dir;
    throw Error("cannot find the home folder of user " + std::to_string(::geteuid()));
}

std::filesystem::path Host::local(const std::filesystem::path& host_path) const {
    if (root_.empty()) return host_path;
    // Appending an absolute path with "/" would discard root_, so the leading slash is taken off
    // first: "/etc/x" under "/mnt" gives "/mnt/etc/x".
    return root_ / host_path.relative_path();
}

}  // namespace tavik::setup
