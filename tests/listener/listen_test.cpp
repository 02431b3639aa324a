// `listen` end to end, all on loopback: the test build of the agent (the real listener with a
// stand-in detection process) against the test backend, the push test server and real child
// processes. Start-up order, camera events starting, restarting and stopping detection
// processes, weight downloads, the master loop's monitoring events and resource posts, bad
// events survived, a dropped push connection, and clean stops by SIGINT and SIGTERM.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/console.hpp"
#include "listener/listener.hpp"
#include "listener/pusher_rest.hpp"
#include "runtime/logging.hpp"
#include "tests/listener/agent_run.hpp"
#include "tests/support/type_swap.hpp"
#include "tools/teststream/mjpeg_server.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using testing::AgentRun;
using testing::count_of;
using testing::TestBackend;
using testing::TestBackendOptions;
using testing::TestPushServer;
using testing::wait_until;

const std::string kCameraEvent = "App\\Events\\CameraEvent";

// A process's peak resident memory in MiB (VmHWM of /proc/<pid>/status); -1 when unknown.
double peak_mib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

std::string tiny_model() { return std::string(TAVIK_TINY_MODELS) + "/tiny_v8.onnx"; }

std::string titles_text(const std::vector<testing::ProcInfo>& procs) {
    std::string out;
    for (const auto& p : procs) out += p.title + "; ";
    return out;
}

std::vector<pid_t> pids_titled(pid_t parent, const std::string& title) {
    std::vector<pid_t> out;
    for (const auto& p : testing::children_of(parent))
        if (p.title == title) out.push_back(p.pid);
    return out;
}

// How a camera event waits in the push client's queue: only the keys its handling reads, keyed
// by its camera; what is not a camera event object waits as it came, without a key.
TEST(CameraEventQueue, EventsWaitAsTheKeysTheirHandlingReadsKeyedByCamera) {
    struct Row {
        std::string data;
        std::string queued;  // empty: the data as it came
        std::string key;
    };
    const std::string pad(1 << 20, 'p');
    std::string ones;  // a list id of 261 bytes
    for (int i = 0; i < 129; ++i) ones += "1,";
    const std::vector<Row> rows = {
        {R"({"pad": ")" + pad + R"(", "eventType": "updated", "cameraId": "cam-1", "cameraStatus": true})",
         R"({"cameraStatus":true,"cameraId":"cam-1","eventType":"updated"})", R"("cam-1")"},
        {R"({"cameraId": 5, "eventType": "added"})", R"({"cameraId":5,"eventType":"added"})", "5"},
        {R"({"cameraId": "5", "eventType": "disabled", "cameraStatus": null})",
         R"({"cameraStatus":null,"cameraId":"5","eventType":"disabled"})", R"("5")"},
        {R"({"cameraId": 0, "eventType": "added"})", R"({"cameraId":0,"eventType":"added"})", ""},
        {R"({"eventType": "added", "other": 1})", R"({"eventType":"added"})", ""},
        // A camera id of 256 bytes in its JSON text passes, one more is refused.
        {R"({"cameraId": ")" + std::string(254, 'i') + R"("})", R"({"cameraId":")" + std::string(254, 'i') + R"("})",
         '"' + std::string(254, 'i') + '"'},
        {R"({"cameraId": ")" + std::string(255, 'i') + R"("})", "refused", ""},
        {R"({"cameraId": [)" + ones + R"(1]})", "refused", ""},
        {R"([1, 2])", "", ""},
        {R"({not json)", "", ""},
        {std::string(600, '[') + std::string(600, ']'), "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.data.substr(0, 80));
        const auto queued = Listener::queued_camera_event(row.data);
        EXPECT_EQ(queued.refused, row.queued == "refused");
        if (queued.refused) continue;
        EXPECT_EQ(queued.data, row.queued.empty() ? row.data : row.queued);
        EXPECT_EQ(queued.key, row.key);
    }
}

// Every field of a camera event given every other shape in turn: the event is taken when its id
// is a text (of at most 256 bytes as JSON text) or a number and its type a text, whatever its status, and is
// otherwise refused with exactly one line; nothing escapes the reading.
TEST(CameraEventRead, EachFieldOfEachShapeIsTakenOrRefusedWithOneLine) {
    const char* const kTaken = "";
    const char* const kMissing = "Missing required keys in camera_event_data";
    const char* const kRefused = "Refused camera event: ";
    const char* const kInvalid = "Invalid JSON data: ";
    struct Row {
        const char* line;  // the one line's start; kTaken: none, the event is taken
        bool active = true;
    };
    const std::map<std::string, Row> expected = {
        {"cameraId <- number", {kTaken}},      {"cameraId <- text", {kTaken}},
        {"cameraId <- object", {kRefused}},    {"cameraId <- array", {kRefused}},
        {"cameraId <- null", {kMissing}},      {"cameraId <- huge text", {kRefused}},
        {"cameraId <- deep value", {kInvalid}},
        {"eventType <- number", {kRefused}},   {"eventType <- text", {kTaken}},
        {"eventType <- object", {kRefused}},   {"eventType <- array", {kRefused}},
        {"eventType <- null", {kMissing}},     {"eventType <- huge text", {kTaken}},
        {"eventType <- deep value", {kInvalid}},
        {"cameraStatus <- number", {kTaken}},  {"cameraStatus <- text", {kTaken}},
        {"cameraStatus <- object", {kTaken}},  {"cameraStatus <- array", {kTaken}},
        {"cameraStatus <- null", {kTaken, false}}, {"cameraStatus <- huge text", {kTaken}},
        {"cameraStatus <- deep value", {kInvalid}},
    };
    std::vector<std::string> lines;
    console::set_mirror([&](std::string_view line) { lines.emplace_back(line); });
    const auto swaps =
        test::type_swaps(nlohmann::ordered_json{{"cameraId", "cam-1"}, {"eventType", "added"}, {"cameraStatus", true}});
    ASSERT_EQ(swaps.size(), expected.size());
    for (const auto& swap : swaps) {
        SCOPED_TRACE(swap.where);
        const Row& row = expected.at(swap.where);
        lines.clear();
        logging::forget_outside_pace();  // lines of one form within a second are paced
        std::optional<Listener::CameraEvent> event;
        EXPECT_NO_THROW(event = Listener::read_camera_event(swap.text));
        if (*row.line == '\0') {
            ASSERT_TRUE(event.has_value());
            EXPECT_TRUE(lines.empty()) << lines.front();
            EXPECT_EQ(event->active, row.active);
            EXPECT_TRUE(event->camera_id.is_string() || event->camera_id.is_number());
        } else {
            EXPECT_FALSE(event.has_value());
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].rfind(row.line, 0), 0u) << lines[0].substr(0, 200);
        }
    }
    console::set_mirror({});
    // An id of a flag is no camera either; 256 bytes of JSON text (quotes included) still are.
    EXPECT_FALSE(Listener::read_camera_event(R"({"cameraId": true, "eventType": "added"})"));
    EXPECT_TRUE(Listener::read_camera_event(R"({"cameraId": ")" + std::string(254, 'c') + R"(", "eventType": "added"})"));
    EXPECT_FALSE(Listener::read_camera_event(R"({"cameraId": ")" + std::string(255, 'c') + R"(", "eventType": "added"})"));
    EXPECT_FALSE(Listener::read_camera_event(R"({"cameraId": 1e999, "eventType": "added"})"));
}

class ListenTest : public ::testing::Test {
protected:
    ListenTest() : backend_(backend_options()), push_() {}

    TestBackendOptions backend_options() {
        fs::create_directories(statics_.path() / "weights");
        fs::copy_file(tiny_model(), statics_.path() / "weights" / "test.onnx");
        TestBackendOptions o;
        o.static_dir = statics_.path().string();
        return o;
    }

    std::unique_ptr<AgentRun> start(std::vector<std::string> args = {"listen"}) {
        return std::make_unique<AgentRun>(work_.path(), backend_, push_, std::move(args));
    }

    // The instance's camera channel, once the agent has subscribed it (`nth` subscription).
    std::string camera_channel(std::size_t nth = 1) {
        const auto subs = push_.wait("subscribe", {}, nth);
        if (subs.size() < nth) return "";
        return subs.at(nth - 1).at("channel").get<std::string>();
    }

    // The count of dropped events in all, as the agent's last drop line gives it; -1 before one.
    static int dropped_in_all(const AgentRun& agent) {
        const std::string out = agent.out();
        const auto end = out.rfind(" in all");
        const auto start = out.rfind(", ", end);
        return end == std::string::npos || start == std::string::npos ? -1 : std::stoi(out.substr(start + 2, end - start - 2));
    }

