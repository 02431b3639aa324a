#pragma once
// The detection process of one camera, "tavik-ai: detector-<camera id>": a daemon child of the
// master that inherits the process state (settings, backend client with its token, task queue,
// UI mirroring) and builds and starts the camera's Detector.
#include <string>

#include "common/text.hpp"
#include "runtime/childproc.hpp"

namespace tavik {

class ModelSource;
class SharedFlag;
class StatsTable;

struct DetectionProcessOptions {
    std::string program;  // empty: this process's program
};

// Starts the detection process of `camera_id`, with the camera's stop event and the
// statistics table. The process sets the stop event itself when its stream fails or a stop
// signal reaches it, and ends once the camera's processing has ended. Throws Error when the
// process cannot be started.
ChildProcess start_detection_process(const Record& camera_id, const SharedFlag& stop_event,
                                     const StatsTable& shared_data, const DetectionProcessOptions& options = {});

// The body of the detection process: the camera of `payload` with its models from `models`.
int run_detection_process(const Record& payload, ModelSource& models);

// The internal entry of the detection process, which takes its models from the process's
// registry (WeightBank::get_instance(): under `listen` the one that joined the agent's);
// main registers it before it dispatches child invocations.
inline constexpr const char* kDetectionEntry = "detector";
void register_detection_entry();

}  // namespace tavik
