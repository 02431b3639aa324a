#include "runtime/process.hpp"

#include <bsd/unistd.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/errors.hpp"

extern char** environ;

namespace tavik::process {
namespace {

bool g_title_ready = false;
char* g_arg0 = nullptr;  // where the kernel placed the command line
std::size_t g_arg0_length = 0;

std::mutex g_mutex;
std::string g_name = "MainProcess";
std::string g_program;

constexpr std::size_t kMaxWords = 8;
std::array<std::atomic<StopWord*>, kMaxWords> g_words{};
std::atomic<bool> g_signalled{false};
int g_wake[2] = {-1, -1};

void on_stop_signal(int) {
    const int saved = errno;
    for (auto& slot : g_words) {
        if (StopWord* w = slot.load(std::memory_order_acquire)) w->store(1, std::memory_order_release);
    }
    g_signalled.store(true, std::memory_order_release);
    if (g_wake[1] >= 0) {
        const char b = 1;
        [[maybe_unused]] auto n = ::write(g_wake[1], &b, 1);
    }
    errno = saved;
}

}  // namespace

void init(int argc, char** argv) {
    if (g_title_ready) return;
    // A closed stdout or socket must fail the write, not end the agent. (An ignored signal
    // stays ignored across exec: programs we start put SIGPIPE back to its default.)
    ::signal(SIGPIPE, SIG_IGN);
    if (argc > 0) {
        g_arg0 = argv[0];
        g_arg0_length = std::strlen(argv[0]);
    }
    ::setproctitle_init(argc, argv, environ);
    g_title_ready = true;
}

void set_title(std::string_view title) {
    const std::string t(title);
    if (g_title_ready) {
        ::setproctitle("-%s", t.c_str());
        // The library marks that the area changed where the program's path ended: a space after
        // a title exactly as long as the path, a "." (after the padding) behind a shorter one.
        // The kernel shows either as part of the title (the service's /opt/tavik-ai/bin/tavik
        // is longer than "tavik-ai: master").
        if (g_arg0 != nullptr && t.size() == g_arg0_length && g_arg0[t.size()] == ' ') g_arg0[t.size()] = '\0';
        if (g_arg0 != nullptr && t.size() < g_arg0_length && g_arg0[g_arg0_length] == '.') g_arg0[g_arg0_length] = '\0';
    }
    ::prctl(PR_SET_NAME, t.substr(0, 15).c_str(), 0, 0, 0);
}

const std::string& name() {
    std::lock_guard lock(g_mutex);
    return g_name;
}

void set_name(std::string n) {
    std::lock_guard lock(g_mutex);
    g_name = std::move(n);
}

std::string program() {
    std::lock_guard lock(g_mutex);
    // The kernel's link to our own executable also works after an upgrade replaced the file.
    return g_program.empty() ? std::string("/proc/self/exe") : g_program;
}

void set_program(std::string path) {
    std::lock_guard lock(g_mutex);
    g_program = std::move(path);
}

void install_stop_signals() {
    if (g_wake[0] < 0) {
        if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) throw Error("cannot create the wake pipe");
    }
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocking call returns EINTR and its loop looks again
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

void stop_on_hangup() {
    struct sigaction previous {};
    ::sigaction(SIGHUP, nullptr, &previous);
    if (previous.sa_handler == SIG_IGN) return;  // nohup and its kind: the hang-up stays ignored
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGHUP, &sa, nullptr);
}

void on_stop_signal_set(StopWord* word) {
    for (auto& slot : g_words) {
        StopWord* expected = nullptr;
        if (slot.load() == word) return;
        if (slot.compare_exchange_strong(expected, word)) {
            if (g_signalled.load()) word->store(1);
            return;
        }
    }
    throw Error("too many stop words in one process");
}

bool stop_signalled() { return g_signalled.load(std::memory_order_acquire); }

void request_stop() { on_stop_signal(SIGTERM); }

int wake_fd() { return g_wake[0]; }

}  // namespace tavik::process
