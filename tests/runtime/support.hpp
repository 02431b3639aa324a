#pragma once
// Small helpers of the runtime tests: the programs children are started from, waiting for a
// condition, and reading a process's facts from /proc.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/patience.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavik::testing {

// A file's path inside a test's private folder.
inline std::string path_in(const TempDir& dir, const std::string& name) { return (dir.path() / name).string(); }

inline std::string bin_dir() {
    const char* d = std::getenv("TAVIK_BIN_DIR");
    return d ? d : ".";
}
// The built agent program.
inline std::string tavik_program() { return bin_dir() + "/cli/tavik"; }
// The tests' stand-in child program.
inline std::string probe_program() { return bin_dir() + "/tests/runtime/runtime_probe"; }

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Polls `pred` until it holds or `limit` passes; returns its last value.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// /proc/<pid>/cmdline with its NUL separators (and padding) cut at the first NUL.
inline std::string proc_cmdline(pid_t pid) {
    std::string s = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    return s.substr(0, s.find('\0'));
}

inline std::string proc_comm(pid_t pid) {
    std::string s = read_file("/proc/" + std::to_string(pid) + "/comm");
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// Points a descriptor (standard output or error) at a file while it lives; children started
// meanwhile write there too.
class RedirectFd {
public:
    RedirectFd(int fd, const std::string& path) : fd_(fd), saved_(::dup(fd)) {
        std::fflush(nullptr);
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ::dup2(file, fd_);
        ::close(file);
    }
    ~RedirectFd() {
        std::fflush(nullptr);
        ::dup2(saved_, fd_);
        ::close(saved_);
    }
    RedirectFd(const RedirectFd&) = delete;
    RedirectFd& operator=(const RedirectFd&) = delete;

private:
    int fd_;
    int saved_;
};

// User plus system CPU time of a process, in clock ticks.
inline long proc_cpu_ticks(pid_t pid) {
    std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
    // Fields after the command name in parentheses; utime and stime are fields 14 and 15.
    std::istringstream in(s.substr(s.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> f; ++i) {
        if (i == 14) utime = std::stol(f);
        if (i == 15) stime = std::stol(f);
    }
    return utime + stime;
}

}  // namespace tavik::testing
