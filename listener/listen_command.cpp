#include "listener/listen_command.hpp"

#include <unistd.h>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "detector/process.hpp"
#include "listener/mirror.hpp"
#include "listener/shared_weights.hpp"
#include "runtime/childproc.hpp"
#include "runtime/process.hpp"
#include "runtime/worker.hpp"
#include "sources/weightbank.hpp"

namespace tavik {
namespace {

// How long detection processes get to wind down once told to stop (their recorders render the
// clips already reported and remove their frames: a few seconds per clip), and the task queue
// to finish its batch, before they are ended by force; then what a process ended by force left
// running (a clip render) gets a moment of its own.
constexpr std::chrono::seconds kDaemonGrace{60};
constexpr std::chrono::seconds kTaskQueueGrace{10};
constexpr std::chrono::seconds kOrphanGrace{2};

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
            end_adopted_children(kOrphanGrace);
        } catch (const std::exception& e) {
            console::print_err(std::string("stopping the agent's processes: ") + e.what());
        }
    }
};

}  // namespace

int run_listen(bool expose_ui, DetectionStarter start_detection) {
    process::set_title("tavik-ai: master");
    adopt_orphans();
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
    return run_listen(expose_ui, [](const Record& camera_id, const SharedFlag& stop_event, const StatsTable& shared_data) {
        return start_detection_process(camera_id, stop_event, shared_data);
    });
}

void register_listener_state() {
    mirror::register_inheritable();
    agent_models::register_inheritable();
    // A detection process of `listen` joins the agent's registry; elsewhere (debug) it has its own.
    set_detection_model_source([]() -> ModelSource& {
        if (ModelSource* joined = agent_models::joined()) return *joined;
        return WeightBank::get_instance();
    });
}

}  // namespace tavik