    // The lines of `text` that hold `part`.
    static std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line.find(part) != std::string::npos) out.push_back(line);
        return out;
    }

    // Lines or records, each with the ones its held-back suffix counts.
    static std::size_t counted(const std::vector<std::string>& lines) {
        std::size_t n = 0;
        for (const auto& m : lines) {
            ++n;
            const auto at = m.find(" [held back: ");
            if (at == std::string::npos) continue;
            std::size_t like = 0, others = 0;
            EXPECT_EQ(std::sscanf(m.c_str() + at, " [held back: %zu like this, %zu others]", &like, &others), 2) << m;
            n += like + others;
        }
        return n;
    }

    // A signed REST trigger, as the backend would publish it.
    void trigger(const std::string& channel, const std::string& event, const std::string& data) {
        pusher::RestOptions o;
        o.app_id = push_.app_id();
        o.key = push_.key();
        o.secret = push_.secret();
        o.host = push_.host();
        o.port = push_.port();
        o.tls = false;
        pusher::RestClient(o).trigger(channel, event, data);
    }

    // Messages of the records shipped to /app-logs that hold `part`.
    std::vector<std::string> shipped_logs(const std::string& part) {
        std::vector<std::string> out;
        for (const auto& r : backend_.requests({"POST /app-logs"}))
            for (const auto& f : r.at("form"))
                if (f[0] == "message" && f[1].get<std::string>().find(part) != std::string::npos) out.push_back(f[1]);
        return out;
    }

    void send_event(const std::string& channel, const std::string& payload) {
        ASSERT_EQ(push_.send(channel, kCameraEvent, payload), 1) << payload;
    }

    // Reports of `camera` that its stand-in made as it stopped.
    std::size_t stopping_reports(const std::string& camera) {
        std::size_t n = 0;
        for (const auto& r : backend_.requests({"POST /event-logs"})) {
            bool ours = false, stopping = false;
            for (const auto& f : r.at("form")) {
                if (f[0] == "camera_id" && f[1] == camera) ours = true;
                if (f[0] == "_data" && f[1].get<std::string>().find("stopping") != std::string::npos) stopping = true;
            }
            if (ours && stopping) ++n;
        }
        return n;
    }

    bool frame_folders_left() const {
        for (const auto& e : fs::directory_iterator(work_.path() / "tmp"))
            if (e.path().filename().string().rfind("tavik-frames-", 0) == 0) return true;
        return false;
    }

    testing::TempDir statics_{"tavik-listen-static"};
    testing::TempDir work_{"tavik-listen"};
    TestBackend backend_;
    TestPushServer push_;
};

TEST_F(ListenTest, StartsInOrderThenRunsCamerasByTheirEventsAndStopsOnInterrupt) {
    auto agent = start();
    const std::string channel = camera_channel();
    ASSERT_TRUE(agent->wait_out("[*] Started listening...")) << agent->out() << agent->err();
    ASSERT_EQ(channel.rfind("private-organization-org-1-instance-", 0), 0u) << channel;
    const std::string instance_id = channel.substr(std::string("private-organization-org-1-instance-").size());

    // Start-up: the lines in the constructor's order, the master's title, and the task queue
    // as its only child (no UI broker without -x).
    const std::string out = agent->out();
    std::size_t at = 0;
    for (const char* line : {"[*] Fetching auth token...", "[*] Got auth token.", "[+] API initiated.",
                             "[+] Stream object initiated.", "[+] Weight Bank Initialized", "[*] Started listening..."}) {
        const auto found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " in order, in:\n" << out;
        at = found;
    }
    EXPECT_EQ(testing::proc_cmdline(agent->pid()), "tavik-ai: master");
    std::vector<testing::ProcInfo> children;
    EXPECT_TRUE(wait_until([&] {
        children = testing::children_of(agent->pid());
        return children.size() == 1 && children[0].title == "tavik-ai: task queue worker";
    })) << titles_text(children);
    ASSERT_EQ(children.size(), 1u);
    const pid_t task_queue = children[0].pid;
    ASSERT_EQ(backend_.wait_for("POST /instances", 1).size(), 1u);

    // The master loop: the monitoring event with the resource snapshot, and the first post.
    const auto monitors = push_.wait("trigger", {{"channel", "private-instance-org-1"}});
    ASSERT_GE(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].at("event"), "monitor-" + instance_id);
    const Record snapshot = Record::parse(monitors[0].at("data").get<std::string>());
    std::vector<std::string> keys;
    for (const auto& [k, v] : snapshot.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "gpu", "memory", "disk", "network"}));
    ASSERT_EQ(backend_.wait_for(testing::RequestFilter("", "/resources/" + instance_id), 1).size(), 1u);

    // "added": weights first, then one detection process that reports through the task queue.
    send_event(channel, R"({"cameraId": "cam-1", "eventType": "added", "cameraStatus": true})");
    ASSERT_TRUE(agent->wait_out("[+] Started daemon for camera id: cam-1")) << agent->out() << agent->err();
    ASSERT_TRUE(agent->wait_out("[>] Models of cam-1: 1")) << agent->out() << agent->err();
    auto detectors = pids_titled(agent->pid(), "tavik-ai: detector-cam-1");
    ASSERT_EQ(detectors.size(), 1u);
    const pid_t first = detectors[0];
    ASSERT_GE(backend_.wait_for("POST /event-logs", 1).size(), 1u);
    const std::string url = backend_.url() + "/static/weights/test.onnx";
    EXPECT_EQ(count_of(agent->out(), "\x1b[94mDownloading weight from " + url + " to weights/test.onnx\x1b[0m"), 1);
    EXPECT_EQ(count_of(agent->out(), "\n\x1b[92m[+] Downloaded weight to weights/test.onnx \x1b[0m"), 1);
    EXPECT_EQ(testing::read_file((work_.path() / "weights/test.onnx").string()), testing::read_file(tiny_model()));
    EXPECT_EQ(count_of(agent->out(), "\x1b[1;34m[/] Model:  Test detector  Device:  cpu \x1b[0m"), 1);

    // The same event again: refused; the weight is not looked at again.
    send_event(channel, R"({"cameraId": "cam-1", "eventType": "added", "cameraStatus": 1})");
    ASSERT_TRUE(agent->wait_out("\x1b[91m[/] Worker is already running.\x1b[0m"));
    EXPECT_EQ(count_of(agent->out(), "[*] Checking for weights download..."), 2);
    EXPECT_EQ(count_of(agent->out(), "Downloading weight from"), 1);

    // "updated": the old process is stopped (and reaped), a new one started; its model comes
    // from the agent's registry without another model line.
    send_event(channel, R"({"cameraId": "cam-1", "eventType": "updated", "cameraStatus": "yes"})");
    ASSERT_TRUE(agent->wait_out("[+] Daemon Stopped for camera id: cam-1"));
    ASSERT_TRUE(agent->wait_out("[+] Started daemon for camera id: cam-1", 2));
    ASSERT_TRUE(wait_until([&] { return !testing::process_exists(first); })) << "restarted process not reaped";
    ASSERT_TRUE(agent->wait_out("[>] Models of cam-1: 1", 2));
    detectors = pids_titled(agent->pid(), "tavik-ai: detector-cam-1");
    ASSERT_EQ(detectors.size(), 1u);
    const pid_t second = detectors[0];
    EXPECT_NE(second, first);
    EXPECT_EQ(count_of(agent->out(), "[/] Model:"), 1);

    // Bad events are reported and survived.
    send_event(channel, "{not json");
    ASSERT_TRUE(agent->wait_out("Invalid JSON data: "));
    send_event(channel, R"([1, 2])");
    ASSERT_TRUE(agent->wait_err("camera event data is not an object")) << agent->err();
    send_event(channel, R"({"cameraId": 0, "eventType": "added", "cameraStatus": true})");
    ASSERT_TRUE(agent->wait_out("Missing required keys in camera_event_data"));
    // An unknown camera: its process ends with its error; the master goes on.
    send_event(channel, R"({"cameraId": "cam-unknown", "eventType": "added", "cameraStatus": true})");
    ASSERT_TRUE(agent->wait_out("[+] Started daemon for camera id: cam-unknown"));
    ASSERT_TRUE(agent->wait_err("Camera not found: cam-unknown")) << agent->err();
    ASSERT_TRUE(wait_until([&] { return pids_titled(agent->pid(), "tavik-ai: detector-cam-unknown").empty(); }));

    // A dropped push connection: the agent reconnects, subscribes again and still gets events,
    // each handled once.
    ASSERT_EQ(push_.drop(), 1);
    ASSERT_EQ(camera_channel(2), channel);
    const int checks = count_of(agent->out(), "[*] Checking for weights download...");
    send_event(channel, R"({"cameraId": "cam-unknown", "eventType": "disabled"})");
    ASSERT_TRUE(agent->wait_out("[+] Daemon Stopped for camera id: cam-unknown"));
    // Events are handled in order, so once a later one has been, a second delivery of this one
    // would have been too: every event checks the weights, while a second stop prints nothing.
    // (A refusal of another kind than those above: a line of a kind printed within the second
    // before may be held back.)
    send_event(channel, R"({"cameraId": {"a": 1}, "eventType": "disabled"})");
    ASSERT_TRUE(agent->wait_out("Refused camera event: "));
    EXPECT_EQ(count_of(agent->out(), "[*] Checking for weights download..."), checks + 1);
    EXPECT_EQ(count_of(agent->out(), "[+] Daemon Stopped for camera id: cam-unknown"), 1);
    EXPECT_TRUE(testing::process_exists(second));

    // Ctrl-C reaches the whole process group: everything ends, cleanly.
    agent->signal_group(SIGINT);
    EXPECT_EQ(agent->wait_exit(), 0) << agent->out() << agent->err();
    const std::string final_out = agent->out();
    EXPECT_NE(final_out.find("\r\x1b[93m[+] You pressed CTRL+C\x1b[0m\n\x1b[93m[+] Stopping script...\x1b[0m\n"),
              std::string::npos)
        << final_out;
    EXPECT_NE(final_out.find("[+] Daemon Stopped for camera id: cam-1"), std::string::npos);
    EXPECT_NE(final_out.find("\x1b[93m[*] Script stopped.\x1b[0m"), std::string::npos);
    EXPECT_FALSE(testing::process_exists(second));
    EXPECT_FALSE(testing::process_exists(task_queue));
    EXPECT_FALSE(frame_folders_left());
    // What each camera queued as it stopped (the restarted one's and the last one's, which the
    // interrupt reached together with the task queue) still went out before the end.
    EXPECT_EQ(stopping_reports("cam-1"), 2u);
}

