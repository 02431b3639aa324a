#include "common/terminal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "common/coredump.hpp"
#include "common/errors.hpp"

namespace tavik::terminal {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
// The longest answer taken, as long as a terminal's own line editing allows.
constexpr std::size_t kMaxLine = 4096;
std::atomic<int> g_caught{0};

void on_signal(int sig) { g_caught.store(sig); }

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Holds the terminal and the signal handlers for one question; puts both back on every path.
class Question {
public:
    explicit Question(bool echo) {
        tty_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        in_ = tty_ >= 0 ? tty_ : STDIN_FILENO;
        out_ = tty_ >= 0 ? tty_ : STDERR_FILENO;
        g_caught.store(0);
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no restart: a signal ends the blocked read
        for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &sa, &saved_actions_[i]);
        if (!echo && ::tcgetattr(in_, &saved_) == 0) {
            termios quiet = saved_;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            quiet.c_lflag |= ECHONL;
            restore_tty_ = ::tcsetattr(in_, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~Question() {
        if (restore_tty_) ::tcsetattr(in_, TCSAFLUSH, &saved_);
        if (g_caught.load() != 0) write_all(out_, "\n");  // the cut-off prompt's line ends
        for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &saved_actions_[i], nullptr);
        if (tty_ >= 0) ::close(tty_);
    }
    Question(const Question&) = delete;
    Question& operator=(const Question&) = delete;

    std::string ask(std::string_view prompt) {
        write_all(out_, prompt);
        // A terminal that edits whole lines hands over at most one line per read; any other
        // input is read a byte at a time, so the next question still finds its own line.
        termios mode{};
        const bool whole_lines = ::tcgetattr(in_, &mode) == 0 && (mode.c_lflag & ICANON) != 0;
        std::string line;
        line.reserve(kMaxLine + 1);  // never reallocated: no copy of a secret is left behind
        char buf[512];
        bool any = false;
        bool ended = false;
        while (!ended) {
            const std::size_t want = whole_lines ? sizeof buf : 1;
            const ssize_t n = ::read(in_, buf, want);
            if (g_caught.load() != 0) {
                explicit_bzero(buf, sizeof buf);
                explicit_bzero(line.data(), line.size());
                return {};
            }
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            any = true;
            for (ssize_t i = 0; i < n && !ended; ++i) {
                if (buf[i] == '\n') {
                    ended = true;
                } else if (line.size() == kMaxLine) {
                    explicit_bzero(buf, sizeof buf);
                    explicit_bzero(line.data(), line.size());
                    // The rest of the line must not reach whatever reads the terminal next.
                    if (::isatty(in_)) ::tcflush(in_, TCIFLUSH);
                    throw Error(fmt::format("the answer is longer than {} bytes", kMaxLine));
                } else {
                    line += buf[i];
                }
            }
        }
        explicit_bzero(buf, sizeof buf);
        if (!any) throw Error("no answer was typed (the input ended)");
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }

private:
    int tty_ = -1;
    int in_ = STDIN_FILENO;
    int out_ = STDERR_FILENO;
    termios saved_{};
    bool restore_tty_ = false;
    struct sigaction saved_actions_[std::size(kSignals)] {};
};

}  // namespace

std::string read_line(std::string_view prompt, bool echo) {
    // What is typed unseen is a secret.
    if (!echo) coredump::disable();
    std::string answer;
    {
        Question q(echo);
        answer = q.ask(prompt);
    }
    if (const int sig = g_caught.exchange(0); sig != 0) {
        // The terminal and the handlers are back as they were: the signal now does what it
        // would have done without the question.
        ::raise(sig);
        throw Interrupted{};
    }
    return answer;
}

}  // namespace tavik::terminal
