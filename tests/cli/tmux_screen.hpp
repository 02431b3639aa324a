#pragma once
// Programs in a real terminal for the tests: a tmux server of the test's own runs them, keys
// are typed with send-keys and the screen is read back with capture-pane.
#include <cstdlib>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/host.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavik::testing {

inline constexpr int kCols = 120;
inline constexpr int kRows = 40;

// Polls `done` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = kPatience) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return done();
}

inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
}

// Text of a screen row between two columns, without trailing blanks.
inline std::string cell(const std::vector<std::string>& rows, int row, int from, int to) {
    std::string s = rows.at(static_cast<std::size_t>(row));
    s = s.size() > static_cast<std::size_t>(from)
            ? s.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from))
            : "";
    return s.substr(0, s.find_last_not_of(' ') + 1);
}

// Settings that pass the command line's check before any sub-command runs.
inline const std::string kUiSettings =
    "API_ENDPOINT=http://127.0.0.1:9 API_USERNAME=op API_PASSWORD=pw PUSHER_KEY=k PUSHER_SECRET=s "
    "PUSHER_HOST=127.0.0.1 PUSHER_APP_ID=1";

// A tmux server of the test's own (its socket in the test's folder, named by path since tmux
// runs with the system's environment only; no configuration file). Started by this test, the
// server and what it runs share the test's network namespace.
class Tmux {
public:
    ~Tmux() { tmux({"kill-server"}); }

    setup::Captured tmux(std::vector<std::string> args) {
        args.insert(args.begin(), {"tmux", "-S", (dir_.path() / "socket").string(), "-f", "/dev/null"});
        return host_.capture(args, "");
    }

    // Runs the shell command in a new session of kCols x kRows. Once the command ends the
    // pane shows its exit status on the next line and stays open (tmux may drop what a pane
    // writes just before its process ends).
    void start(const std::string& session, const std::string& command) {
        const auto r = tmux({"new-session", "-d", "-s", session, "-x", std::to_string(kCols), "-y",
                             std::to_string(kRows), command + "; echo tavik-exit=$?; exec cat"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // `tavik ui` as a shell command, on a terminal of type `term`.
    static std::string ui_command(const std::string& term = "screen-256color") {
        return "env TERM=" + term + " LANG=C.UTF-8 " + kUiSettings + " " + program() + " ui";
    }
    // `tavik ui` in a new session.
    void start_ui(const std::string& session) { start(session, ui_command()); }
    static std::string program() { return std::string(std::getenv("TAVIK_BIN_DIR")) + "/cli/tavik"; }

    // The visible screen; with `escapes` its colours as SGR sequences too.
    std::string screen(const std::string& session, bool escapes = false) {
        std::vector<std::string> args = {"capture-pane", "-p", "-t", session};
        if (escapes) args.push_back("-e");
        return tmux(args).out;
    }
    std::vector<std::string> rows(const std::string& session) {
        auto lines = split_lines(screen(session));
        lines.resize(kRows);
        return lines;
    }
    void keys(const std::string& session, const std::string& key) { tmux({"send-keys", "-t", session, key}); }
    bool ended_with(const std::string& session, int status) {
        const std::string line = "tavik-exit=" + std::to_string(status) + "\n";
        return eventually([&] { return screen(session).find(line) != std::string::npos; });
    }

private:
    TempDir dir_{"tavik-tmux"};
    setup::Host host_;
};

}  // namespace tavik::testing