// Every camera event with both required keys checks the weights, then acts by its type and the
// camera's active flag. Events are handled in order: a later event of no listed type (which only
// checks the weights) marks where each row's effects are complete.
TEST_F(ListenTest, CameraEventsActByTypeAndActiveFlag) {
    auto agent = start();
    const std::string channel = camera_channel();
    ASSERT_TRUE(agent->wait_out("[*] Started listening...")) << agent->out() << agent->err();
    struct Row {
        const char* payload;
        int started;  // lines "Started daemon for camera id: cam-1" added
        int stopped;  // lines "Daemon Stopped for camera id: cam-1" added
    };
    const std::vector<Row> rows = {
        {R"({"cameraId": "cam-1", "eventType": "added", "cameraStatus": 0})", 0, 0},
        {R"({"cameraId": "cam-1", "eventType": "added", "cameraStatus": ""})", 0, 0},
        {R"({"cameraId": "cam-1", "eventType": "added", "cameraStatus": null})", 0, 0},
        {R"({"cameraId": "cam-1", "eventType": "added"})", 0, 0},
        {R"({"cameraId": "cam-1", "eventType": "disabled", "cameraStatus": true})", 0, 0},  // not listed
        {R"({"cameraId": "cam-1", "eventType": "added", "cameraStatus": "false"})", 1, 0},  // a text: active
        {R"({"cameraId": "cam-1", "eventType": "renamed", "cameraStatus": true})", 0, 0},
        {R"({"cameraId": "cam-1", "eventType": "updated", "cameraStatus": false})", 0, 1},
        {R"({"cameraId": "cam-1", "eventType": "updated", "cameraStatus": 0})", 0, 0},  // not listed
        {R"({"cameraId": "cam-1", "eventType": "updated", "cameraStatus": true})", 1, 0},
        {R"({"cameraId": "cam-1", "eventType": "disabled"})", 0, 1},
    };
    const auto lines = [&](const std::string& text) { return count_of(agent->out(), text); };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.payload);
        const int checks = lines("[*] Checking for weights download...");
        const int started = lines("[+] Started daemon for camera id: cam-1");
        const int stopped = lines("[+] Daemon Stopped for camera id: cam-1");
        send_event(channel, row.payload);
        send_event(channel, R"({"cameraId": "cam-marker", "eventType": "marker", "cameraStatus": true})");
        ASSERT_TRUE(agent->wait_out("[*] Checking for weights download...", checks + 2)) << agent->out();
        EXPECT_EQ(lines("[*] Checking for weights download..."), checks + 2);
        EXPECT_EQ(lines("[+] Started daemon for camera id: cam-1"), started + row.started);
        EXPECT_EQ(lines("[+] Daemon Stopped for camera id: cam-1"), stopped + row.stopped);
        // A stopped camera's process ends by itself.
        if (row.stopped > 0) {
            EXPECT_TRUE(wait_until([&] { return pids_titled(agent->pid(), "tavik-ai: detector-cam-1").empty(); }));
        }
    }
    agent->signal_group(SIGINT);
    EXPECT_EQ(agent->wait_exit(), 0) << agent->out() << agent->err();
}

// A new sign-in refused in the master loop (its resource post with an expired token) stops the
// agent as one refused on the push client's thread does: its lines, the stop, status 1.
TEST_F(ListenTest, ARefusedSignInInTheMasterLoopStopsTheAgentLikeASignal) {
    auto agent = start();
    ASSERT_FALSE(camera_channel().empty()) << agent->out() << agent->err();
    ASSERT_EQ(backend_.wait_for("POST /resources/{id}", 1, std::chrono::seconds(60)).size(), 1u) << agent->out();
    backend_.script("POST /admin/token/generate",
                    Record{{"status", 401}, {"json", {{"message", "Account disabled"}}}, {"times", -1}});
    backend_.expire_token();
    EXPECT_EQ(agent->wait_exit(std::chrono::seconds(120)), 1) << agent->out() << agent->err();
    const std::string out = agent->out();
    EXPECT_EQ(testing::missing_from_refused_sign_in_stop(out), "") << out;
}

// Camera ids name one camera when they are equal as values: 1 and 1.0 are one camera (one
// detection process), the text "1" another.
TEST_F(ListenTest, CameraIdsEqualAsValuesAreOneCamera) {
    // The backend finds a camera under the paths "1" and "1.0" (how these ids go out), so every
    // detection process lives.
    Record seed = TestBackend::default_seed();
    for (const char* id : {"1", "1.0"}) {
        Record camera = seed["cameras"][0];
        camera["id"] = id;
        seed["cameras"].push_back(camera);
    }
    backend_.seed(seed);
    auto agent = start();
    const std::string channel = camera_channel();
    ASSERT_FALSE(channel.empty()) << agent->out() << agent->err();
    struct Row {
        const char* payload;
        int started;  // lines "Started daemon for camera id: " added
        int running;  // lines "Worker is already running." added
        std::size_t processes;  // detection processes of these ids afterwards
    };
    const std::vector<Row> rows = {
        {R"({"cameraId": 1, "eventType": "added", "cameraStatus": true})", 1, 0, 1},
        {R"({"cameraId": 1.0, "eventType": "added", "cameraStatus": true})", 0, 1, 1},
        {R"({"cameraId": "1", "eventType": "added", "cameraStatus": true})", 1, 0, 2},
        {R"({"cameraId": 1.0, "eventType": "disabled"})", 0, 0, 1},
        {R"({"cameraId": "1", "eventType": "added", "cameraStatus": true})", 0, 1, 1},
        {R"({"cameraId": 1e0, "eventType": "added", "cameraStatus": true})", 1, 0, 2},
        {R"({"cameraId": 1, "eventType": "added", "cameraStatus": true})", 0, 1, 2},
    };
    const auto lines = [&](const std::string& text) { return count_of(agent->out(), text); };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.payload);
        const int checks = lines("[*] Checking for weights download...");
        const int started = lines("[+] Started daemon for camera id: ");
        const int running = lines("[/] Worker is already running.");
        send_event(channel, row.payload);
        // An event that changes nothing, whose weight check tells that the row's was handled.
        send_event(channel, R"({"cameraId": "cam-marker", "eventType": "marker", "cameraStatus": true})");
        ASSERT_TRUE(agent->wait_out("[*] Checking for weights download...", checks + 2)) << agent->out();
        EXPECT_EQ(lines("[+] Started daemon for camera id: "), started + row.started);
        EXPECT_EQ(lines("[/] Worker is already running."), running + row.running);
        const auto processes = [&] {
            return pids_titled(agent->pid(), "tavik-ai: detector-1").size() +
                   pids_titled(agent->pid(), "tavik-ai: detector-1.0").size();
        };
        EXPECT_TRUE(wait_until([&] { return processes() == row.processes; }))
            << titles_text(testing::children_of(agent->pid()));
    }
    agent->signal_group(SIGINT);
    EXPECT_EQ(agent->wait_exit(), 0) << agent->out() << agent->err();
}

