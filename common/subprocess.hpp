#pragma once
// Runs a program as a child process: an argument list (never a shell), standard input from
// /dev/null, its output read as it comes (so a chatty program never blocks on a full pipe), and
// a bounded wait after which the program is killed.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::subprocess {

// The search path of every outside program the agent starts (ffmpeg, the service manager,
// crontab, the host probes): the system's own folders, never a PATH this process inherited.
inline constexpr std::string_view kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The environment an outside program gets: PATH set to `path`, and this process's locale
// (LANG, LANGUAGE, LC_*) and time zone (TZ) where they are set, plus the variables named in
// `keep`. Nothing else: settings and secrets in this process's environment (API_PASSWORD,
// PUSHER_SECRET) never reach another program.
std::vector<std::string> outside_environment(std::string_view path = kSystemPath,
                                             const std::vector<std::string_view>& keep = {});

// What `name` runs as: a name holding a '/' as it is; else the first executable regular file
// of that name in the folders of `path`; nullopt when there is none.
std::optional<std::string> find_program(std::string_view name, std::string_view path = kSystemPath);

// Texts as the NULL-ended array that exec and posix_spawn take (pointing into `texts`).
std::vector<char*> c_array(const std::vector<std::string>& texts);

struct Options {
    std::chrono::milliseconds limit{60000};  // killed (with its process group) past this
    bool capture_stderr = true;              // standard error into the output too; else dropped
    std::size_t keep_bytes = 1 << 20;        // only the last bytes of the output are kept
    std::function<void()> on_output{};       // called as output arrives (a sign of progress)
};

struct Result {
    std::optional<int> exit_code;  // the exit status; none when a signal ended it
    int signal = 0;                // the signal that ended it
    bool timed_out = false;        // killed at the limit
    std::string output;            // the last `keep_bytes` of what it wrote

    bool ok() const { return exit_code && *exit_code == 0 && !timed_out; }
    // "exit status 1", "killed by signal 9", "killed after 600 s" for messages.
    std::string status_text() const;
};

// Looks argv[0] up on the system path and runs it with exactly `argv` and the outside
// environment, in a process group of its own (a terminal's Ctrl-C does not reach it). Throws
// Error when it cannot be started at all.
Result run(const std::vector<std::string>& argv, const Options& options = {});

}  // namespace tavik::subprocess
