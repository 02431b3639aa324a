#pragma once
// Small helpers of the runtime tests: private temporary folders, the programs children are
// started from, waiting for a condition, and reading a process's facts from /proc.
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace tavik::testing {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tavik-rt-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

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
inline bool wait_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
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
