#include "listener/listen_command.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "backend/api.hpp"
#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/settings.hpp"
#include "detector/inference_threads.hpp"
#include "detector/process.hpp"
#include "listener/mirror.hpp"
#include "listener/shared_weights.hpp"
#include "recorder/recorder.hpp"
#include "runtime/childproc.hpp"
#include "runtime/process.hpp"
#include "runtime/uibroker.hpp"
#include "runtime/worker.hpp"

namespace tavik {
namespace {

using console::Colour;

// How long a camera may go without progress while it winds down before it is given up on: it
// renders the clips it reported (ffmpeg's output counts, so a render slowed by a busy machine
// is never cut short) and hands its last tasks over. Then how long until SIGKILL. (The task
// queue's own patience is the Worker's.)
constexpr std::chrono::seconds kCameraStall{60};
constexpr std::chrono::seconds kKillGrace{5};
// The UI broker only publishes its farewell; what a process ended by force left running (a
// clip render) gets a moment of its own.
constexpr std::chrono::seconds kBrokerGrace{5};
constexpr std::chrono::seconds kOrphanGrace{2};
// The whole stop's time (cameras, then the task queue's uploads), below the service unit's 30
// minutes, so the agent itself ends what is left, saying so, before the service manager kills it.
constexpr long long kStopBudgetSeconds = 25 * 60;

// Ends the process tree when the master leaves, however it leaves (a stop signal, a stop asked
// for on the push client's thread, an error), in the order that keeps what was reported:
// cameras first, each rendering and queueing the clips it reported; then the task queue runs
// what they queued; what a camera ended by force left on disk is swept; the UI broker last.
std::chrono::seconds stop_budget() {
    long long seconds = kStopBudgetSeconds;
    try {
        seconds = Settings::integer("STOP_BUDGET_SECONDS", kStopBudgetSeconds);
    } catch (const ConfigError& e) {
        console::print(Colour::Yellow, fmt::format("[!] {}; using {} s", e.what(), kStopBudgetSeconds));
    }
    return std::chrono::seconds(std::max<long long>(seconds, 1));
}

// False when something the agent had taken on was lost on the way (a task-queue process killed
// with tasks in its hands while it ran what was queued).
bool end_process_tree(bool say_stopped) {
    const auto budget = stop_budget();
    const auto deadline = std::chrono::steady_clock::now() + budget;
    const UIBroker* broker = UIBroker::instance();
    const pid_t broker_pid = broker && broker->process().valid() ? broker->process().pid() : -1;
    std::vector<ChildProcess> cameras;
    for (const auto& child : running_children(true)) {
        if (child.pid() != broker_pid) cameras.push_back(child);
    }
    // Listed cameras have their stop event set already; this reaches every one (also one an
    // error left running): a detection process takes SIGTERM as its stop.
    for (const auto& camera : cameras) camera.signal(SIGTERM);
    wait_while_progressing(cameras, Patience{kCameraStall, kKillGrace,
                                             [deadline, budget](const ChildProcess& camera) {
                                                 console::print(Colour::Yellow,
                                                                std::chrono::steady_clock::now() >= deadline
                                                                    ? fmt::format("[!] Detection process {} still runs "
                                                                                  "after the stop's {} s: ending it",
                                                                                  camera.pid(), budget.count())
                                                                    : fmt::format("[!] Detection process {} made no "
                                                                                  "progress for {} s: ending it",
                                                                                  camera.pid(), kCameraStall.count()));
                                                 camera.signal(SIGTERM);
                                             },
                                             deadline});
    // A camera killed outright (SIGKILL, the out-of-memory killer), also one killed just before
    // the stop that the master loop had not looked at yet, is said with the clips it took.
    report_killed_cameras();
    end_adopted_children(kOrphanGrace);

    bool kept = true;
    if (Worker* worker = Worker::instance(); worker && worker->process().valid()) {
        worker->finish(Worker::kFinishStall, Worker::kFinishGrace, deadline);
        if (worker->lost_finishing()) {
            console::print(Colour::Red, "[X] Tasks were lost with the task queue worker during the stop: ending with status 1");
            kept = false;
        }
    }
    sweep_recorder_folders();
    // Said once the cameras and the task queue have ended (the UI feed still carries it).
    if (say_stopped) console::print(Colour::Yellow, "[*] Script stopped.");

    end_daemon_children(kBrokerGrace);
    reap_children();
    end_adopted_children(kOrphanGrace);
    return kept;
}

class ProcessTreeEnd {
public:
    ProcessTreeEnd() = default;
    ProcessTreeEnd(const ProcessTreeEnd&) = delete;
    ProcessTreeEnd& operator=(const ProcessTreeEnd&) = delete;
    ~ProcessTreeEnd() { end(); }
    // Ends the tree now (once); false when something was lost on the way.
    bool end() {
        if (ended_) return kept_;
        ended_ = true;
        try {
            kept_ = end_process_tree(stopped_);
        } catch (const std::exception& e) {
            console::print_err(std::string("stopping the agent's processes: ") + e.what());
        }
        return kept_;
    }
    // The agent was stopped (not ended by an error): the end says when the stop is done.
    void stopped() { stopped_ = true; }

private:
    bool stopped_ = false;
    bool ended_ = false;
    bool kept_ = true;
};

}  // namespace

int run_listen(bool expose_ui, DetectionStarter start_detection) {
    process::set_title("tavik-ai: master");
    adopt_orphans();
    if (expose_ui && ::geteuid() != 0) {
        console::print("This script must be run as root");
        throw ProcessExit{1};
    }
    // From the start a stop signal is a stop: it ends a wait for the backend (at the first
    // sign-in, or a new one later) instead of being lost in it.
    process::install_stop_signals();
    API::set_stop_check(process::stop_signalled);
    ProcessTreeEnd tree_end;
    ListenerOptions options;
    options.start_detection = std::move(start_detection);
    Listener listener(expose_ui, std::move(options));
    if (process::stop_signalled()) throw Interrupted{};
    try {
        listener.listen();
    } catch (const Interrupted&) {
        listener.stop();
        tree_end.stopped();
    }
    const bool kept = tree_end.end();
    // A stop asked for on the push client's thread (a refused sign-in) ends with its status.
    if (const auto status = listener.exit_status()) throw ProcessExit{*status};
    if (!kept) throw ProcessExit{1};
    return 0;
}

int run_listen(bool expose_ui) {
    // The agent's camera seats, made with its first camera and handed to every one: the cameras
    // running share the cores by their count.
    std::mutex seats_mutex;
    std::optional<CameraSeats> seats;
    return run_listen(expose_ui, [&](const Record& camera_id, const SharedFlag& stop_event, const StatsTable& shared_data) {
        {
            std::lock_guard lock(seats_mutex);
            if (!seats) seats.emplace(CameraSeats::create());
        }
        return start_detection_process(camera_id, stop_event, shared_data, *seats);
    });
}

void register_listener_state() {
    mirror::register_inheritable();
    agent_models::register_inheritable();
}

}  // namespace tavik
