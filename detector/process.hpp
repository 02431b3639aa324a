#pragma once
// The detection process of one camera, "tavik-ai: detector-<camera id>": a daemon child of the
// master that inherits the process state (settings, backend client with its token, task queue,
// UI mirroring) and builds and starts the camera's Detector.
#include <functional>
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

// The internal entry of the detection process; main registers it before it dispatches child
// invocations.
inline constexpr const char* kDetectionEntry = "detector";
int run_detection_process(const Record& payload);
void register_detection_entry();

// Where detection processes get their models: by default the process's own WeightBank. The
// listener may point it at its service of the agent's one registry (set in the child, e.g.
// through an inheritable).
using ModelSourceProvider = std::function<ModelSource&()>;
void set_detection_model_source(ModelSourceProvider provider);

}  // namespace tavik
