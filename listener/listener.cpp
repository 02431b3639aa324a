#include "listener/listener.hpp"

#include <malloc.h>
#include <poll.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "backend/api.hpp"
#include "backend/guid.hpp"
#include "backend/http.hpp"
#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/record.hpp"
#include "common/settings.hpp"
#include "diagnostics/loadwatch.hpp"
#include "listener/mirror.hpp"
#include "listener/pusher_client.hpp"
#include "listener/pusher_rest.hpp"
#include "listener/shared_weights.hpp"
#include "recorder/recorder.hpp"
#include "runtime/logging.hpp"
#include "runtime/process.hpp"
#include "runtime/processtree.hpp"
#include "runtime/uibroker.hpp"
#include "runtime/worker.hpp"
#include "sources/stream.hpp"

namespace tavik {

using console::Colour;

namespace {

constexpr const char* kCameraEvent = "App\\Events\\CameraEvent";
constexpr int kLargeBlockBytes = 1 << 20;
// Longest camera id (its JSON text) an event may carry: a real one is a number or a short text,
// and a queue of distinct long ids would pass the queue's byte bound unseen.
constexpr std::size_t kMaxCameraIdBytes = 256;

// One camera, one key: ids equal as values (1 and 1.0) are the same camera.
std::string key_of(const Record& camera_id) { return record::id_key(camera_id); }

// Every detection process started here, with its camera as lines show it, until its end has
// been looked at.
std::mutex g_started_mutex;
std::map<pid_t, std::string> g_started;

void note_started(const ChildProcess& process, const Record& camera_id) {
    std::lock_guard lock(g_started_mutex);
    g_started[process.pid()] = camera_id_text(camera_id);
}

// Pauses are whole seconds.
long long whole_seconds(std::chrono::milliseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace

void report_killed_cameras() {
    std::lock_guard lock(g_started_mutex);
    for (auto it = g_started.begin(); it != g_started.end();) {
        const ChildProcess camera(it->first);
        const auto status = camera.status();
        if (!status) {
            ++it;
            continue;
        }
        if (*status > 128) {
            // A camera killed outright took with it the clips its reports named that it had not
            // queued yet, and nothing else will ever say so.
            const std::int64_t lost = std::max<std::int64_t>(camera.promised(), 0);
            console::print(Colour::Red, fmt::format("[-] Detection process {} of camera {} was killed by signal {}: {} "
                                                    "clip(s) its reports named were lost",
                                                    camera.pid(), it->second, *status - 128, lost));
        }
        it = g_started.erase(it);
    }
}

std::string camera_id_text(const Record& camera_id) {
    // Ids come from the push channel: no control character reaches a terminal or a title.
    return text::printable(text::py_str(camera_id));
}

Listener::Listener(bool expose_ui_data, ListenerOptions options)
    : options_(std::move(options)), weights_([this] { return api_->get_weights(); }) {
    if (!options_.start_detection) throw Error("the listener needs a way to start detection processes");
    if (expose_ui_data) {
        // The mirror first, the broker process next, and only then does the master mirror to
        // it: the broker process itself never mirrors.
        mirror::install();
        ui_broker_ = &UIBroker::get_instance();
        mirror::set_broker(ui_broker_);
    }
    logging::configure_logging();  // waits for the backend and signs in
    loadwatch_ = &LoadWatch::get_instance();
    api_ = &process_client();
    api_->register_instance();
    worker_ = &Worker::get_instance(ui_broker_);
    // What earlier runs left: day-old clips (whoever's) and leftovers go, this agent's own clips
    // are taken up.
    sweep_recorder_folders();
    queue_left_clips(*worker_, *api_);
    stream_ = &Stream::get_instance();
    agent_models::share_from_master();
    shared_detectors_data_.emplace(StatsTable::create());
}

Listener::~Listener() {
    if (push_) push_->disconnect();
}

void Listener::listen() {
    // Push messages may run to megabytes: buffers that large go back to the system once freed,
    // rather than the allocator keeping them (and raising its own threshold) for the master's life.
    ::mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
    console::print("\x1b[1;32m[*] Started listening...\x1b[0m");
    const pusher::Service service = pusher::Service::from_settings();
    pusher::ClientOptions ws{service};
    ws.log_level = Settings::DEBUG() ? logging::INFO : logging::ERROR;
    push_ = std::make_unique<pusher::Client>(ws);
    // The process ends on the main thread, after the stop that ends its children.
    push_->on_process_exit([this](int status) { end_agent(status); });

    const std::string instance_id = GUID::get_instance().id();
    const Record user = api_->logged_user();
    const Record organization_id = organization_of(user);
    const std::string channel =
        "private-organization-" + text::py_str(organization_id) + "-instance-" + instance_id;

    push_->bind("pusher:connection_established", [this, channel](const std::string&) {
        // A fresh channel per connection: the handler is bound once on each.
        push_->subscribe(channel)->bind(kCameraEvent, [this](const std::string& data) { camera_event(data); });
    });
    push_->set_queue_form([](const std::string&, const std::string& event, const std::string& data) {
        return event == kCameraEvent ? queued_camera_event(data) : pusher::QueuedEvent{data, ""};
    });
    push_->set_ping_interval(options_.push_ping_interval);
    push_->connect();
    run_master_loop(service, organization_id, instance_id);
}

void Listener::run_master_loop(const pusher::Service& service, const Record& organization_id,
                               const std::string& instance_id) {
    pusher::RestOptions rest_options{service};
    rest_options.abandon = process::stop_signalled;
    const pusher::RestClient rest(rest_options);
    const std::string channel = "private-instance-" + text::py_str(organization_id);
    const std::string event = "monitor-" + instance_id;
    // Spaced on the steady clock: a wall clock set back must not stop the posts.
    std::optional<std::chrono::steady_clock::time_point> last_post;

    for (;;) {
        // A stop signal during the work skips what is left of the turn, and the pause: the
        // cameras are told to stop within about a second of the signal (the network sample's
        // window), whatever a request is doing.
        const auto stopping = [] { return process::stop_signalled(); };
        try {
            const std::string snapshot = loadwatch_->get_json();
            if (!stopping()) rest.trigger(channel, event, snapshot);
            if (!stopping()) update_ui_running_camera_actors();
            if (!stopping()) {
                const auto now = std::chrono::steady_clock::now();
                if (!last_post || now - *last_post >= options_.resource_post_every) {
                    api_->send_available_resource(loadwatch_->get_system_resources());
                    last_post = now;
                }
            }
        } catch (const http::HttpError&) {
            console::print("Connection error! Retrying in 1 seconds...");
        } catch (const std::exception&) {
            console::print("An error occurred! Retrying in 1 seconds...");
        } catch (const ProcessExit& e) {
            end_agent(e.code);  // a new sign-in refused here
        }
        // Or met by the task queue.
        if (worker_->sign_in_refused()) end_agent(1);
        reap_children();
        if (stopping()) throw Interrupted{};
        watch_cameras();
        worker_->watch();
        pollfd wake{process::wake_fd(), POLLIN, 0};
        ::poll(&wake, 1, static_cast<int>(options_.loop_pause.count()));
        if (stopping()) throw Interrupted{};
    }
}

void Listener::stop() {
    console::print("\r", "");
    // What stopped the agent: a new sign-in refused on the push client's thread, or a signal.
    console::print(Colour::Yellow, exit_status() ? "[+] The backend refused a new sign-in" : "[+] You pressed CTRL+C");
    console::print(Colour::Yellow, "[+] Stopping script...");
    // Every camera is told at once, whatever a camera event under way is doing; none starts one
    // from now on.
    std::vector<Record> ids;
    {
        std::lock_guard lock(actors_mutex_);
        stopping_ = true;
        for (const auto& a : actors_) ids.push_back(a.camera_id);
    }
    for (const auto& id : ids) on_cam_disable(id);
    // The agent outlives this call while its cameras wind down: no camera event is handled
    // meanwhile (a handler running now is waited for; its requests end at the stop).
    if (push_) push_->disconnect();
    Stream::get_instance().stop_all();
}

void Listener::end_agent(int status) {
    // The first word stands; the stop itself runs on the main thread.
    int none = -1;
    exit_status_.compare_exchange_strong(none, status);
    process::request_stop();
}

std::optional<int> Listener::exit_status() const {
    const int status = exit_status_.load();
    if (status < 0) return std::nullopt;
    return status;
}

Record Listener::organization_of(const Record& user) {
    return record::expect_id("organization_id", record::require(user, "organization_id"));
}

std::optional<Listener::CameraEvent> Listener::read_camera_event(const std::string& data) {
    Record event;
    try {
        event = record::parse_json(data);
    } catch (const nlohmann::json::exception& e) {  // not JSON, or a number out of range
        logging::print_outside(std::string("Invalid JSON data: ") + e.what());
        return std::nullopt;
    } catch (const record::NestingError& e) {
        logging::print_outside(std::string("Invalid JSON data: ") + e.what());
        return std::nullopt;
    }
    if (!event.is_object())
        throw ValueError("camera event data is not an object: " + text::printable(data.substr(0, 200)));
    const Record status = record::get(event, "cameraStatus");
    const Record camera_id = record::get(event, "cameraId");
    const Record type = record::get(event, "eventType");
    if (!record::truthy(camera_id) || !record::truthy(type)) {
        logging::print_outside("Missing required keys in camera_event_data");
        return std::nullopt;
    }
    // The id is used as received, but only a text or a number names a camera; any status is
    // read by its truth.
    try {
        record::expect_id("cameraId", camera_id);
        record::expect_text("eventType", type);
        if (key_of(camera_id).size() > kMaxCameraIdBytes)
            throw ValueError(fmt::format("key 'cameraId' is longer than {} bytes as JSON text", kMaxCameraIdBytes));
    } catch (const ValueError& e) {
        logging::print_outside(std::string("Refused camera event: ") + e.what());
        return std::nullopt;
    }
    return CameraEvent{camera_id, type.get<std::string>(), record::truthy(status)};
}

void Listener::camera_event(const std::string& data) {
    try {
        if (const auto event = read_camera_event(data)) {
            weights_.download_weights();
            const Record& camera_id = event->camera_id;
            if (event->type == "added") {
                if (event->active) on_cam_add(camera_id);
            } else if (event->type == "updated") {
                if (event->active) {
                    on_cam_update(camera_id);
                } else {
                    on_cam_disable(camera_id);
                }
            } else if (event->type == "disabled") {
                on_cam_disable(camera_id);
            }
        }
    } catch (const http::JsonParseError& e) {
        // The weight list is not JSON: the event is dropped like one that is not.
        logging::print_outside(std::string("Invalid JSON data: ") + e.what());
    }
    reap_children();
}

pusher::QueuedEvent Listener::queued_camera_event(const std::string& data) {
    // While a weight downloads, events wait: a flood of large ones must hold a few bytes each,
    // and when the queue is full only a camera's older events go. Only an object can be a
    // camera event: anything else waits as it came, without being read twice.
    const auto first = data.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || data[first] != '{') return {data, ""};
    try {
        const Record event = record::parse_json(data);
        if (event.is_object()) {
            Record kept = Record::object();
            for (const char* key : {"cameraStatus", "cameraId", "eventType"})
                if (record::has(event, key)) kept[key] = event.at(key);
            const Record camera_id = record::get(event, "cameraId");
            std::string key = record::truthy(camera_id) ? key_of(camera_id) : "";
            if (key.size() > kMaxCameraIdBytes) {
                logging::print_outside(Colour::Yellow, fmt::format("[!] Refused a camera event: its camera id is {} bytes, over {}",
                                                                   key.size(), kMaxCameraIdBytes));
                return {"", "", true};
            }
            return {kept.dump(), std::move(key)};
        }
    } catch (const std::exception&) {
        // Reported when its turn comes, as it would have been.
    }
    return {data, ""};
}

void Listener::on_cam_add(const Record& camera_id) {
    const std::string key = key_of(camera_id);
    {
        std::lock_guard lock(actors_mutex_);
        if (stopping_) return;
        for (const auto& a : actors_) {
            if (key_of(a.camera_id) == key) {
                console::print(Colour::Red, "[/] Worker is already running.");
                return;
            }
        }
    }
    SharedFlag stop_event;
    ChildProcess process = options_.start_detection(camera_id, stop_event, *shared_detectors_data_);
    note_started(process, camera_id);
    bool listed = false;
    {
        std::lock_guard lock(actors_mutex_);
        // The stop came while it started: it has told the cameras it knew of, so this one too.
        listed = !stopping_;
        if (listed) {
            actors_.push_back(Actor{camera_id, process, stop_event,
                                    RestartPause{kCameraRestartFirst, kCameraRestartLongest}, false, std::nullopt});
            actors_.back().restart_pause.started(std::chrono::steady_clock::now());
        }
    }
    console::print(Colour::Green, "[+] Started daemon for camera id: " + camera_id_text(camera_id));
    if (!listed) {
        stop_event.set();
        console::print(Colour::Red, "[+] Daemon Stopped for camera id: " + camera_id_text(camera_id));
    }
}

void Listener::watch_cameras() {
    report_killed_cameras();
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::string> lines;
    std::vector<std::pair<Record, pid_t>> due;  // camera, and the process it replaces
    {
        std::lock_guard lock(actors_mutex_);
        if (stopping_) return;
        for (auto& a : actors_) {
            if (!a.ended && !a.process.running()) {
                a.ended = true;
                // Only a process a signal ended (a crash, the out-of-memory killer): one that ended
                // by itself (its stream failed, its check failed) stays as it is.
                if (a.process.status().value_or(0) > 128) {
                    const auto pause = a.restart_pause.died(now);
                    a.restart_due = now + pause;
                    lines.push_back(fmt::format("[*] Camera {} starts again in {} s", camera_id_text(a.camera_id),
                                                whole_seconds(pause)));
                }
            }
            if (a.restart_due && now >= *a.restart_due) due.emplace_back(a.camera_id, a.process.pid());
        }
    }
    for (const auto& line : lines) console::print(Colour::Yellow, line);
    for (const auto& [camera_id, replaced] : due) {
        SharedFlag stop_event;
        ChildProcess process;
        try {
            process = options_.start_detection(camera_id, stop_event, *shared_detectors_data_);
        } catch (const std::exception& e) {
            console::print(Colour::Red, fmt::format("[-] Cannot start camera {} again: {}", camera_id_text(camera_id), e.what()));
            std::lock_guard lock(actors_mutex_);
            for (auto& a : actors_)
                if (a.process.pid() == replaced && a.restart_due) a.restart_due = now + a.restart_pause.died(now);
            continue;
        }
        note_started(process, camera_id);
        bool listed = false;
        {
            std::lock_guard lock(actors_mutex_);
            // Unless it was stopped or restarted by an event meanwhile.
            for (auto& a : actors_) {
                if (stopping_ || a.process.pid() != replaced || key_of(a.camera_id) != key_of(camera_id)) continue;
                a.process = process;
                a.stop_event = stop_event;
                a.ended = false;
                a.restart_due.reset();
                a.restart_pause.started(std::chrono::steady_clock::now());
                listed = true;
            }
        }
        if (listed) {
            console::print(Colour::Green, "[+] Started daemon for camera id: " + camera_id_text(camera_id));
        } else {
            stop_event.set();
        }
    }
}

void Listener::on_cam_update(const Record& camera_id) {
    on_cam_disable(camera_id);
    on_cam_add(camera_id);
}

void Listener::on_cam_disable(const Record& camera_id) {
    const std::string key = key_of(camera_id);
    {
        std::lock_guard lock(actors_mutex_);
        auto it = std::find_if(actors_.begin(), actors_.end(), [&](const Actor& a) { return key_of(a.camera_id) == key; });
        if (it == actors_.end()) return;
        it->stop_event.set();
        actors_.erase(it);
    }
    console::print(Colour::Red, "[+] Daemon Stopped for camera id: " + camera_id_text(camera_id));
}

std::vector<std::pair<Record, ChildProcess>> Listener::running_cameras() const {
    std::lock_guard lock(actors_mutex_);
    std::vector<std::pair<Record, ChildProcess>> out;
    for (const auto& a : actors_) out.emplace_back(a.camera_id, a.process);
    return out;
}

std::string Listener::camera_summary() const {
    const auto cameras = running_cameras();
    if (cameras.empty()) return console::coloured(Colour::Yellow, "[!] No running camera actors found.");
    std::string out = console::coloured(Colour::Green, "[*] Running camera actors:") + "\n\n";
    bool first = true;
    for (const auto& [camera_id, process] : cameras) {
        Record fps = 0, original_fps = 0, processing_fps = 0;
        const std::string key = key_of(camera_id);
        bool listed = false;
        for (const auto& k : shared_detectors_data_->keys()) listed = listed || key_of(k) == key;
        if (listed) {
            const Record stats = shared_detectors_data_->get(camera_id, Record::object());
            fps = record::get(stats, "fps", 0);
            original_fps = record::get(stats, "original_fps", 0);
            processing_fps = record::get(stats, "processing_fps", 0);
        }
        if (!first) out += "\n\n";
        first = false;
        out += fmt::format("Camera ID: {}\nPID: {}\nAlive: {}\nLimit FPS: {}\nStream FPS: {}\nProcessing FPS: {}",
                           camera_id_text(camera_id), process.pid(), process.running() ? "True" : "False",
                           text::py_str(fps), text::py_str(original_fps), text::py_str(processing_fps));
    }
    return out;
}

void Listener::update_ui_running_camera_actors() {
    if (!ui_broker_) return;
    ui_broker_->put("camera_workers_info " + camera_summary());
}

}  // namespace tavik
