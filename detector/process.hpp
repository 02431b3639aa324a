#pragma once
// The detection process of one camera, "tavik-ai: detector-<camera id>": a daemon child of the
// master that inherits the process state (settings, backend client with its token, task queue,
// UI mirroring) and builds and starts the camera's Detector.
#include <cstddef>
#include <functional>
#include <string>

#include "common/text.hpp"
#include "runtime/childproc.hpp"

namespace tavik {

class CameraSeats;
class ModelSource;
class SharedFlag;
class StatsTable;

struct DetectionProcessOptions {
    std::string program;  // empty: this process's program
};

// Starts the detection process of `camera_id`, with the camera's stop event, the statistics
// table and the agent's camera seats (the running cameras share the cores by their count). The
// process sets the stop event itself when its stream fails or a stop signal reaches it, holds
// a seat while it runs and ends once the camera's processing has ended. Throws Error when the
// process cannot be started.
ChildProcess start_detection_process(const Record& camera_id, const SharedFlag& stop_event,
                                     const StatsTable& shared_data, const CameraSeats& seats,
                                     const DetectionProcessOptions& options = {});

// Runs one camera on the calling thread, in a process that does nothing else: the detection
// process's body under `listen`, and `debug`'s camera in the foreground. From the call on, a
// stop signal (SIGINT or SIGTERM) stops the camera (the frame loop finishes its frame and the
// camera shuts down; a camera stopped before its detector was built does not start), a wait for
// the backend ends once the camera stops, and a parent that died (the master) stops it like a
// stop signal. OpenCV's threads follow the camera's frame times, within its share of the cores
// among the `cameras` running now (this one included).
class Stream;
class TaskSink;
void run_camera(const Record& camera_id, TaskSink& worker, Stream& stream, ModelSource& models, SharedFlag& stop_event,
                StatsTable& shared_data, std::function<std::size_t()> cameras);

// The body of the detection process: the camera of `payload` with its models from `models`.
int run_detection_process(const Record& payload, ModelSource& models);

// The internal entry of the detection process, which takes its models from the process's
// registry (WeightBank::get_instance(): under `listen` the one that joined the agent's);
// main registers it before it dispatches child invocations.
inline constexpr const char* kDetectionEntry = "detector";
void register_detection_entry();

}  // namespace tavik
