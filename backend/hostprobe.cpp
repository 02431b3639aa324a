#include "backend/hostprobe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include "common/errors.hpp"
#include "common/subprocess.hpp"
#include "common/unique_fd.hpp"
#include "common/waited.hpp"

namespace tavik {

namespace {

// The agent runs as root: a probe command is looked up in the system's own folders (and where
// WSL keeps Windows' PowerShell), never through a PATH it inherited, and runs with that PATH.
const std::string kProbePath =
    std::string(subprocess::kSystemPath) + ":/mnt/c/Windows/System32/WindowsPowerShell/v1.0";

// What starting a Windows program from WSL needs of the environment, besides the outside one.
const std::vector<std::string_view> kWslVariables = {"WSL_INTEROP", "WSL_DISTRO_NAME", "WSLENV"};

}  // namespace

std::optional<std::string> SystemProbe::read_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return content;
}

std::optional<std::string> SystemProbe::run(const std::vector<std::string>& argv,
                                            std::chrono::milliseconds limit) {
    if (argv.empty()) return std::nullopt;
    const auto program = subprocess::find_program(argv[0], kProbePath);
    if (!program) return std::nullopt;  // like the shell's 127
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) throw Error(std::string("pipe: ") + std::strerror(errno));
    UniqueFd read_end(pipefd[0]);
    UniqueFd write_end(pipefd[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so a command past its limit is killed with its children.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                        POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);

    const auto args = subprocess::c_array(argv);
    const auto env_texts = subprocess::outside_environment(kProbePath, kWslVariables);
    const auto env = subprocess::c_array(env_texts);
    pid_t pid = -1;
    waited::Claim claim;  // reaped here, by nobody else
    int rc = 0;
    {
        const auto held = waited::hold();
        rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, args.data(), env.data());
        if (rc == 0) claim.set(pid);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc == ENOENT || rc == EACCES || rc == ENOEXEC) return std::nullopt;  // like the shell's 127
    if (rc != 0) throw Error(std::string("cannot start ") + argv[0] + ": " + std::strerror(rc));
    write_end.reset();

    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timed_out = false;
    char buf[4096];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{read_end.get(), POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) continue;  // the deadline test above ends the loop
        const ssize_t got = ::read(read_end.get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    // The output may end before the command does: its exit is bounded by the same limit.
    int status = 0;
    while (!timed_out) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) {
            timed_out = true;
            break;
        }
        ::usleep(2000);
    }
    if (timed_out) {
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

std::string SystemProbe::kernel_release() {
    struct utsname u {};
    if (::uname(&u) != 0) return {};
    return u.release;
}

}  // namespace tavik
