// The demo, end to end without a terminal: `tavik listen -x` against the test backend seeded
// with the demo's organisation, the push test server and the loopback camera serving vtest.avi.
// A camera "added" event starts the camera; the backend's record must then hold every kind of
// report in its exact form (events of the zone rule, violations of the footage rule, object
// counts of the counting line with their direction), JPEGs that decode and a clip that ffprobe
// reads with the duration of its window; the processes and titles are the agent's; Ctrl-C stops
// every process and leaves no frame behind.
#include <unistd.h>

#include <ctime>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "tests/e2e/whole_agent.hpp"
#include "tests/runtime/feed.hpp"
#include "tests/support/private_network.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using testing::field;
using testing::Form;
using testing::form_of;
using testing::names_of;
using testing::wait_until;

struct Point {
    double x, y;
};

// The zone of a rule of the demo camera as drawn (the seed's shapes have no transform).
std::vector<Point> zone_of(const Record& seed, int rule_index) {
    std::vector<Point> out;
    const Record& camera = seed["cameras"][0];
    const Record& data = camera["detection_mapping"][camera["rules_sets"][0]["id"].get<std::string>()]["data"];
    for (const auto& p : data[static_cast<std::size_t>(rule_index)]["objects"][0]["points"])
        out.push_back({p["x"].get<double>(), p["y"].get<double>()});
    return out;
}

// Even-odd ray cast.
bool inside(const std::vector<Point>& polygon, Point p) {
    bool in = false;
    for (std::size_t i = 0, j = polygon.size() - 1; i < polygon.size(); j = i++) {
        const Point a = polygon[i], b = polygon[j];
        if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) in = !in;
    }
    return in;
}

// Seconds since the epoch of a clip key's local time: ".../YYYY/MM/DD/VID_HH.MM.SS.mmm.mp4".
double clip_time(const std::string& key) {
    std::smatch m;
    const std::regex form(R"((\d{4})/(\d\d)/(\d\d)/VID_(\d\d)\.(\d\d)\.(\d\d)\.(\d{3})\.mp4$)");
    if (!std::regex_search(key, m, form)) return 0;
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    tm.tm_isdst = -1;
    return static_cast<double>(std::mktime(&tm)) + std::stoi(m[7]) / 1000.0;
}

const std::regex kCapturedAt(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?\+00:00)");
const std::regex kImageKey(R"(org-demo/cam-demo/\d{4}/\d\d/\d\d/(preview_)?\d\d\.\d\d\.\d\d_[0-9a-f]{10}\.jpg)");
const std::regex kClipKey(R"(org-demo/cam-demo/\d{4}/\d\d/\d\d/VID_\d\d\.\d\d\.\d\d\.\d{3}\.mp4)");

// The fields of each report, in order.
const std::map<std::string, std::vector<std::string>> kReportFields = {
    {"POST /event-logs",
     {"camera_id", "location_id", "organization_id", "snapshot_url", "preview_snapshot_url", "status", "_data",
      "captured_at"}},
    {"POST /violation-logs",
     {"camera_id", "location_id", "organization_id", "snapshot_url", "preview_snapshot_url", "footage_preview",
      "status", "_data", "captured_at"}},
    {"POST /object-count-logs",
     {"camera_id", "location_id", "organization_id", "weight_id", "object_count", "object_id", "object_name",
      "direction", "captured_at", "status"}},
};

// A prediction's keys: the detection's, the rule's stamps, then those of its appearance or
// disappearance report.
const std::vector<std::string> kPredictionHead = {"track_id",  "confidence",  "object_id",      "object_name",
                                                  "weight_id", "x1",          "y1",             "x2",
                                                  "y2",        "need_footage", "reporting_type", "rule_set_id",
                                                  "rule_index", "rule_name"};
const std::set<std::vector<std::string>> kPredictionTails = {
    {"uuid", "appear_time"}, {"disappear_time", "diff_time", "uuid"}, {"uuid", "appear_time", "disappear_time", "diff_time"}};

