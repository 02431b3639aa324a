#include "listener/listen_command.hpp"

#include <unistd.h>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "listener/mirror.hpp"
#include "listener/shared_weights.hpp"
#include "runtime/childproc.hpp"
#include "runtime/process.hpp"
#include "runtime/worker.hpp"

namespace tavik {
namespace {

// How long detection processes get to wind down (their clips, frame folders) once told to
// stop, and the task queue to finish its batch, before they are ended by force.
constexpr std::chrono::seconds kDaemonGrace{5};
constexpr std::chrono::seconds kTaskQueueGrace{10};

// Ends the process tree when the master leaves, however it leaves.
class ProcessTreeEnd {
public:
    ProcessTreeEnd() = default;
    ProcessTreeEnd(const ProcessTreeEnd&) = delete;
    ProcessTreeEnd& operator=(const ProcessTreeEnd&) = delete;
    ~ProcessTreeEnd() {
        try {
            end_daemon_children(kDaemonGrace);
            if (Worker* worker = Worker::instance(); worker && worker->process().valid()) {
                worker->stop_process(kTaskQueueGrace);
            }
            reap_children();
        } catch (const std::exception& e) {
            console::print_err(std::string("stopping the agent's processes: ") + e.what());
        }
    }
};

}  // namespace

int run_listen(bool expose_ui, DetectionStarter start_detection) {
    process::set_title("tavik-ai: master");
    if (expose_ui && ::geteuid() != 0) {
        console::print("This script must be run as root");
        throw ProcessExit{1};
    }
    ProcessTreeEnd tree_end;
    ListenerOptions options;
    options.start_detection = std::move(start_detection);
    Listener listener(expose_ui, std::move(options));
    // Only now: before this, an interrupt ends a wait for a backend that is down.
    process::install_stop_signals();
    try {
        listener.listen();
    } catch (const Interrupted&) {
        listener.stop();
    }
    return 0;
}

int run_listen(bool expose_ui) {
    // Until the detection process is part of the program, a camera event cannot start one.
    return run_listen(expose_ui, [](const Record& camera_id, const SharedFlag&, const StatsTable&, int) -> ChildProcess {
        throw Error("cannot start camera " + camera_id_text(camera_id) + ": no detection process in this build");
    });
}

void register_listener_state() {
    mirror::register_inheritable();
    agent_models::register_inheritable();
}

}  // namespace tavik
