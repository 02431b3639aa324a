#pragma once
// Runs the built `tavik` program for a test: as root or as the user "nobody", with its output on
// pipes or on a pseudo-terminal (which answers prompts), and with a private view of /etc so the
// settings files and the machine key it writes never reach this host's /etc.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace tavik::testing {

// A private /etc for runs of the program: /etc as it is, with every write going to a folder of
// the test (an overlay in a mount namespace of the run's own). The host's own tavik-ai settings
// and key, if it has any, are hidden. Runs that share one FakeEtc see each other's writes.
class FakeEtc {
public:
    FakeEtc();
    // Where a file written to /etc/<relative> by the program ends up (and where a test puts one
    // for the program to find).
    std::filesystem::path written(const std::string& relative) const { return upper_ / relative; }
    const std::filesystem::path& upper() const { return upper_; }
    const std::filesystem::path& work() const { return work_; }

private:
    TempDir dir_{"tavik-cli-etc"};
    std::filesystem::path upper_;
    std::filesystem::path work_;
};

struct TavikRun {
    std::vector<std::string> args;              // after the program name
    std::map<std::string, std::string> env;     // the whole environment besides PATH and TMPDIR (the run's own)
    bool as_nobody = false;                     // run as the unprivileged user "nobody"
    bool terminal = false;                      // standard streams on a pseudo-terminal
    // On a terminal: once the output (after the previous answer) shows the first text, the
    // second is typed followed by Enter.
    std::vector<std::pair<std::string, std::string>> answers;
    const FakeEtc* etc = nullptr;               // a private /etc (required for runs that may write)
    std::filesystem::path cwd;                  // working folder; empty: the test's own
    bool own_group = false;                     // in a process group of its own, as a shell's job
    std::chrono::seconds limit{120};            // generous: a shared machine can be slow
};

struct TavikResult {
    int status = -1;   // exit status; 128 + n for a signal
    std::string out;   // standard output (everything, on a terminal, with "\r\n" made "\n")
    std::string err;   // standard error (empty on a terminal)
    bool answered_all = false;
};

// The built program: ${TAVIK_BIN_DIR}/cli/tavik.
std::string tavik_program();

// Runs the program to its end. `while_running`, when given, is called with the child's pid and
// the output so far about every 100 ms while the program runs (to look at the process while it
// waits, or to signal it once a condition holds).
TavikResult run_tavik(const TavikRun& run, const std::function<void(pid_t, const std::string&)>& while_running = {});

// Settings that pass validation, for the sub-commands that need them.
std::map<std::string, std::string> valid_settings(const std::string& api_endpoint = "http://127.0.0.1:9");

}  // namespace tavik::testing
