#pragma once
// Runs the test build of the agent (`listener_agent listen [-x]`) against the test backend and
// the push test server, in a private working folder, in a process group of its own (so a test
// can send the terminal's Ctrl-C to the whole tree), and reads what it printed.
#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/listener/support.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/push_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_backend.hpp"

namespace tavik::testing {

// The built test agent (a stand-in detection process), and the real program.
inline std::string agent_program() { return bin_dir() + "/tests/listener/listener_agent"; }
inline std::string real_program() { return bin_dir() + "/cli/tavik"; }

// A process's parent id and title, from /proc.
struct ProcInfo {
    pid_t pid;
    std::string title;
};
std::vector<ProcInfo> children_of(pid_t parent);
bool process_exists(pid_t pid);  // false once it has ended and been reaped

class AgentRun {
public:
    // Starts the agent in `workdir` with the settings of `backend` and `push`, plus `extra_env`.
    AgentRun(const std::filesystem::path& workdir, const TestBackend& backend, const TestPushServer& push,
             std::vector<std::string> args, std::map<std::string, std::string> extra_env = {},
             const std::string& program = agent_program());
    ~AgentRun();  // kills the group if it still runs
    AgentRun(const AgentRun&) = delete;
    AgentRun& operator=(const AgentRun&) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;
    // Waits until standard output holds `needle` `count` times.
    bool wait_out(const std::string& needle, int count = 1, std::chrono::milliseconds limit = kPatience) const;
    bool wait_err(const std::string& needle, std::chrono::milliseconds limit = kPatience) const;
    // Waits for the agent to end; its exit status, or -1 after the time limit.
    int wait_exit(std::chrono::milliseconds limit = kPatience);
    void signal(int sig) const { ::kill(pid_, sig); }
    void signal_group(int sig) const { ::kill(-pid_, sig); }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = 0;
    std::string out_path_;
    std::string err_path_;
};

// Occurrences of `needle` in `text`.
int count_of(const std::string& text, const std::string& needle);

// What the console of an agent that a refused new sign-in stopped lacks, one line each: the
// backend's message, the stop's lines as a refusal (not a Ctrl-C) and its end ("" when all are there).
std::string missing_from_refused_sign_in_stop(const std::string& out);

}  // namespace tavik::testing