// A hostile push server and backend: every field of a camera event given every other shape, then
// weight lists whose fields are given every other shape. Each event is taken or refused with its
// line, each weight check downloads, fails a download or fails the event, and the master lives:
// a later good event starts its camera.
TEST_F(ListenTest, EveryShapeOfACameraEventAndOfTheWeightListLeavesTheMasterRunning) {
    auto agent = start();
    const std::string channel = camera_channel();
    ASSERT_TRUE(agent->wait_out("[*] Started listening...")) << agent->out() << agent->err();
    const auto lines = [&](const std::string& text) { return count_of(agent->out(), text); };

    // A "disabled" event for an unlisted camera changes nothing when it is taken.
    for (const auto& swap : test::type_swaps({{"cameraId", "cam-9"}, {"eventType", "disabled"}, {"cameraStatus", true}}))
        send_event(channel, swap.text);
    // Refused: an id that is a record, a list or too long (the push client's queue may refuse a
    // long one first, with its own line), a type that is no text (3 + 3); a null id or type is
    // missing (2); a deep value is no JSON here (3). Lines of one form in one second are paced,
    // so each kind shows at least one line, and (below) never more than it had events.
    const auto refusals_within = [&](int refused, int missing, int invalid) {
        const int r = lines("Refused camera event: ") + lines("Refused a camera event: ");
        const int m = lines("Missing required keys in camera_event_data");
        const int i = lines("Invalid JSON data: JSON nested deeper than 512 levels");
        return r >= 1 && r <= refused && m >= 1 && m <= missing && i >= 1 && i <= invalid;
    };
    EXPECT_TRUE(wait_until([&] { return refusals_within(6, 2, 3); })) << agent->out().substr(0, 20000);

    const nlohmann::ordered_json weights = Record::array(
        {{{"id", "w-9"}, {"name", "w"}, {"type", "PyTorch"}, {"relative_path", "weights"}, {"file_name", "t.onnx"},
          {"download_url", backend_.url() + "/static/weights/test.onnx"}}});
    const auto swaps = test::type_swaps(weights);
    Record replies = Record::array();
    // Each list under an id of its own, so that each is looked at (an id is looked at once a run).
    for (std::size_t i = 0; i < swaps.size(); ++i) {
        std::string text = swaps[i].text;
        if (const auto at = text.find(R"("id":"w-9")"); at != std::string::npos)
            text.replace(at, 10, R"("id":"w-9-)" + std::to_string(i) + "\"");
        replies.push_back(Record{{"body", text}});
    }
    backend_.script("GET /organizations/weights", replies);
    const int checks = lines("[*] Checking for weights download...");
    for (std::size_t i = 0; i < swaps.size(); ++i) send_event(channel, R"({"cameraId": "cam-9", "eventType": "disabled"})");
    EXPECT_TRUE(wait_until([&] { return lines("[*] Checking for weights download...") == checks + int(swaps.size()); }))
        << agent->out().substr(0, 20000);

    send_event(channel, R"({"cameraId": "cam-1", "eventType": "added", "cameraStatus": true})");
    ASSERT_TRUE(agent->wait_out("[+] Started daemon for camera id: cam-1")) << agent->out().substr(0, 20000) << agent->err();
    EXPECT_TRUE(refusals_within(6, 2, 3)) << agent->out().substr(0, 20000);
    EXPECT_EQ(agent->err().find("terminate"), std::string::npos) << agent->err();
    EXPECT_EQ(agent->err().find("[json.exception."), std::string::npos) << agent->err().substr(0, 20000);
    agent->signal_group(SIGINT);
    EXPECT_EQ(agent->wait_exit(), 0) << agent->out().substr(0, 20000) << agent->err();
}

// A user record whose organisation id is no identifier fails the start-up, at the registration
// or where the channel is named, with its line and status 1 (never an abort).
TEST_F(ListenTest, AUserRecordWithAnOrganizationIdOfTheWrongKindFailsTheStartUpWithItsLine) {
    const Record good = Record{{"body", R"({"organization_id": "org-1"})"}};
    const Record bad = Record{{"body", R"({"organization_id": {"id": "org-1"}})"}};
    for (const bool registered : {false, true}) {
        SCOPED_TRACE(registered);
        backend_.reset();
        backend_.script("GET /user", registered ? Record::array({good, bad, bad, bad}) : Record::array({bad, bad, bad}));
        auto agent = start();
        EXPECT_EQ(agent->wait_exit(), 1) << agent->out() << agent->err();
        EXPECT_NE(agent->err().find("key 'organization_id' holds dict where a text or a number is needed"),
                  std::string::npos)
            << agent->err();
        EXPECT_EQ(backend_.requests({"POST /instances"}).size(), registered ? 1u : 0u);
    }
}

TEST_F(ListenTest, SigtermToTheMasterAloneStopsEveryProcessCleanly) {
    auto agent = start();
    const std::string channel = camera_channel();
    send_event(channel, R"({"cameraId": "cam-1", "eventType": "added", "cameraStatus": true})");
    ASSERT_TRUE(agent->wait_out("[>] Started processing for cam-1")) << agent->out() << agent->err();
    std::vector<pid_t> tree;
    for (const auto& p : testing::children_of(agent->pid())) tree.push_back(p.pid);
    ASSERT_EQ(tree.size(), 2u);  // the task queue and the camera
    ASSERT_TRUE(wait_until([&] { return fs::exists(work_.path() / "tmp") && frame_folders_left(); }));

    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait_exit(), 0) << agent->out() << agent->err();
    EXPECT_NE(agent->out().find("[*] Script stopped."), std::string::npos);
    // The camera wound down by itself (it printed its last line) rather than being killed, and
    // the task queue ran what it queued meanwhile.
    EXPECT_NE(agent->out().find("[>] Stopped processing for cam-1"), std::string::npos) << agent->out();
    for (pid_t pid : tree) EXPECT_FALSE(testing::process_exists(pid)) << pid;
    EXPECT_FALSE(frame_folders_left());
    EXPECT_EQ(stopping_reports("cam-1"), 1u) << agent->out();
}

// The weight list trickled a byte every 3 s (minutes in all, never silent for 30 s) holds the
// event thread in a camera event's weight check. A stop signal to the master alone tells the
// camera at once, without waiting for that thread, and the check ends at the stop: the camera
// hears within about a second and the agent ends well within 30 s.
TEST_F(ListenTest, AStopTellsTheCamerasAtOnceWhateverARequestOfTheEventThreadIsDoing) {
    using Clock = std::chrono::steady_clock;
    auto agent = start();
    const std::string channel = camera_channel();
    ASSERT_FALSE(channel.empty()) << agent->out() << agent->err();
    send_event(channel, R"({"cameraId": "cam-1", "eventType": "added", "cameraStatus": true})");
    // Its own weight fetches are done once it reports its models.
    ASSERT_TRUE(agent->wait_out("[>] Models of cam-1: 1")) << agent->out() << agent->err();
    const auto since = backend_.requests().back().at("seq").get<std::int64_t>();
    backend_.script("GET /organizations/weights", Record{{"drip_ms", 3000}, {"drip_bytes", 1}, {"times", -1}});
    send_event(channel, R"({"cameraId": "cam-2", "eventType": "added", "cameraStatus": true})");
    ASSERT_FALSE(
        backend_.wait_for(testing::RequestFilter("GET /organizations/weights", "", "", since), 1).empty());

    const auto signalled = Clock::now();
    agent->signal(SIGINT);
    ASSERT_TRUE(agent->wait_out("[+] Daemon Stopped for camera id: cam-1", 1, std::chrono::seconds(30)))
        << agent->out() << agent->err();
    const auto told = Clock::now() - signalled;
    ASSERT_TRUE(agent->wait_out("[>] Stopped processing for cam-1", 1, std::chrono::seconds(30))) << agent->out();
    const auto camera_stopped = Clock::now() - signalled;
    EXPECT_EQ(agent->wait_exit(std::chrono::seconds(30)), 0) << agent->out() << agent->err();
    const auto ended = Clock::now() - signalled;
    const auto ms = [](Clock::duration d) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    std::fprintf(stderr, "from the signal: camera told %lld ms, its stop line %lld ms, agent ended %lld ms\n",
                 ms(told), ms(camera_stopped), ms(ended));
    // About a second; the bound leaves room for a busy machine, far below the trickle's minutes.
    EXPECT_LT(told, std::chrono::seconds(5));
    EXPECT_EQ(count_of(agent->out(), "Started daemon for camera id: cam-2"), 0) << agent->out();
    EXPECT_EQ(agent->err().find("Error in the handler"), std::string::npos) << agent->err();
}