std::vector<std::string> keys_of(const Record& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
}

std::string header(const Record& request, const std::string& name) {
    for (const auto& h : request.at("headers"))
        if (h[0].get<std::string>() == name) return h[1].get<std::string>();
    return "";
}

TEST(WholeAgentRun, TheDemoCameraReportsEveryKindAndStopsClean) {
    if (::geteuid() != 0) GTEST_SKIP() << "listen -x needs root";
    TAVIK_REQUIRE_PRIVATE_NETWORK();  // the UI feed's fixed address
    testing::WholeAgent rig;
    testing::FeedLog feed;
    auto& agent = rig.start_agent({"listen", "-x"});
    ASSERT_FALSE(rig.channel().empty()) << rig.console();
    rig.camera_event("added");
    ASSERT_TRUE(agent.wait_out("[>] Started processing for cam-demo", 1, 120s)) << rig.console();

    // The agent's processes and their titles: the master and its three children. A child shows
    // the program's path until it has read its hand-off and set its title, which on a busy
    // machine can come after the master has gone on to start the camera.
    EXPECT_EQ(testing::proc_cmdline(agent.pid()), "tavik-ai: master");
    const std::multiset<std::string> expected_titles = {"tavik-ai: ui broker", "tavik-ai: task queue worker",
                                                        "tavik-ai: detector-cam-demo"};
    std::multiset<std::string> titles;
    EXPECT_TRUE(wait_until([&] {
        titles.clear();
        for (const auto& p : rig.descendants()) titles.insert(p.title);
        return titles == expected_titles;
    })) << ::testing::PrintToString(titles);

    // What the camera's rules ask for reaches the backend: an object count of the walkway line
    // with people walking in (right to left), an event of the lawn zone and a violation of the
    // car park, whose clip is stored.
    auto& backend = rig.backend();
    const auto has_count_in = [&] {
        for (const auto& r : backend.requests({"POST /object-count-logs"}))
            if (field(form_of(r), "direction") == "in") return true;
        return false;
    };
    const auto has_prediction_of = [&](const char* route, const std::string& rule) {
        for (const auto& r : backend.requests({route})) {
            const Record data = Record::parse(field(form_of(r), "_data"), nullptr, false);
            if (data.is_discarded()) continue;
            for (const auto& p : data["predictions"])
                if (p.value("rule_name", "") == rule) return true;
        }
        return false;
    };
    EXPECT_TRUE(wait_until(has_count_in, 180s)) << rig.console();
    EXPECT_TRUE(wait_until([&] { return has_prediction_of("POST /event-logs", "Person on the lawn"); }, 120s))
        << rig.console();
    EXPECT_TRUE(wait_until([&] { return has_prediction_of("POST /violation-logs", "Person in the car park"); }, 60s))
        << rig.console();
    const std::string clip = rig.stored_clip(testing::kDemoCamera, 120s);
    ASSERT_FALSE(clip.empty()) << rig.console();
    // Every image a report names reaches storage while the agent runs.
    EXPECT_TRUE(wait_until([&] { return rig.missing_in_storage(rig.image_keys()).empty(); }, 60s)) << rig.console();

    // Each report, byte for byte: its fields in order, its body encoded as a form encodes them,
    // the JSON text of its data as written by the agent's conventions.
    const Record seed = testing::demo_seed(rig.camera_url());
    const auto lawn = zone_of(seed, 2);
    const auto car_park = zone_of(seed, 3);
    std::set<std::string> directions;
    for (const auto& [route, names] : kReportFields) {
        const Record reports = backend.requests({route});
        ASSERT_FALSE(reports.empty()) << route;
        for (const auto& r : reports) {
            const Form form = form_of(r);
            SCOPED_TRACE(route + " " + testing::body_of(r));
            EXPECT_EQ(names_of(form), names);
            EXPECT_EQ(testing::body_of(r), testing::form_encoded(form));
            EXPECT_EQ(header(r, "Content-Type"), "application/x-www-form-urlencoded");
            EXPECT_EQ(field(form, "camera_id"), "cam-demo");
            EXPECT_EQ(field(form, "location_id"), "loc-demo");
            EXPECT_EQ(field(form, "organization_id"), "org-demo");
            EXPECT_EQ(field(form, "status"), "1");
            EXPECT_TRUE(std::regex_match(field(form, "captured_at"), kCapturedAt));
            if (route == "POST /object-count-logs") {
                directions.insert(field(form, "direction"));
                EXPECT_EQ(field(form, "weight_id"), "weight-demo");
                EXPECT_EQ(field(form, "object_id"), "0");
                EXPECT_EQ(field(form, "object_name"), "person");
                EXPECT_GE(std::stoi(field(form, "object_count")), 1);
                continue;
            }
            EXPECT_TRUE(std::regex_match(field(form, "snapshot_url"), kImageKey));
            EXPECT_TRUE(std::regex_match(field(form, "preview_snapshot_url"), kImageKey));
            const std::string text = field(form, "_data");
            const Record data = Record::parse(text);
            EXPECT_EQ(text, testing::python_json(data));
            EXPECT_EQ(keys_of(data), (std::vector<std::string>{"predictions", "image", "image_preview", "description"}));
            EXPECT_EQ(data["image"]["width"], 768);
            EXPECT_EQ(data["image"]["height"], 576);
            EXPECT_EQ(data["image_preview"]["width"], 350);
            const bool violation = route == "POST /violation-logs";
            // A violation names its clip, or the empty text while the recorder has as many
            // recordings pending as it takes.
            if (violation) {
                const std::string clip_key = field(form, "footage_preview");
                EXPECT_TRUE(clip_key.empty() || std::regex_match(clip_key, kClipKey)) << clip_key;
            }
            for (const auto& p : data["predictions"]) {
                auto keys = keys_of(p);
                ASSERT_GE(keys.size(), kPredictionHead.size());
                EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 14), kPredictionHead);
                EXPECT_TRUE(kPredictionTails.count(std::vector<std::string>(keys.begin() + 14, keys.end())));
                EXPECT_EQ(p["object_name"], "person");
                EXPECT_EQ(p["reporting_type"], violation ? "violation" : "event");
                EXPECT_EQ(p["need_footage"], violation);
                const Point centre{(p["x1"].get<double>() + p["x2"].get<double>()) / 2,
                                   (p["y1"].get<double>() + p["y2"].get<double>()) / 2};
                const std::string rule = p["rule_name"];
                // The zone rules report only people whose box centre lies in their zone.
                if (rule == "Person on the lawn") {
                    EXPECT_TRUE(inside(lawn, centre)) << centre.x << "," << centre.y;
                } else if (rule == "Person in the car park") {
                    EXPECT_TRUE(inside(car_park, centre)) << centre.x << "," << centre.y;
                }
                const std::set<std::string> rules =
                    violation ? std::set<std::string>{"Person in the car park"}
                              : std::set<std::string>{"Person seen", "Person on the lawn"};
                EXPECT_TRUE(rules.count(rule)) << rule;
            }
        }
    }
    EXPECT_TRUE(directions.count("in"));
    for (const auto& d : directions) EXPECT_TRUE(d == "in" || d == "out") << d;

    // The images decode: the frame at the camera's size, the preview 400 pixels wide.
    const Form first_event = form_of(backend.requests({"POST /event-logs"})[0]);
    for (const auto& [key, size] : std::vector<std::pair<std::string, cv::Size>>{
             {field(first_event, "snapshot_url"), {768, 576}}, {field(first_event, "preview_snapshot_url"), {400, 300}}}) {
        const auto stored = backend.storage(key);
        ASSERT_TRUE(stored.has_value()) << key;
        EXPECT_EQ(stored->content_type, "image/jpeg");
        const cv::Mat image =
            cv::imdecode(std::vector<unsigned char>(stored->bytes.begin(), stored->bytes.end()), cv::IMREAD_COLOR);
        EXPECT_EQ(image.size(), size) << key;
    }

    // The clip: H.264 at the camera's 10 frames per second, covering its violation's moment
    // 15 s either side, from the camera's first frame (its first heartbeat) on.
    const auto stored_clip = backend.storage(clip);
    ASSERT_TRUE(stored_clip.has_value());
    EXPECT_EQ(stored_clip->content_type, "video/mp4");
    const auto clip_file = rig.work() / "clip.mp4";
    std::ofstream(clip_file, std::ios::binary) << stored_clip->bytes;
    const auto probe = testing::ffprobe(clip_file);
    EXPECT_EQ(probe.codec, "h264");
    EXPECT_EQ(probe.pix_fmt, "yuv420p");
    EXPECT_EQ(probe.frame_rate, "10/1");
    const Record pings = backend.requests({"POST /cameras/ping/{id}"});
    ASSERT_FALSE(pings.empty());
    const double first_frame = pings[0]["time_ms"].get<double>() / 1000.0;
    const double moment = clip_time(clip);
    const double expected = moment + 15 - std::max(moment - 15, first_frame);
    EXPECT_GT(probe.duration, expected - 3) << clip;
    EXPECT_LT(probe.duration, expected + 1) << clip;
    EXPECT_NEAR(probe.frames, probe.duration * 10, 1);

    // Ctrl-C: every process ends, the UI broker says farewell on the feed, and of the recorder's
    // files only clips whose upload had not been done stay (none of them lost).
    EXPECT_EQ(rig.stop_agent(SIGINT), 0) << rig.console();
    EXPECT_TRUE(rig.left_behind().empty()) << rig.console();
    EXPECT_TRUE(wait_until([&] { return feed.has("stop [*] Received stop signal!\n[*] Exiting..."); })) << feed.all();
    EXPECT_EQ(testing::count_of(agent.out(), "[>] Stopped processing for cam-demo"), 1) << rig.console();
    EXPECT_TRUE(rig.other_files_on_disk().empty()) << rig.console();
    const auto missing = rig.missing_in_storage(rig.clip_keys());
    std::set<std::string> on_disk;
    for (const auto& f : rig.clips_on_disk()) on_disk.insert(f.filename().string());
    for (const auto& key : missing) EXPECT_TRUE(on_disk.count(key.substr(key.rfind('/') + 1))) << key << " is lost";
    std::set<std::string> named;
    for (const auto& key : rig.clip_keys()) named.insert(key.substr(key.rfind('/') + 1));
    for (const auto& f : on_disk) EXPECT_TRUE(named.count(f)) << f << " was never reported";
}

