/*
 * Starts a child with posix_spawn, gathers what it writes through one pipe, and either reaps it
 * before a deadline or kills its process group. run resolves the program, prepares descriptors,
 * signals and environment, then alternates between polling the pipe and non-blocking waitpid calls
 * until the child is reaped or time is up. The environment is built up from a short list of names
 * instead of being copied and pruned, so a variable added to this process later stays out unless
 * it is listed. The arrays from c_array point into their source strings, which must outlive the
 * spawn.
 */
#include "common/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/unique_fd.hpp"
#include "common/waited.hpp"

extern char** environ;

namespace tavik::subprocess {
namespace {

// Ties both spawn objects to a scope, so a throw in run after they are set up still destroys them.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

void decode(int status, Result& r) {
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
}

bool locale_or_zone(std::string_view name) {
    return name == "LANG" || name == "LANGUAGE" || name == "TZ" || name.starts_with("LC_");
}

}  // namespace

std::vector<std::string> outside_environment(std::string_view path, const std::vector<std::string_view>& keep) {
    std::vector<std::string> env;
    env.push_back("PATH=" + std::string(path));
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        // Without '=' the name spans the whole entry; such an entry is no assignment and is
        // dropped.
        if (name.size() == entry.size()) continue;
        if (locale_or_zone(name) || std::find(keep.begin(), keep.end(), name) != keep.end()) env.emplace_back(entry);
    }
    return env;
}

std::optional<std::string> find_program(std::string_view name, std::string_view path) {
    if (name.empty()) return std::nullopt;
    // A path is returned unchecked; if nothing is there, the spawn reports it.
    if (name.find('/') != std::string_view::npos) return std::string(name);
    while (!path.empty()) {
        const auto colon = path.find(':');
        const std::string_view dir = path.substr(0, colon);
        // An empty folder, as in "/bin::/usr/bin", traditionally means the current directory;
        // skipping it keeps that directory out of the search.
        if (!dir.empty()) {
            const std::string candidate = std::string(dir) + "/" + std::string(name);
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    }
    return std::nullopt;
}

std::vector<char*> c_array(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
    out.push_back(nullptr);
    return out;
}

std::string Result::status_text() const {
    // Tested first, because a child killed at the limit carries signal 9 as well.
    if (timed_out) return "killed at its time limit";
    if (exit_code) return fmt::format("exit status {}", *exit_code);
    return fmt::format("killed by signal {}", signal);
}

Result run(const std::vector<std::string>& argv, const Options& options) {
    if (argv.empty()) throw ValueError("no program to run");
    const auto program = find_program(argv[0]);
    if (!program) throw Error(fmt::format("cannot start {}: {}", argv[0], std::strerror(ENOENT)));
    int p[2];
    // Close-on-exec keeps the pipe out of other children, where a stray write end would hold off
    // the end of output. The dup2 copies made below do not carry the flag.
    if (::pipe2(p, O_CLOEXEC) != 0) throw Error(fmt::format("cannot create a pipe: {}", std::strerror(errno)));
    UniqueFd read_end(p[0]);
    UniqueFd write_end(p[1]);

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 1);
    if (options.capture_stderr) {
        posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 2);
    } else {
        posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // Group 0 means a new group numbered like the child's pid, which lets the kill(-pid) below
    // reach its descendants in that group too.
    posix_spawnattr_setpgroup(&setup.attr, 0);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // Ignored signals and the blocked mask survive an exec, so both are reset for the child.
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setsigmask(&setup.attr, &none);

    const auto args = c_array(argv);
    // A named variable, not a temporary: env holds pointers into these strings until the spawn.
    const auto env_texts = outside_environment();
    const auto env = c_array(env_texts);
    pid_t pid = -1;
    waited::Claim claim;  // reaped here, by nobody else
    int rc = 0;
    {
        // One hold covers both the spawn and the claim, so it is not released while the child runs
        // unclaimed.
        const auto held = waited::hold();
        rc = ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr, args.data(), env.data());
        if (rc == 0) claim.set(pid);
    }
    // posix_spawn returns its error number, so rc is read here and not errno.
    if (rc != 0) throw Error(fmt::format("cannot start {}: {}", argv[0], std::strerror(rc)));
    // As long as this process kept its own write end open, read could never report the end of
    // output.
    write_end.reset();

    Result result;
    const auto deadline = std::chrono::steady_clock::now() + options.limit;
    char buf[16384];
    bool open = true;
    int status = 0;
    bool reaped = false;
    while (!reaped) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            break;
        }
        if (open) {
            pollfd pf{read_end.get(), POLLIN, 0};
            // Waits a second at most, so a child that has ended while a descendant keeps the pipe
            // open is noticed at the next timeout.
            const int n = ::poll(&pf, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
            if (n < 0 && errno != EINTR) throw Error(fmt::format("cannot watch {}: {}", argv[0], std::strerror(errno)));
            if (n > 0) {
                const ssize_t got = ::read(read_end.get(), buf, sizeof buf);
                if (got > 0) {
                    result.output.append(buf, static_cast<std::size_t>(got));
                    // Trimming only past twice the limit makes the costly front erase rare: with
                    // the default, output grows beyond 2 MiB before it is cut to 1 MiB.
                    if (result.output.size() > 2 * options.keep_bytes) {
                        result.output.erase(0, result.output.size() - options.keep_bytes);
                    }
                    if (options.on_output) options.on_output();
                    continue;
                }
                if (got == 0 || (errno != EINTR && errno != EAGAIN)) open = false;
            } else if (n == 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
                reaped = true;  // ended, though something it started still holds the pipe
                break;
            }
            if (open) continue;
        }
        // Output closed: the program is ending (or closed it early); wait for it, still bounded.
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            reaped = true;
        } else if (r < 0 && errno != EINTR) {
            throw Error(fmt::format("cannot wait for {}: {}", argv[0], std::strerror(errno)));
        } else if (r == 0) {
            ::usleep(2000);
        }
    }
    // Reached unreaped only when time ran out. The blocking wait after SIGKILL collects the child,
    // so no zombie stays.
    if (!reaped) {
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    decode(status, result);
    // The loop lets up to twice keep_bytes stand, so the promised size is set here.
    if (result.output.size() > options.keep_bytes) {
        result.output.erase(0, result.output.size() - options.keep_bytes);
    }
    return result;
}

}  // namespace tavik::subprocess