// A hostile push server's deeply nested messages, in the event's own text and in the frame
// around it: each is refused with a line, the connection goes on and the next event is handled.
TEST_F(ListenTest, DeeplyNestedPushMessagesAreRefusedAndTheAgentGoesOn) {
    auto agent = start();
    const std::string channel = camera_channel();
    ASSERT_FALSE(channel.empty()) << agent->out() << agent->err();
    const auto deep = [](std::size_t depth) { return std::string(depth, '[') + "\"x\"" + std::string(depth, ']'); };

    send_event(channel, R"({"cameraId": )" + deep(30000) + R"(, "eventType": "added", "cameraStatus": true})");
    ASSERT_TRUE(agent->wait_out("Invalid JSON data: JSON nested deeper than 512 levels")) << agent->out() << agent->err();

    const std::string frame_head = R"({"event": "App\\Events\\CameraEvent", "channel": ")" + channel + R"(", "data": )";
    ASSERT_EQ(push_.send_raw(frame_head + deep(30000) + "}", channel), 1);
    ASSERT_TRUE(agent->wait_err("Refused a message from the push service: JSON nested deeper than 512 levels"))
        << agent->err();
    // Outside any channel too (a connection-level event). Its line is of the same form as the
    // one before: within a second of it, held back.
    ASSERT_EQ(push_.send_raw(R"({"event": "pusher:error", "data": )" + deep(30000) + "}"), 1);

    send_event(channel, R"({"cameraId": "cam-1", "eventType": "added", "cameraStatus": true})");
    ASSERT_TRUE(agent->wait_out("[+] Started daemon for camera id: cam-1")) << agent->out() << agent->err();
    const int refused = count_of(agent->err(), "Refused a message from the push service");
    EXPECT_TRUE(refused == 1 || refused == 2) << agent->err();
    EXPECT_EQ(push_.log("connect").size(), 1u) << "the connection was kept";
    EXPECT_EQ(count_of(agent->out(), "Started daemon"), 1);
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait_exit(), 0) << agent->out() << agent->err();
}

// A frame of a megabyte of empty objects is read in time linear in its size (the frame, and
// the camera event it carries): a SIGINT sent as it arrives still ends the agent within seconds,
// where reading it in quadratic time held the connection thread, and the stop, for a minute.
TEST_F(ListenTest, AMegabyteFrameOfEmptyObjectsNeitherHoldsTheConnectionNorTheStop) {
    auto agent = start();
    const std::string channel = camera_channel();
    ASSERT_FALSE(channel.empty()) << agent->out() << agent->err();
    std::string objects = "[{}";
    for (int i = 1; i < 333000; ++i) objects += ",{}";
    objects += "]";
    const std::string frame =
        Record{{"event", kCameraEvent}, {"channel", channel}, {"data", Record::parse(objects)}}.dump();
    ASSERT_GT(frame.size(), 999000u);

    // Read whole, and the frame after it too.
    ASSERT_EQ(push_.send_raw(frame, channel), 1);
    ASSERT_EQ(push_.send_raw(R"({"event": 5})"), 1);
    ASSERT_TRUE(agent->wait_err("Refused a message from the push service: key 'event' holds int")) << agent->err();
    send_event(channel, R"({"cameraId": "cam-1", "eventType": "added", "cameraStatus": true})");
    ASSERT_TRUE(agent->wait_out("[+] Started daemon for camera id: cam-1")) << agent->out() << agent->err();

    // Interrupted as the next one arrives.
    ASSERT_EQ(push_.send_raw(frame, channel), 1);
    const auto interrupted = std::chrono::steady_clock::now();
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait_exit(std::chrono::seconds(30)), 0) << agent->out() << agent->err();
    std::cout << "SIGINT to exit: "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - interrupted).count() << " s\n";
}

// A server that pings without end and reads nothing: one pong at most waits to go out, so the
// master stays small; its writes make no progress, so after the pong time-out the connection is
// given up with a line and a new one is made, which then carries camera events.
TEST_F(ListenTest, AServerThatPingsAndNeverReadsCostsNoMemoryAndIsReplaced) {
    auto agent = start();
    const std::string channel = camera_channel();
    ASSERT_FALSE(channel.empty()) << agent->out() << agent->err();
    const double before = peak_mib(agent->pid());
    const auto since = push_.log("subscribe").back().at("seq").get<std::int64_t>();
    ASSERT_EQ(push_.flood_pings(60), 1);

    // The pong time-out is 30 s; the flood lasts 60 s.
    const auto renewed = push_.wait("subscribe", {{"since", std::to_string(since)}}, 1, std::chrono::seconds(90));
    ASSERT_EQ(renewed.size(), 1u) << agent->err().substr(0, 3000);
    EXPECT_NE(agent->err().find("write failed: no progress for 30000 ms"), std::string::npos) << agent->err().substr(0, 3000);
    const auto flood = push_.wait("ping_flood", {}, 1, std::chrono::seconds(30));
    ASSERT_EQ(flood.size(), 1u);
    EXPECT_GT(flood.at(0).at("pings").get<std::int64_t>(), 100000) << "the agent read the flood";
    const double peak = peak_mib(agent->pid());
    // Unbounded, the pongs grew the master by some 8 MiB a second of the flood. Under
    // AddressSanitizer the figure means nothing: its quarantine holds every freed block for a while.
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(peak - before, 64) << "MiB above the master's peak before the flood";
#endif
    std::cout << "master peak " << before << " MiB before, " << peak << " MiB after "
              << flood.at(0).at("pings").get<std::int64_t>() << " pings\n";

    send_event(renewed.at(0).at("channel").get<std::string>(),
               R"({"cameraId": "cam-1", "eventType": "added", "cameraStatus": true})");
    ASSERT_TRUE(agent->wait_out("[+] Started daemon for camera id: cam-1")) << agent->out() << agent->err();
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait_exit(), 0) << agent->err();
}

// While a slow weight download holds the event thread, events wait: past the queue's bound the
// oldest events that are about no camera go, with a counted line, and every camera's newest event
// (a large one too: it waits as the keys its handling reads) is handled once the download ends.
TEST_F(ListenTest, EventsQueuedBehindASlowDownloadAreBoundedAndEachCamerasNewestIsHandled) {
    backend_.script("GET /static/weights/test.onnx", Record::parse(R"([{"hold": true}])"));
    auto agent = start();
    const std::string channel = camera_channel();
    ASSERT_FALSE(channel.empty()) << agent->out() << agent->err();
    send_event(channel, R"({"cameraId": "cam-1", "eventType": "disabled"})");
    ASSERT_EQ(backend_.wait_for("GET /static/{rest}", 1, std::chrono::seconds(60)).size(), 1u);
    // More events than the queue holds, about no camera, in one burst.
    const int kJunk = 1100;
    const std::string junk = R"({"event": "App\\Events\\CameraEvent", "channel": ")" + channel + R"(", "data": "[1]"})";
    ASSERT_EQ(push_.send_raw(junk, channel, kJunk), 1);
    send_event(channel, R"({"cameraId": "cam-1", "eventType": "added", "cameraStatus": true, "pad": ")" +
                            std::string(8 << 20, 'p') + R"("})");
    send_event(channel, R"({"cameraId": "cam-2", "eventType": "added", "cameraStatus": true})");
    ASSERT_TRUE(agent->wait_out("\x1b[93m[!] Push events arrive faster than they are handled: ", 1,
                                std::chrono::seconds(60)))
        << agent->out() << agent->err();
    backend_.release();

    ASSERT_TRUE(agent->wait_out("[+] Started daemon for camera id: cam-2", 1, std::chrono::seconds(60)))
        << agent->out() << agent->err();
    // Every junk event was handled (and refused as it always was) or counted as dropped; the
    // line printed once the queue caught up gives the count in all. The refusals' lines are
    // paced (one a second, the next counting those held back): junk events sent one at a time
    // until one prints its line bring out the count.
    const std::string refused = "camera event data is not an object";
    const std::size_t before = lines_with(agent->err(), refused).size();
    int extra = 0;
    ASSERT_TRUE(wait_until([&] {
        EXPECT_EQ(push_.send_raw(junk, channel), 1);
        ++extra;
        return wait_until([&] { return lines_with(agent->err(), refused).size() > before; }, std::chrono::seconds(2));
    })) << agent->err().substr(0, 5000);
    int dropped = -1, handled = -1;
    EXPECT_TRUE(wait_until([&] {
        dropped = dropped_in_all(*agent);
        handled = static_cast<int>(counted(lines_with(agent->err(), refused))) - extra;
        return dropped + handled == kJunk;
    })) << dropped << " dropped, " << handled << " handled\n" << agent->out();
    EXPECT_GT(dropped, 0);
    const std::string out = agent->out();
    EXPECT_EQ(count_of(out, "[+] Started daemon for camera id: cam-1"), 1);
    EXPECT_LT(out.find("[+] Started daemon for camera id: cam-1"), out.find("[+] Started daemon for camera id: cam-2"));
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait_exit(), 0) << agent->out() << agent->err();
}

TEST_F(ListenTest, MasterLoopReportsFailedTurnsAndGoesOn) {
    auto agent = start();
    camera_channel();
    ASSERT_GE(push_.wait("trigger", {{"channel", "private-instance-org-1"}}).size(), 1u);
    // A refused monitoring event: the generic message, and that turn posts nothing.
    push_.behave({{"trigger_failures", {500}}});
    ASSERT_TRUE(agent->wait_out("An error occurred! Retrying in 1 seconds...")) << agent->out();
    // A backend that hangs up on the resource post: a connection error, and the post is tried
    // again on the next turn (the last post time did not advance).
    backend_.script("POST /resources/{id}", Record::parse(R"([{"close": true, "times": -1}])"));
    const auto seq = backend_.requests().back().at("seq").get<std::int64_t>();
    ASSERT_TRUE(agent->wait_out("Connection error! Retrying in 1 seconds...", 2, std::chrono::seconds(60)))
        << agent->out();
    EXPECT_GE(backend_.wait_for(testing::RequestFilter("POST /resources/{id}", "", "", seq), 2).size(), 2u);
    // Monitoring events go on meanwhile.
    const auto before = push_.log("trigger", {{"channel", "private-instance-org-1"}}).size();
    ASSERT_GT(push_.wait("trigger", {{"channel", "private-instance-org-1"}}, before + 1).size(), before);
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait_exit(), 0);
}

