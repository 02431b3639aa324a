/*
 * Starts a program with its standard output on a pipe and lets a test follow it while it runs. A
 * reader thread appends what arrives to a string guarded by a mutex and wakes those waiting for a
 * certain text. The thread ends when the pipe closes, so both the wait and the destructor deal
 * with the process first and join the thread afterwards. Once an exit status has been collected it
 * is kept, and later waits return it at once.
 */
#pragma once
// A child program run by a test: its standard output collected as it arrives, signals, and a
// bounded wait for its exit status.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tavik::testing {

class Child {
public:
    // Runs `argv` with the test's environment plus `env` (which overrides).
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
        int out[2];
        // Close-on-exec keeps both pipe ends out of the child. Its descriptor 1 is a duplicate
        // made by the spawn action, which does not inherit that flag.
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e) {
            const std::string kv = *e;
            // Names that `env` sets are skipped here, so the child does not see the same variable
            // twice.
            if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
        }
        for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
        // These arrays point into the strings of `argv` and `envs`, so neither may change until
        // the spawn call has returned.
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        const int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start " + argv[0]);
        }
        reader_ = std::thread([this, fd = out[0]] {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
                if (n <= 0) continue;
                std::lock_guard lock(mu_);
                out_.append(buf, static_cast<std::size_t>(n));
                cv_.notify_all();
            }
            ::close(fd);
        });
    }
    ~Child() {
        // A child whose status was not collected is killed and reaped first; otherwise the join
        // below could wait for as long as the child keeps its output open.
        if (!status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    std::string output() const {
        std::lock_guard lock(mu_);
        return out_;
    }
    // Waits until the output holds `text`; false on time-out.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return out_.find(text) != std::string::npos; });
    }
    void signal(int sig) { ::kill(pid_, sig); }

    // The exit status (or 128 + signal), nullopt when it is still running after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                // A child ended by SIGTERM, signal 15, gives 143, as a shell would report it.
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Joining here means that output() is complete once a status has been returned.
        if (reader_.joinable()) reader_.join();
        return status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::thread reader_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::string out_;
};

}  // namespace tavik::testing
