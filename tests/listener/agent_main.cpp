// A test build of the agent: `listen [-x]` exactly as `tavik` runs it, with a stand-in
// detection process. The stand-in does what the listener relies on of a detection process:
// it inherits the process state, fetches its camera (an unknown camera ends it with an
// error), takes its models from the agent's registry, writes its rates into the statistics
// table, reports through the task queue, keeps a frame folder while it runs, and ends when its
// stop event is set, a stop signal arrives or the master dies, reporting once more as it stops
// (as a camera queues the uploads of the clips it renders at its stop).
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>

#include "backend/api.hpp"
#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/record.hpp"
#include "listener/listen_command.hpp"
#include "listener/shared_weights.hpp"
#include "runtime/childproc.hpp"
#include "runtime/process.hpp"
#include "runtime/processtree.hpp"
#include "runtime/shm.hpp"
#include "runtime/statstable.hpp"
#include "runtime/worker.hpp"

namespace {

using tavik::Record;
namespace fs = std::filesystem;

constexpr const char* kEntry = "stand-in-detector";

int stand_in_detector(const Record& payload) {
    tavik::SharedFlag stop_event = tavik::SharedFlag::adopt(payload.at("stop_event"));
    tavik::StatsTable stats = tavik::StatsTable::adopt(payload.at("shared_data"));
    tavik::process::install_stop_signals();
    stop_event.set_on_stop_signal();
    const Record camera_id = payload.at("camera_id");
    const std::string id_text = tavik::camera_id_text(camera_id);
    tavik::console::print(tavik::console::Colour::Green, "[>] Started processing for " + id_text);

    tavik::API& api = tavik::process_client();
    const Record camera = api.get_camera(camera_id);
    if (!tavik::record::has(camera, "stream_url")) throw tavik::Error("Camera not found: " + id_text);
    if (tavik::ModelSource* models = tavik::WeightBank::instance()) {
        Record required = Record::array();
        for (const auto& w : api.get_weights()) required.push_back(w.at("id"));
        const auto loaded = models->load_models(api.get_weights(), required);
        tavik::console::print("[>] Models of " + id_text + ": " + std::to_string(loaded.size()));
    }
    stats.update(camera_id, Record{{"fps", 5}, {"original_fps", 25.0}, {"processing_fps", 4.5}});

    tavik::Worker* worker = tavik::Worker::instance();
    if (!worker) throw tavik::Error("no task queue");
    const auto report = [&](const Record& data) {
        worker->put(api.snapshot(), tavik::TaskPriority::HIGH,
                    tavik::calls::RegisterEvent{camera.value("organization_id", Record()), camera.value("location_id", Record()),
                                                camera_id, "", "", data, "2026-01-01 00:00:00+00:00"});
    };
    report(Record{{"stand_in", true}});

    const fs::path frames = fs::temp_directory_path() / ("tavik-frames-" + std::to_string(::getpid()));
    fs::create_directories(frames);
    pollfd fds[2] = {{tavik::process::wake_fd(), POLLIN, 0}, {tavik::lifeline_fd(), POLLIN, 0}};
    while (!stop_event.is_set() && !tavik::lifeline_lost()) ::poll(fds, 2, 200);
    // A moment's work after the stop, then its last report.
    for (int i = 0; i < 5; ++i) {
        ::poll(nullptr, 0, 100);
        tavik::report_progress();
    }
    report(Record{{"stand_in", "stopping"}});
    fs::remove_all(frames);
    tavik::console::print(tavik::console::Colour::Green, "[>] Stopped processing for " + id_text);
    return 0;
}

tavik::ChildProcess start_stand_in(const Record& camera_id, const tavik::SharedFlag& stop_event,
                                   const tavik::StatsTable& shared_data) {
    tavik::ChildOptions options;
    options.title = "tavik-ai: detector-" + tavik::camera_id_text(camera_id);
    options.daemon = true;
    return tavik::start_child(
        kEntry,
        [&](tavik::Handoff& h) {
            return Record{{"camera_id", camera_id},
                          {"stop_event", stop_event.handoff(h)},
                          {"shared_data", shared_data.handoff(h)}};
        },
        options);
}

}  // namespace

int main(int argc, char** argv) {
    tavik::process::init(argc, argv);
    tavik::register_listener_state();
    tavik::register_child_entry(kEntry, &stand_in_detector);
    tavik::run_child_if_requested(argc, argv);
    if (argc < 2 || std::strcmp(argv[1], "listen") != 0) {
        std::cerr << "usage: listener_agent listen [-x]\n";
        return 2;
    }
    const bool expose_ui = argc >= 3 && std::strcmp(argv[2], "-x") == 0;
    try {
        return tavik::run_listen(expose_ui, &start_stand_in);
    } catch (const tavik::ProcessExit& e) {
        return e.code;
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << '\n';
        return 1;
    }
}