// The real program with its real detection process on a loopback camera: it reports what the
// (tiny, planted) model finds, restarts on "updated" and leaves nothing behind on Ctrl-C.
TEST_F(ListenTest, TheRealDetectionProcessReportsRestartsAndStopsCleanly) {
    testing::MjpegServer camera(10);
    Record seed = TestBackend::default_seed();
    seed["cameras"][0]["stream_url"] = camera.url();
    backend_.seed(seed);
    AgentRun agent(work_.path(), backend_, push_, {"listen"}, {}, testing::real_program());
    const std::string channel = camera_channel();
    ASSERT_FALSE(channel.empty()) << agent.out() << agent.err();
    send_event(channel, R"({"cameraId": "cam-1", "eventType": "added", "cameraStatus": true})");
    ASSERT_TRUE(agent.wait_out("[>] Started processing for cam-1")) << agent.out() << agent.err();
    EXPECT_FALSE(pids_titled(agent.pid(), "tavik-ai: detector-cam-1").empty());
    ASSERT_GE(backend_.wait_for("POST /event-logs", 1).size(), 1u) << agent.out() << agent.err();
    EXPECT_GE(backend_.wait_for("PUT /storage/{rest}", 1).size(), 1u);

    send_event(channel, R"({"cameraId": "cam-1", "eventType": "updated", "cameraStatus": true})");
    ASSERT_TRUE(agent.wait_out("[>] Started processing for cam-1", 2)) << agent.out();
    EXPECT_EQ(count_of(agent.out(), "[/] Model:"), 1) << "the restarted process loads its copy quietly";

    agent.signal_group(SIGINT);
    EXPECT_EQ(agent.wait_exit(), 0) << agent.out() << agent.err();
    EXPECT_TRUE(testing::children_of(agent.pid()).empty());
    // The recorder's (empty) base folder may stay; nothing in it.
    std::string left;
    for (const auto& e : fs::recursive_directory_iterator(work_.path() / "tmp"))
        if (!(e.is_directory() && fs::is_empty(e.path()))) left += e.path().string() + "\n";
    EXPECT_EQ(left, "") << "frame folders or clips left behind";
}

}  // namespace
}  // namespace tavik

namespace tavik {
namespace {

// A connection notice whose socket id is a number, right after each connection and as a signed
// trigger on the agent's channel: refused with a line, the master lives, the connection is kept
// and the next camera starts.
TEST_F(ListenTest, AConnectionNoticeWithANumberSocketIdIsRefusedAndTheNextCameraStarts) {
    const std::string frame = R"({"event":"pusher:connection_established","data":"{\"socket_id\":5}"})";
    ASSERT_EQ(frame.size(), 68u);
    push_.behave({{"frame_after_connect", frame}});
    auto agent = start();
    const std::string channel = camera_channel();
    ASSERT_FALSE(channel.empty()) << agent->out() << agent->err();
    ASSERT_TRUE(agent->wait_err("Refused a message from the push service: key 'socket_id' holds int where a text is needed"))
        << agent->err();
    // On the channel it is the channel's own event, which nobody reads.
    trigger(channel, "pusher:connection_established", R"({"socket_id":5})");
    ASSERT_EQ(push_.wait("trigger", {{"channel", channel}, {"event", "pusher:connection_established"}}).size(), 1u);
    send_event(channel, R"({"cameraId": "cam-1", "eventType": "added", "cameraStatus": true})");
    ASSERT_TRUE(agent->wait_out("[+] Started daemon for camera id: cam-1")) << agent->out() << agent->err();
    EXPECT_TRUE(testing::process_exists(agent->pid()));
    EXPECT_EQ(push_.log("connect").size(), 1u) << "the connection was kept";
    EXPECT_EQ(push_.log("subscribe").size(), 1u) << "the triggered notice subscribed nothing";
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait_exit(), 0) << agent->out() << agent->err();
}

// "pusher:error" triggered on the agent's own channel is that channel's event: the connection
// stays and a camera event sent just after is handled.
TEST_F(ListenTest, AProtocolErrorTriggeredOnTheChannelNeitherDropsTheConnectionNorLosesEvents) {
    auto agent = start();
    const std::string channel = camera_channel();
    ASSERT_FALSE(channel.empty()) << agent->out() << agent->err();
    trigger(channel, "pusher:error", R"({"code":4009,"message":"Connection not authorized"})");
    send_event(channel, R"({"cameraId": "cam-1", "eventType": "added", "cameraStatus": true})");
    ASSERT_TRUE(agent->wait_out("[+] Started daemon for camera id: cam-1")) << agent->out() << agent->err();
    EXPECT_EQ(push_.log("connect").size(), 1u);
    EXPECT_TRUE(push_.log("disconnect").empty());
    EXPECT_EQ(agent->err().find("Push service error"), std::string::npos) << agent->err();
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait_exit(), 0) << agent->out() << agent->err();
}

// While the weight list is held, events for distinct cameras cannot walk around the queue's
// bounds: 40 events with a unique camera id of 100 KB each are refused with a line as they
// arrive, so none waits (the master's memory under 40 such ids of 10 MB is a benchmark figure),
// and of 3001 distinct small ids at most 1000 wait, the rest dropped with the counted line.
TEST_F(ListenTest, DistinctCameraIdsCannotWalkAroundTheQueuesBounds) {
    backend_.script("GET /organizations/weights", Record::parse(R"([{"hold": true}])"));
    auto agent = start();
    const std::string channel = camera_channel();
    ASSERT_FALSE(channel.empty()) << agent->out() << agent->err();
    send_event(channel, R"({"cameraId": "cam-0", "eventType": "disabled"})");
    ASSERT_EQ(backend_.wait_for("GET /organizations/weights", 1, std::chrono::seconds(60)).size(), 1u);

    // Sent as frames, the event's data a JSON text as the service sends it.
    const std::string id_pad(100 << 10, 'i');
    for (int i = 0; i < 40; ++i) {
        const std::string data = R"({"cameraId": ")" + std::to_string(i) + id_pad + R"(", "eventType": "disabled"})";
        ASSERT_EQ(push_.send_raw(Record{{"event", kCameraEvent}, {"channel", channel}, {"data", data}}.dump(), channel), 1);
    }
    // Their lines are paced (one a second, the next counting those held back): a frame refused
    // as it is read, after them, tells when every one was read.
    ASSERT_EQ(push_.send_raw(R"({"event": true})"), 1);
    ASSERT_TRUE(agent->wait_err("Refused a message from the push service: key 'event' holds bool", std::chrono::seconds(120)))
        << agent->err().substr(0, 2000);
    EXPECT_GE(count_of(agent->out(), "[!] Refused a camera event: its camera id is 1024"), 1) << agent->out().substr(0, 2000);

    backend_.release();

    // Held again, behind another event.
    backend_.script("GET /organizations/weights", Record::parse(R"([{"hold": true}])"));
    send_event(channel, R"({"cameraId": "cam-0", "eventType": "disabled"})");
    ASSERT_EQ(backend_.wait_for("GET /organizations/weights", 2, std::chrono::seconds(60)).size(), 2u);
    const int handled_before = count_of(agent->out(), "[*] Checking for weights download...");
    const int kDistinct = 3001;
    std::vector<std::string> events;
    for (int i = 1; i <= kDistinct; ++i)
        events.push_back(R"({"cameraId": "cam-)" + std::to_string(i) + R"(", "eventType": "disabled"})");
    ASSERT_EQ(push_.send_each(channel, kCameraEvent, events), kDistinct);
    // A frame refused as it is read, after them: once its line is out, every event was read.
    ASSERT_EQ(push_.send_raw(R"({"event": 5})"), 1);
    ASSERT_TRUE(agent->wait_err("Refused a message from the push service: key 'event' holds int", std::chrono::seconds(60)))
        << agent->err();
    ASSERT_NE(agent->out().find("\x1b[93m[!] Push events arrive faster than they are handled: "), std::string::npos)
        << agent->out().substr(0, 2000);
    backend_.release();
    int dropped = -1, handled = -1;
    EXPECT_TRUE(wait_until([&] {
        dropped = dropped_in_all(*agent);
        handled = count_of(agent->out(), "[*] Checking for weights download...") - handled_before;
        return dropped + handled == kDistinct;
    }, std::chrono::seconds(120))) << dropped << " dropped, " << handled << " handled";
    EXPECT_LE(handled, 1000) << "the queue's bound";
    EXPECT_GE(dropped, kDistinct - 1000);
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait_exit(), 0) << agent->err();
}

