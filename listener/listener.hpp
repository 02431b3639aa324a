#pragma once
// listener/: camera orchestration in the master: the Listener (here), the `listen` command's
// life and stop order (listen_command), the push client (pusher_client, with its bounded event
// queue event_queue, signatures pusher_auth, REST trigger pusher_rest and settings
// pusher_service), weight downloads (weights), the agent's one model registry across processes
// (shared_weights) and the console's mirror to the UI feed (mirror). Below it: every library
// but cli/.
//
// The Listener: camera orchestration in the master process of `tavik listen`.
//
// Its constructor builds the agent's process tree in a fixed order: with the UI exposed the
// console mirror and the UI broker process first, then logging (which waits for the backend
// and signs in), the resource sampler, the instance registration, the task-queue process,
// the stream registry, and last the agent's model registry and the statistics table that
// detection processes share (once the task queue runs, the clips an earlier run left waiting
// for upload are queued again). listen() then follows the push channel, where camera events
// start, restart and stop one detection process per camera on the push client's event
// thread, while the master loop on the calling thread publishes the host's resources and the
// camera summary.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "listener/pusher_client.hpp"
#include "listener/weights.hpp"
#include "runtime/childproc.hpp"
#include "runtime/shm.hpp"
#include "runtime/statstable.hpp"

namespace tavik {

class API;
class LoadWatch;
class Stream;
class UIBroker;
class Worker;

// Starts the detection process of a camera with its stop event and the statistics table.
using DetectionStarter = std::function<ChildProcess(const Record& camera_id, const SharedFlag& stop_event,
                                                    const StatsTable& shared_data)>;

struct ListenerOptions {
    DetectionStarter start_detection;  // required
    std::chrono::milliseconds loop_pause{1000};
    std::chrono::milliseconds resource_post_every{10000};
    std::chrono::milliseconds push_ping_interval{50000};
};

class Listener {
public:
    Listener(bool expose_ui_data, ListenerOptions options);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Connects the push channel and runs the master loop until a stop signal (SIGINT or
    // SIGTERM) arrives, which leaves as Interrupted. Other errors before the loop travel.
    void listen();
    // Tells every listed camera to stop (without waiting for their processes, or for a camera
    // event under way: from now on none starts a camera), then stops following the push
    // channel, and the streams.
    void stop();
    // The exit status a camera event's handling asked for (a refused sign-in on the push
    // client's thread ends the agent through the same stop as a signal), if any.
    std::optional<int> exit_status() const;

    // The organisation the signed-in user belongs to, which names the push channel: a text or
    // a number; LookupError or ValueError otherwise.
    static Record organization_of(const Record& user);

    // ---- camera events (run on the push client's event thread) ----
    // Handles one "App\Events\CameraEvent" payload.
    void camera_event(const std::string& data);
    // What a camera event asks for, read from its payload.
    struct CameraEvent {
        Record camera_id;  // a text or a number, as received
        std::string type;
        bool active = false;
    };
    // Reads a payload as camera_event does before it acts: the event, or nullopt after the one
    // line that refuses it ("Invalid JSON data: ...", "Missing required keys in
    // camera_event_data", "Refused camera event: ..."; an id is a text or a number of at most
    // 256 bytes as JSON text). A JSON payload that is no object is an error that travels to the
    // handler's caller.
    static std::optional<CameraEvent> read_camera_event(const std::string& data);
    // How a camera event waits for its turn: an object as the keys camera_event reads, keyed by
    // its camera id; anything else as it came, without a key. An id over 256 bytes is refused.
    static pusher::QueuedEvent queued_camera_event(const std::string& data);
    void on_cam_add(const Record& camera_id);
    void on_cam_update(const Record& camera_id);
    void on_cam_disable(const Record& camera_id);

    // Puts the camera summary on the UI feed (nothing without a UI broker).
    void update_ui_running_camera_actors();
    // The summary text itself.
    std::string camera_summary() const;

    // The listed cameras with their processes, in the order they were started.
    std::vector<std::pair<Record, ChildProcess>> running_cameras() const;
    const StatsTable& shared_detectors_data() const { return *shared_detectors_data_; }
    WeightDownloads& weights() { return weights_; }

private:
    // Once a turn: a listed camera whose detection process a signal killed is started again
    // after a pause that grows while it keeps dying; one that ended by itself stays as it is.
    void watch_cameras();
    void run_master_loop(const pusher::Service& service, const Record& organization_id,
                         const std::string& instance_id);

    ListenerOptions options_;
    UIBroker* ui_broker_ = nullptr;
    LoadWatch* loadwatch_ = nullptr;
    API* api_ = nullptr;
    Worker* worker_ = nullptr;
    Stream* stream_ = nullptr;
    std::optional<StatsTable> shared_detectors_data_;  // made last in the constructor
    WeightDownloads weights_;

    // Camera id (by its JSON text) -> process and stop event, in start order; changed on the
    // push client's thread, read on the main thread.
    struct Actor {
        Record camera_id;
        ChildProcess process;
        SharedFlag stop_event;
        RestartPause restart_pause;
        bool ended = false;  // its process's end has been looked at
        std::optional<std::chrono::steady_clock::time_point> restart_due;
    };
    mutable std::mutex actors_mutex_;
    std::vector<Actor> actors_;
    bool stopping_ = false;  // under actors_mutex_: the stop has told the cameras

    std::unique_ptr<pusher::Client> push_;
    std::atomic<int> exit_status_{-1};
    // A refused sign-in, wherever it was met (the push client's thread, the master loop, the
    // task queue), ends the agent with `status` by the same stop as a signal.
    void end_agent(int status);
};

// Says, once for each, the detection processes started by this process that a signal has ended
// since the last call, with the clips their reports named that are lost with them ("[-]
// Detection process <pid> of camera <id> was killed by signal N: K clip(s) its reports named
// were lost").
void report_killed_cameras();

// The pause before a camera killed soon after its start is started again: the first, doubled
// at each death within the longest, up to the longest.
inline constexpr std::chrono::seconds kCameraRestartFirst{2};
inline constexpr std::chrono::seconds kCameraRestartLongest{120};

// A camera id as lines and titles show it: its text form, control characters escaped (as the
// detection process's title and lines show it too).
std::string camera_id_text(const Record& camera_id);

}  // namespace tavik
