#include "detector/process.hpp"

#include "backend/api.hpp"
#include "common/errors.hpp"
#include "detector/detector.hpp"
#include "detector/inference_threads.hpp"
#include "runtime/process.hpp"
#include "runtime/processtree.hpp"
#include "runtime/shm.hpp"
#include "runtime/statstable.hpp"
#include "runtime/worker.hpp"
#include "sources/stream.hpp"
#include "sources/weightbank.hpp"

namespace tavik {

ChildProcess start_detection_process(const Record& camera_id, const SharedFlag& stop_event,
                                     const StatsTable& shared_data, const CameraSeats& seats,
                                     const DetectionProcessOptions& options) {
    ChildOptions child;
    // The id comes from the push channel: its control characters never reach a title raw.
    child.title = "tavik-ai: detector-" + text::printable(text::py_str(camera_id));
    child.daemon = true;
    child.program = options.program;
    return start_child(
        kDetectionEntry,
        [&](Handoff& h) {
            return Record{{"camera_id", camera_id},
                          {"stop_event", stop_event.handoff(h)},
                          {"shared_data", shared_data.handoff(h)},
                          {"seats", seats.handoff(h)}};
        },
        child);
}

void run_camera(const Record& camera_id, TaskSink& worker, Stream& stream, ModelSource& models, SharedFlag& stop_event,
                StatsTable& shared_data, std::function<std::size_t()> cameras) {
    // A stop signal sets the camera's stop event too: the loop ends without finishing its frame.
    process::install_stop_signals();
    stop_event.set_on_stop_signal();
    // A camera that is stopping does not wait for a backend that is down.
    API::set_stop_check([stop_event] { return stop_event.is_set() || process::stop_signalled() || lifeline_lost(); });
    if (stop_event.is_set()) return;
    ApiBackend api(process_client());
    DetectorOptions options;
    // A parent that died stops the camera like an interrupt: nobody is left to stop it.
    options.interrupted = [] { return process::stop_signalled() || lifeline_lost(); };
    options.frame_time = inference_threads_hook(std::move(cameras));
    Detector detector(camera_id, api, worker, stream, models, stop_event, shared_data, std::move(options));
    if (stop_event.is_set()) return;
    detector.start();
}

int run_detection_process(const Record& payload, ModelSource& models) {
    SharedFlag stop_event = SharedFlag::adopt(payload.at("stop_event"));
    StatsTable shared_data = StatsTable::adopt(payload.at("shared_data"));
    Worker* worker = Worker::instance();
    if (!worker) throw Error("the detection process has no task queue");
    // The master's registry holds no streams and was announced there.
    Stream stream(Stream::capture_factory(), false);
    // Held by this thread, the one that runs the camera, for as long as the process lives.
    CameraSeats seats = CameraSeats::adopt(payload.at("seats"));
    const CameraSeats::Seat seat = seats.take();
    run_camera(payload.at("camera_id"), *worker, stream, models, stop_event, shared_data,
               [&seats] { return seats.taken(); });
    return 0;
}

void register_detection_entry() {
    register_child_entry(kDetectionEntry,
                         [](const Record& payload) { return run_detection_process(payload, WeightBank::get_instance()); });
}

}  // namespace tavik
