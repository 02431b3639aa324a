// The dashboard's memory under a flood of frames from whoever binds the feed's address: the
// built `tavik ui` on a pseudo-terminal of 120 x 40, a publisher of the bench's own on the
// feed's fixed address, the dashboard's resident memory sampled while the flood lasts, its peak
// (VmHWM) afterwards, and how long the quit key then takes.
//
//   build/bench/cli/cli_dashboard_bench
// As root (`tavik ui` asks for it), in a network namespace of its own (bench/run.sh makes one)
// so the feed's port meets no agent's.
//
// Floods: 0 frames of 20 MB; 1 frames at the size limit whose payloads cost the dashboard most
// to hold (line feeds, a colour per character, tabs), to the log and to both panels.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <zmq.hpp>

#include "bench/procstat.hpp"
#include "cli/dashview.hpp"

namespace {

using namespace std::chrono_literals;
using tavik::DashView;
using tavik::bench::status_mib;

constexpr auto kFlood = 10s;

// `tavik ui` on a pseudo-terminal; what it draws is read (and kept) as it comes.
class Dashboard {
public:
    Dashboard() {
        winsize size{};
        size.ws_row = 40;
        size.ws_col = 120;
        int slave = -1;
        if (::openpty(&master_, &slave, nullptr, nullptr, &size) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            ::ioctl(slave, TIOCSCTTY, 0);
            for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
            ::close(master_);
            std::vector<std::string> env = {"TERM=xterm-256color", "LANG=C.UTF-8", "PATH=/usr/bin:/bin",
                                            "API_ENDPOINT=http://127.0.0.1:9", "API_USERNAME=op", "API_PASSWORD=pw",
                                            "PUSHER_KEY=k", "PUSHER_SECRET=s", "PUSHER_HOST=127.0.0.1",
                                            "PUSHER_APP_ID=1"};
            std::vector<char*> envp;
            for (auto& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            char* argv[] = {const_cast<char*>(TAVIK_PROGRAM), const_cast<char*>("ui"), nullptr};
            ::execve(TAVIK_PROGRAM, argv, envp.data());
            ::_exit(127);
        }
        ::close(slave);
        reader_ = std::thread([this] {
            char buf[65536];
            for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;) {
                std::lock_guard lock(mutex_);
                seen_.append(buf, static_cast<std::size_t>(n));
                if (seen_.size() > (1u << 20)) seen_.erase(0, seen_.size() - (1u << 19));
            }
        });
    }
    ~Dashboard() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
        if (reader_.joinable()) reader_.join();
    }

    pid_t pid() const { return pid_; }
    bool shows(const std::string& text) {
        std::lock_guard lock(mutex_);
        return seen_.find(text) != std::string::npos;
    }
    void type(const std::string& keys) const { [[maybe_unused]] auto n = ::write(master_, keys.data(), keys.size()); }
    // Waits for the program to end; false past `limit`.
    bool wait_end(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return ended_ = true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

private:
    int master_ = -1;
    pid_t pid_ = -1;
    bool ended_ = false;
    std::thread reader_;
    std::mutex mutex_;
    std::string seen_;
};

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// Frames sent without a copy: the buffers outlive the publisher.
void send_shared(zmq::socket_t& pub, const std::string& frame) {
    zmq::message_t msg(const_cast<char*>(frame.data()), frame.size(), [](void*, void*) {});
    (void)pub.send(msg, zmq::send_flags::dontwait);
}

// A frame of exactly `size` bytes: the topic, a space and `unit` repeated.
std::string frame_of(const std::string& topic, const std::string& unit, std::size_t size) {
    std::string frame = topic + " ";
    while (frame.size() + unit.size() <= size) frame += unit;
    frame.append(size - frame.size(), 'x');
    return frame;
}

void BM_DashboardFlood(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("`tavik ui` runs as root only");
        return;
    }
    std::vector<std::string> frames;
    if (state.range(0) == 0) {
        frames.push_back(frame_of("print", "x", std::size_t(20) << 20));
    } else {
        const std::size_t at_limit = DashView::kMaxFrameBytes;
        frames = {frame_of("print", "\n", at_limit), frame_of("print", "\x1b[31ma\x1b[32mb", at_limit),
                  frame_of("print", "\t", at_limit), frame_of("worker_info", "\t", at_limit),
                  frame_of("camera_workers_info", "\n", at_limit)};
    }
    for (auto _ : state) {
        Dashboard ui;
        if (!eventually([&] { return ui.shows("Worker Info"); }, 30s)) {
            state.SkipWithError("the dashboard did not start");
            return;
        }
        zmq::context_t ctx;
        zmq::socket_t pub(ctx, zmq::socket_type::pub);
        pub.set(zmq::sockopt::linger, 0);
        pub.set(zmq::sockopt::sndhwm, 4);
        pub.bind(DashView::socket_uri);
        int n = 0;
        const bool joined = eventually(
            [&] {
                const std::string marker = "worker_info joined-" + std::to_string(++n);
                (void)pub.send(zmq::buffer(marker), zmq::send_flags::dontwait);
                return eventually([&] { return ui.shows("joined-"); }, 1s);
            },
            30s);
        if (!joined) {
            state.SkipWithError("the dashboard took no frame");
            return;
        }
        const double baseline = status_mib(ui.pid(), "VmRSS");
        double rss_max = baseline;
        const auto end = std::chrono::steady_clock::now() + kFlood;
        for (std::size_t k = 0; std::chrono::steady_clock::now() < end; ++k) {
            send_shared(pub, frames[k % frames.size()]);
            if (k % 64 == 0) rss_max = std::max(rss_max, status_mib(ui.pid(), "VmRSS"));
            // The 20 MB frames are offered now and then; frames at the limit as fast as they go.
            std::this_thread::sleep_for(state.range(0) == 0 ? 5ms : 200us);
        }
        const double peak = status_mib(ui.pid(), "VmHWM");
        const auto quit_start = std::chrono::steady_clock::now();
        ui.type("q");
        const bool ended = ui.wait_end(60s);
        const double quit_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - quit_start).count();
        state.counters["baseline_mib"] = baseline;
        state.counters["rss_max_mib"] = rss_max;
        state.counters["peak_mib"] = peak;
        state.counters["quit_ms"] = ended ? quit_ms : -1;
    }
}
BENCHMARK(BM_DashboardFlood)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