// With the backend holding every log post, refused frames and protocol errors (each an error
// record to ship) hold back nothing else: every ping the service sends is answered in time, a
// camera event is handled, and an interrupt ends the agent without waiting for the held posts.
TEST_F(ListenTest, AHeldLogRouteDelaysNeitherPingsNorCameraEventsNorTheStop) {
    backend_.script("POST /app-logs", Record::parse(R"([{"hold": true, "times": -1}])"));
    auto agent = start();
    const std::string channel = camera_channel();
    ASSERT_FALSE(channel.empty()) << agent->out() << agent->err();

    // Of distinct forms, so that each is shipped (and waits) rather than held back by the rate.
    const std::vector<std::string> bad = {
        R"({"event": 5})", R"({"event": []})", R"({"event": {}})", "not a message",
        R"({"event": "pusher:error", "data": {"code": "x"}})", R"({"event": "pusher:error", "data": {"message": "late"}})",
        R"({"event": "pusher:connection_established", "data": "{\"socket_id\": 5}"})",
    };
    // Well under the 30 s a held post lasts, and generous beside it on busy cores.
    const auto in_time = std::chrono::seconds(10);
    double slowest = 0;
    for (std::size_t i = 0; i < bad.size(); ++i) {
        SCOPED_TRACE(bad[i]);
        ASSERT_EQ(push_.send_raw(bad[i]), 1);
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(push_.send_raw(R"({"event": "pusher:ping", "data": {}})"), 1);
        ASSERT_EQ(push_.wait("client", {{"event", "pusher:pong"}}, i + 1, in_time).size(), i + 1)
            << "ping " << i + 1 << " not answered in time";
        slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count());
    }
    std::cout << "slowest pong with the log route held: " << slowest << " s\n";
    ASSERT_FALSE(backend_.requests({"POST /app-logs"}).empty()) << "a record was shipped, and its post is held";

    send_event(channel, R"({"cameraId": "cam-1", "eventType": "added", "cameraStatus": true})");
    ASSERT_TRUE(agent->wait_out("[+] Started daemon for camera id: cam-1", 1, std::chrono::seconds(20))) << agent->out() << agent->err();

    const auto stop_start = std::chrono::steady_clock::now();
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait_exit(), 0) << agent->out() << agent->err();
    const double stop_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_start).count();
    EXPECT_LT(stop_s, 20) << "a held post lasts 30 s";
    std::cout << "stopped in " << stop_s << " s with the log route held\n";
    backend_.release();
}

// The same refused frame many times a second gives a console line and a shipped record at most
// once a second each, the next one counting the ones held back; and a service that closes each
// connection with 4200 as it opens gets reconnections paused by at least about a second,
// growing: at most 20 in 10 s.
TEST_F(ListenTest, RepeatedErrorsArePrintedAndShippedAtABoundedRateAndCloseCodesGetAPausedReconnect) {
    auto agent = start();
    const std::string channel = camera_channel();
    ASSERT_FALSE(channel.empty()) << agent->out() << agent->err();

    const std::string refused = "Refused a message from the push service: key 'event' holds int where a text is needed";
    const auto printed = [&] { return lines_with(agent->err(), refused); };
    const int kFlood = 20000;
    const auto flood_start = std::chrono::steady_clock::now();
    ASSERT_EQ(push_.send_raw(R"({"event": 5})", "", kFlood), 1);
    // A frame refused otherwise, after them: once its line is out and its record shipped (records
    // go out in order), every one of the flood was read and what of it was admitted shipped.
    const std::string last = "Refused a message from the push service: key 'event' holds bool";
    ASSERT_EQ(push_.send_raw(R"({"event": true})"), 1);
    ASSERT_TRUE(agent->wait_err(last, std::chrono::seconds(120))) << agent->err().substr(0, 5000);
    const double flood_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();
    ASSERT_TRUE(wait_until([&] { return !shipped_logs(last).empty(); }));
    const auto first = shipped_logs(refused);
    EXPECT_GE(first.size(), 1u);
    EXPECT_LE(static_cast<double>(first.size()), flood_s + 1) << "at most one a second (" << flood_s << " s)";
    const auto first_lines = printed();
    EXPECT_GE(first_lines.size(), 1u);
    EXPECT_LE(static_cast<double>(first_lines.size()), flood_s + 1) << "at most one a second (" << flood_s << " s)";
    std::cout << kFlood << " refused frames in " << flood_s << " s: " << first_lines.size() << " console lines, "
              << first.size() << " records shipped\n";
    // One more, over a second later: printed and shipped, with the count held back meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_EQ(push_.send_raw(R"({"event": 5})"), 1);
    ASSERT_TRUE(wait_until([&] { return shipped_logs(refused).size() == first.size() + 1; }));
    EXPECT_EQ(counted(shipped_logs(refused)), static_cast<std::size_t>(kFlood + 1)) << ::testing::PrintToString(shipped_logs(refused));
    ASSERT_TRUE(wait_until([&] { return printed().size() == first_lines.size() + 1; })) << agent->err();
    EXPECT_EQ(counted(printed()), static_cast<std::size_t>(kFlood + 1)) << ::testing::PrintToString(printed());

    // Closed with 4200 right after each connection, from now on.
    push_.behave({{"close_after_connect", 4200}});
    const auto since = push_.log("connect").back().at("seq").get<std::int64_t>();
    ASSERT_EQ(push_.drop(), 1);
    const auto first_again = push_.wait("connect", {{"since", std::to_string(since)}});
    ASSERT_EQ(first_again.size(), 1u);
    const auto start_ms = first_again.at(0).at("time_ms").get<std::int64_t>();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    int connections = 0;
    for (const auto& c : push_.log("connect", {{"since", std::to_string(since)}}))
        connections += c.at("time_ms").get<std::int64_t>() - start_ms < 10000 ? 1 : 0;
    EXPECT_GE(connections, 2);
    EXPECT_LE(connections, 20);
    EXPECT_LE(shipped_logs("Push service error 4200").size(), static_cast<std::size_t>(connections));
    std::cout << connections << " connections in 10 s under the 4200 loop\n";
    EXPECT_TRUE(testing::process_exists(agent->pid()));
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait_exit(), 0) << agent->err();
}

// The detection process of the real program killed outright (a crash, the out-of-memory killer):
// the master says so on its next turn and starts the camera again after a pause, which grows
// while it keeps dying; a camera whose process ended by itself (the backend does not know it)
// stays as it is.
TEST_F(ListenTest, ADetectionProcessKilledByASignalIsSaidAndItsCameraStartedAgainAfterGrowingPauses) {
    testing::MjpegServer camera(10);
    Record seed = TestBackend::default_seed();
    seed["cameras"][0]["stream_url"] = camera.url();
    backend_.seed(seed);
    AgentRun agent(work_.path(), backend_, push_, {"listen"}, {}, testing::real_program());
    const std::string channel = camera_channel();
    ASSERT_FALSE(channel.empty()) << agent.out() << agent.err();
    send_event(channel, R"({"cameraId": "cam-1", "eventType": "added", "cameraStatus": true})");
    send_event(channel, R"({"cameraId": "cam-unknown", "eventType": "added", "cameraStatus": true})");

    // The pause doubles with each death soon after a start.
    for (const int pause : {2, 4, 8}) {
        SCOPED_TRACE(pause);
        const int start = pause == 2 ? 1 : (pause == 4 ? 2 : 3);
        ASSERT_TRUE(agent.wait_out("[>] Started processing for cam-1", start)) << agent.out() << agent.err();
        const auto pids = pids_titled(agent.pid(), "tavik-ai: detector-cam-1");
        ASSERT_EQ(pids.size(), 1u) << agent.out();
        ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
        const std::string said = fmt::format("[-] Detection process {} of camera cam-1 was killed by signal 9: ", pids[0]);
        ASSERT_TRUE(agent.wait_out(said)) << agent.out();
        EXPECT_NE(agent.out().find(" clip(s) its reports named were lost", agent.out().find(said)), std::string::npos);
        // Said on the master's next turn, with the pause before the camera starts again.
        ASSERT_TRUE(agent.wait_out(fmt::format("[*] Camera cam-1 starts again in {} s", pause))) << agent.out();
        const std::string out = agent.out();
        const auto again = out.find(fmt::format("[*] Camera cam-1 starts again in {} s", pause), out.find(said));
        EXPECT_NE(again, std::string::npos) << out;
        ASSERT_TRUE(agent.wait_out("[+] Started daemon for camera id: cam-1", start + 1)) << agent.out();
    }
    ASSERT_TRUE(agent.wait_out("[>] Started processing for cam-1", 4)) << agent.out() << agent.err();
    const auto since = backend_.requests().back().at("seq").get<std::int64_t>();
    EXPECT_FALSE(backend_.wait_for(testing::RequestFilter("POST /event-logs", "", "", since), 1).empty())
        << "the camera reports again";

    // The unknown camera's process ended by itself: no line of a kill, not started again, still listed.
    EXPECT_EQ(count_of(agent.out(), "camera cam-unknown was killed"), 0) << agent.out();
    EXPECT_EQ(count_of(agent.out(), "Camera cam-unknown starts again"), 0) << agent.out();
    EXPECT_EQ(count_of(agent.out(), "[+] Started daemon for camera id: cam-unknown"), 1) << agent.out();
    send_event(channel, R"({"cameraId": "cam-unknown", "eventType": "added", "cameraStatus": true})");
    ASSERT_TRUE(agent.wait_out("[/] Worker is already running.")) << agent.out();

    agent.signal_group(SIGINT);
    EXPECT_EQ(agent.wait_exit(), 0) << agent.out() << agent.err();
    EXPECT_TRUE(testing::children_of(agent.pid()).empty());
}