// A camera on RTSP (H.264 behind a password with '@', ':' and '/', over interleaved TCP) beside
// the MJPEG one, each in its own detection process: the RTSP camera reports every kind too,
// its images and its clip are stored (the clip covers its window, by ffprobe), every session
// the camera saw was over TCP, and Ctrl-C stops both cameras clean, every reported clip stored
// or kept for the next start.
TEST(WholeAgentRun, AnRtspCameraBesideTheMjpegOneReportsEveryKindAndStopsClean) {
    TAVIK_REQUIRE_RTSP_CAMERA();
    testing::WholeAgent rig({.rtsp_transport = "tcp"});
    auto& agent = rig.start_agent({"listen"});
    ASSERT_FALSE(rig.channel().empty()) << rig.console();
    rig.camera_event("added");
    rig.camera_event("added", testing::kRtspCamera);
    ASSERT_TRUE(agent.wait_out("[>] Started processing for cam-rtsp", 1, 120s)) << rig.console();
    ASSERT_TRUE(agent.wait_out("[>] Started processing for cam-demo", 1, 120s)) << rig.console();

    auto& backend = rig.backend();
    const auto reports_of = [&](const char* route, const std::string& camera) {
        std::vector<Form> out;
        for (const auto& r : backend.requests({route})) {
            Form form = form_of(r);
            if (field(form, "camera_id") == camera) out.push_back(std::move(form));
        }
        return out;
    };
    // Every kind of report from both cameras.
    for (const std::string camera : {"cam-rtsp", "cam-demo"}) {
        SCOPED_TRACE(camera);
        for (const char* route : {"POST /object-count-logs", "POST /event-logs", "POST /violation-logs"})
            EXPECT_TRUE(wait_until([&] { return !reports_of(route, camera).empty(); }, 240s)) << route << rig.console();
    }
    // The RTSP camera's clip, stored.
    const std::string clip = rig.stored_clip(testing::kRtspCamera, 180s);
    ASSERT_FALSE(clip.empty()) << rig.console();
    EXPECT_TRUE(wait_until([&] { return rig.missing_in_storage(rig.image_keys()).empty(); }, 60s)) << rig.console();

    // Its reports name its own keys; its frames are the footage's size.
    for (const auto& form : reports_of("POST /event-logs", "cam-rtsp")) {
        EXPECT_EQ(field(form, "snapshot_url").rfind("org-demo/cam-rtsp/", 0), 0u);
        const Record data = Record::parse(field(form, "_data"));
        EXPECT_EQ(data["image"]["width"], 768);
        EXPECT_EQ(data["image"]["height"], 576);
    }
    const auto snapshot = backend.storage(field(reports_of("POST /event-logs", "cam-rtsp")[0], "snapshot_url"));
    ASSERT_TRUE(snapshot.has_value());
    const cv::Mat image =
        cv::imdecode(std::vector<unsigned char>(snapshot->bytes.begin(), snapshot->bytes.end()), cv::IMREAD_COLOR);
    EXPECT_EQ(image.size(), cv::Size(768, 576));

    // The clip: H.264 at 10 frames a second, its violation's moment 15 s either side, from the
    // camera's first frame (its first heartbeat) on.
    const auto stored_clip = backend.storage(clip);
    ASSERT_TRUE(stored_clip.has_value());
    const auto clip_file = rig.work() / "rtsp-clip.mp4";
    std::ofstream(clip_file, std::ios::binary) << stored_clip->bytes;
    const auto probe = testing::ffprobe(clip_file);
    EXPECT_EQ(probe.codec, "h264");
    EXPECT_EQ(probe.frame_rate, "10/1");
    double first_frame = 0;
    for (const auto& ping : backend.requests({"POST /cameras/ping/{id}"}))
        if (ping["path"] == "/cameras/ping/cam-rtsp") {
            first_frame = ping["time_ms"].get<double>() / 1000.0;
            break;
        }
    ASSERT_GT(first_frame, 0);
    const double moment = clip_time(clip);
    const double expected = moment + 15 - std::max(moment - 15, first_frame);
    EXPECT_GT(probe.duration, expected - 3) << clip;
    EXPECT_LT(probe.duration, expected + 1) << clip;

    // Ctrl-C: both cameras stop once, nothing is left, no reported clip is lost.
    EXPECT_EQ(rig.stop_agent(SIGINT), 0) << rig.console();
    EXPECT_TRUE(rig.left_behind().empty()) << rig.console();
    EXPECT_EQ(testing::count_of(agent.out(), "[>] Stopped processing for cam-rtsp"), 1) << rig.console();
    EXPECT_EQ(testing::count_of(agent.out(), "[>] Stopped processing for cam-demo"), 1) << rig.console();
    EXPECT_TRUE(rig.other_files_on_disk().empty()) << rig.console();
    std::set<std::string> on_disk;
    for (const auto& f : rig.clips_on_disk()) on_disk.insert(f.filename().string());
    for (const auto& key : rig.missing_in_storage(rig.clip_keys()))
        EXPECT_TRUE(on_disk.count(key.substr(key.rfind('/') + 1))) << key << " is lost";
    // The reader and the probe of the camera, each over TCP.
    const auto sessions = rig.rtsp_camera().sessions();
    EXPECT_GE(sessions.size(), 2u);
    for (const auto& s : sessions) EXPECT_EQ(s, "tcp");
}

}  // namespace
}  // namespace tavik