// A camera unlisted while it waits to start again is not started.
TEST_F(ListenTest, ACameraStoppedWhileItWaitsToStartAgainStaysStopped) {
    auto agent = start();
    const std::string channel = camera_channel();
    send_event(channel, R"({"cameraId": "cam-1", "eventType": "added", "cameraStatus": true})");
    ASSERT_TRUE(agent->wait_out("[>] Started processing for cam-1")) << agent->out() << agent->err();
    const auto pids = pids_titled(agent->pid(), "tavik-ai: detector-cam-1");
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
    ASSERT_TRUE(agent->wait_out("[*] Camera cam-1 starts again in 2 s")) << agent->out();
    send_event(channel, R"({"cameraId": "cam-1", "eventType": "disabled"})");
    ASSERT_TRUE(agent->wait_out("[+] Daemon Stopped for camera id: cam-1")) << agent->out();
    // Past its pause, counted in the master's own turns (a turn posts a monitoring event): no
    // camera runs, and none starts. (On a slow machine the event may come after the pause, and
    // then stops the camera started again.)
    const auto turns = [&](std::size_t n) {
        const auto before = push_.log("trigger", {{"channel", "private-instance-org-1"}}).size();
        return push_.wait("trigger", {{"channel", "private-instance-org-1"}}, before + n).size() >= before + n;
    };
    ASSERT_TRUE(turns(4));
    const int starts = count_of(agent->out(), "[+] Started daemon for camera id: cam-1");
    EXPECT_TRUE(wait_until([&] { return pids_titled(agent->pid(), "tavik-ai: detector-cam-1").empty(); }));
    ASSERT_TRUE(turns(4));
    EXPECT_EQ(count_of(agent->out(), "[+] Started daemon for camera id: cam-1"), starts) << agent->out();
    EXPECT_TRUE(pids_titled(agent->pid(), "tavik-ai: detector-cam-1").empty());
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait_exit(), 0) << agent->out() << agent->err();
}

// The task-queue process killed outright while the agent runs: the master says so on its next
// turn, starts a new one on the same queue, and the camera's reports reach the backend again.
TEST_F(ListenTest, AKilledTaskQueueIsSaidAndReplacedAndReportsGoOn) {
    auto agent = start();
    const std::string channel = camera_channel();
    send_event(channel, R"({"cameraId": "cam-1", "eventType": "added", "cameraStatus": true})");
    ASSERT_TRUE(agent->wait_out("[>] Started processing for cam-1")) << agent->out() << agent->err();
    ASSERT_EQ(backend_.wait_for("POST /event-logs", 1).size(), 1u) << agent->out();
    const auto queues = pids_titled(agent->pid(), "tavik-ai: task queue worker");
    ASSERT_EQ(queues.size(), 1u);
    ASSERT_EQ(::kill(queues[0], SIGKILL), 0);
    ASSERT_TRUE(agent->wait_out(fmt::format("[X] Task queue worker {} was killed by signal 9: ", queues[0])))
        << agent->out();
    EXPECT_TRUE(agent->wait_out(" task(s) it held were lost")) << agent->out();
    ASSERT_TRUE(agent->wait_out("[*] Daemon task queue worker started.", 2)) << agent->out();
    EXPECT_EQ(pids_titled(agent->pid(), "tavik-ai: task queue worker").size(), 1u);

    // The camera restarts: its last report as it stops and its first as it starts arrive.
    send_event(channel, R"({"cameraId": "cam-1", "eventType": "updated", "cameraStatus": true})");
    ASSERT_TRUE(agent->wait_out("[>] Started processing for cam-1", 2)) << agent->out();
    EXPECT_EQ(backend_.wait_for("POST /event-logs", 3).size(), 3u) << agent->out();
    EXPECT_EQ(stopping_reports("cam-1"), 1u);
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait_exit(), 0) << agent->out() << agent->err();
    EXPECT_EQ(count_of(agent->out(), "Task queue worker is gone"), 0) << agent->out();
    EXPECT_TRUE(testing::children_of(agent->pid()).empty());
}

// The task-queue process killed during the stop, with the camera's last report in its hands:
// said with what it held, a new one runs what still waits, and the agent ends with status 1.
TEST_F(ListenTest, ATaskQueueKilledDuringTheStopIsSaidAndTheAgentEndsWithStatus1) {
    auto agent = start();
    const std::string channel = camera_channel();
    send_event(channel, R"({"cameraId": "cam-1", "eventType": "added", "cameraStatus": true})");
    ASSERT_TRUE(agent->wait_out("[>] Started processing for cam-1")) << agent->out() << agent->err();
    ASSERT_EQ(backend_.wait_for("POST /event-logs", 1).size(), 1u) << agent->out();
    const auto queues = pids_titled(agent->pid(), "tavik-ai: task queue worker");
    ASSERT_EQ(queues.size(), 1u);
    // The camera's last report is held by the backend: the task queue is busy with it at the stop.
    backend_.script("POST /event-logs", Record{{"status", 201}, {"json", Record::object()}, {"hold", true}});
    agent->signal(SIGTERM);
    ASSERT_TRUE(agent->wait_out("[>] Stopped processing for cam-1")) << agent->out();
    ASSERT_EQ(backend_.wait_for("POST /event-logs", 2).size(), 2u) << agent->out();
    ASSERT_EQ(::kill(queues[0], SIGKILL), 0);
    backend_.release();
    EXPECT_EQ(agent->wait_exit(), 1) << agent->out() << agent->err();
    const std::string out = agent->out();
    EXPECT_NE(out.find(fmt::format("[X] Task queue worker {} was killed by signal 9: 1 task(s) it held were lost",
                                   queues[0])),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[X] Tasks were lost with the task queue worker during the stop: ending with status 1"), std::string::npos)
        << out;
    EXPECT_TRUE(testing::children_of(agent->pid()).empty());
}

// What earlier runs left in the recorder folder is looked after at the start: another agent's
// clip a day old goes, with its note and its directory, while a younger one waits on.
TEST_F(ListenTest, OtherAgentsDayOldClipsAreSweptAtTheStart) {
    const fs::path folder = work_.path() / "tmp" / "Tavik";
    const fs::path old_dir = folder / "0123456789abcdef0123456789abcdef";
    const fs::path young_dir = folder / "fedcba9876543210fedcba9876543210";
    fs::create_directories(old_dir);
    fs::create_directories(young_dir);
    fs::permissions(folder, fs::perms::owner_all);
    const Record owner{{"tag", "elsewhere"}, {"backend", "http://other.example"}, {"instance", "host-other"}};
    const auto clip = [&](const fs::path& dir, const std::string& name, std::chrono::hours age) {
        std::ofstream(dir / name) << "not a real clip";
        std::ofstream(dir / (name + ".upload"))
            << Record{{"destination_path", "org/cam/" + name}, {"content_type", "video/mp4"}, {"owner", owner}}.dump();
        const auto when = fs::file_time_type::clock::now() - age;
        for (const auto& p : {dir / name, dir / (name + ".upload")}) fs::last_write_time(p, when);
    };
    clip(old_dir, "VID_09.00.00.000.mp4", std::chrono::hours(25));
    clip(young_dir, "VID_10.00.00.000.mp4", std::chrono::hours(1));

    auto agent = start();
    ASSERT_TRUE(agent->wait_out("[*] Started listening...")) << agent->out() << agent->err();
    EXPECT_FALSE(fs::exists(old_dir));
    EXPECT_TRUE(fs::exists(young_dir / "VID_10.00.00.000.mp4"));
    EXPECT_TRUE(fs::exists(young_dir / "VID_10.00.00.000.mp4.upload"));
    EXPECT_TRUE(backend_.requests({"PUT /storage/{rest}"}).empty()) << "nobody's clip is taken up but its owner's";
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait_exit(), 0) << agent->out() << agent->err();
}

}  // namespace
}  // namespace tavik
