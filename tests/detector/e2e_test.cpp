// One camera end to end: the detection process of the built program on a loopback stream of
// real footage (people walking), the real NanoDet model, the real task-queue process, and the
// project's test backend and object storage. What the backend receives is checked as it
// arrives: event and violation logs, object counts with their direction, the frame and
// thumbnail JPEGs and a violation's clip in storage.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "backend/api.hpp"
#include "common/text.hpp"
#include "detector/inference_threads.hpp"
#include "detector/process.hpp"
#include "runtime/process.hpp"
#include "runtime/processtree.hpp"
#include "runtime/shm.hpp"
#include "runtime/statstable.hpp"
#include "runtime/worker.hpp"
#include "tests/runtime/support.hpp"
#include "tools/teststream/mjpeg_server.hpp"
#include "tests/sources/support.hpp"
#include "tests/support/python_json.hpp"
#include "tests/support/test_backend.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;

// The form of a recorded request as (name, value) pairs in order.
std::vector<std::pair<std::string, std::string>> form_of(const Record& request) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : request.at("form")) out.emplace_back(f[0].get<std::string>(), f[1].get<std::string>());
    return out;
}
std::vector<std::string> names_of(const std::vector<std::pair<std::string, std::string>>& form) {
    std::vector<std::string> out;
    for (const auto& [k, v] : form) out.push_back(k);
    return out;
}
std::string field(const std::vector<std::pair<std::string, std::string>>& form, const std::string& name) {
    for (const auto& [k, v] : form)
        if (k == name) return v;
    return "<missing>";
}

const std::regex kCapturedAt(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?\+00:00)");

Record seed_for(const std::string& stream_url) {
    Record seed = testing::TestBackend::default_seed();
    Record& cam = seed["cameras"][0];
    cam["stream_url"] = stream_url;
    cam["stream_protocol"] = "udp";
    auto rule = [](const char* name, const char* type, const char* reporting, bool footage) {
        return Record{{"name", name},
                      {"type", type},
                      {"status", true},
                      {"schedules", Record::array()},
                      {"conditions", Record::array({{{"what", Record::array({"obj-person"})}, {"operator", "present"}}})},
                      {"condition_logic", "and"},
                      {"need_footage", footage},
                      {"reporting_type", reporting},
                      {"wait_time", 0}};
    };
    cam["rules_sets"][0]["rules"] =
        Record::array({rule("Person seen", "object_detection", "event", false),
                       rule("Person in the yard", "object_detection", "violation", true),
                       rule("People through the middle", "object_counter", "count", false)});
    // Rule 1 watches the lower half of the 768x576 picture; rule 2 counts crossings of a short
    // upright line in its top left, which one walker crosses going left near frame 107 of the
    // footage's 400, alone in that part of the picture (as following the model's boxes from frame
    // to frame shows, at every rate from each frame to every 20th).
    const Record yard{{"type", "Polygon"},
                      {"points", Record::array({{{"x", 0}, {"y", 288}}, {{"x", 768}, {"y", 288}},
                                                {{"x", 768}, {"y", 576}}, {{"x", 0}, {"y", 576}}})},
                      {"scaleX", 1}, {"scaleY", 1}, {"angle", 0}, {"left", 0}, {"top", 0}};
    const Record middle{{"type", "Polyline"},
                        {"points", Record::array({{{"x", 200}, {"y", 20}}, {{"x", 200}, {"y", 120}}})},
                        {"scaleX", 1}, {"scaleY", 1}, {"angle", 0}, {"left", 0}, {"top", 0},
                        {"extraData", {{"direction", "up_side_in"}}}};
    cam["detection_mapping"] = {
        {"rs-1",
         {{"data", Record::array({nullptr, {{"objects", Record::array({yard})}},
                                  {{"objects", Record::array({middle})}, {"countingType", "line"}}})}}}};
    return seed;
}

TEST(EndToEnd, OneCameraReportsToTheBackend) {
    const auto pictures = testing::MjpegServer::video_pictures(testing::asset("video/vtest.avi").string(), 400);
    ASSERT_EQ(pictures.size(), 400u);
    testing::MjpegServer camera(10, pictures);
    testing::TestBackend backend;
    backend.seed(seed_for(camera.url()));

    testing::TempDir dir;
    const auto old_dir = std::filesystem::current_path();
    std::filesystem::create_directories(dir.path() / "weights");
    std::filesystem::create_symlink(testing::asset("models/nanodet-coco.onnx"), dir.path() / "weights" / "test.onnx");
    std::filesystem::current_path(dir.path());
    ::setenv("API_ENDPOINT", backend.url().c_str(), 1);
    ::setenv("API_USERNAME", testing::TestBackend::default_email(), 1);
    ::setenv("API_PASSWORD", testing::TestBackend::default_password(), 1);
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    process::set_program(testing::tavik_program());
    const std::string console_path = testing::path_in(dir, "console");

    SharedFlag stop;
    StatsTable stats = StatsTable::create();
    const CameraSeats seats = CameraSeats::create();
    ChildProcess child;
    const auto started = std::chrono::steady_clock::now();
    {
        testing::RedirectFd out(STDOUT_FILENO, console_path);
        process_client();
        Worker::set_instance(std::make_unique<Worker>());
        Worker::instance()->start();
        child = start_detection_process("cam-1", stop, stats, seats);
    }
    const auto console = [&] { return testing::read_file(console_path); };

    // Everything the rules ask for reaches the backend within a few minutes at most.
    const auto events = backend.wait_for("POST /event-logs", 1, 180s);
    const auto violations = backend.wait_for("POST /violation-logs", 1, 120s);
    const auto counts = backend.wait_for("POST /object-count-logs", 1, 120s);
    ASSERT_FALSE(events.empty()) << console();
    ASSERT_FALSE(violations.empty()) << console();
    ASSERT_FALSE(counts.empty()) << console();

    // Event log: the form's fields in their order, the report as its JSON text.
    const auto ev = form_of(events[0]);
    EXPECT_EQ(names_of(ev), (std::vector<std::string>{"camera_id", "location_id", "organization_id", "snapshot_url",
                                                      "preview_snapshot_url", "status", "_data", "captured_at"}));
    EXPECT_EQ(field(ev, "camera_id"), "cam-1");
    EXPECT_EQ(field(ev, "location_id"), "loc-1");
    EXPECT_EQ(field(ev, "organization_id"), "org-1");
    EXPECT_EQ(field(ev, "status"), "1");
    EXPECT_TRUE(std::regex_match(field(ev, "captured_at"), kCapturedAt)) << field(ev, "captured_at");
    const std::regex key(R"(org-1/cam-1/\d{4}/\d\d/\d\d/(preview_)?\d\d\.\d\d\.\d\d_[0-9a-f]{10}\.jpg)");
    const std::string snapshot = field(ev, "snapshot_url");
    const std::string preview = field(ev, "preview_snapshot_url");
    EXPECT_TRUE(std::regex_match(snapshot, key)) << snapshot;
    EXPECT_TRUE(std::regex_match(preview, key)) << preview;
    EXPECT_EQ(preview.substr(0, 23), snapshot.substr(0, 23));  // same date folder
    EXPECT_EQ(preview.substr(23, 8), "preview_");

    const std::string data_text = field(ev, "_data");
    const Record data = Record::parse(data_text);
    // Written with ", " and ": " separators, its keys in the report's order.
    EXPECT_EQ(testing::python_json(data), data_text);
    std::vector<std::string> keys;
    for (auto& [k, v] : data.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"predictions", "image", "image_preview", "description"}));
    EXPECT_EQ(data["image"]["height"], 576);
    EXPECT_EQ(data["image"]["width"], 768);
    EXPECT_EQ(data["image"]["size"], 768 * 576 * 3);
    EXPECT_EQ(data["image"]["colors"], 3);
    EXPECT_EQ(data["image_preview"]["width"], 350);
    EXPECT_EQ(data["image_preview"]["height"], 262);
    ASSERT_FALSE(data["predictions"].empty());
    for (const auto& p : data["predictions"]) {
        EXPECT_FALSE(p.contains("description"));
        EXPECT_EQ(p["object_name"], "person");
        EXPECT_EQ(p["weight_id"], "weight-1");
        EXPECT_EQ(p["reporting_type"], "event");
        EXPECT_EQ(p["rule_name"], "Person seen");
    }
    EXPECT_NE(data["description"].get<std::string>().find("Person detected"), std::string::npos);

    // Violation log: the same, with the clip's key (or the empty text) after the preview.
    const auto vi = form_of(violations[0]);
    EXPECT_EQ(names_of(vi), (std::vector<std::string>{"camera_id", "location_id", "organization_id", "snapshot_url",
                                                      "preview_snapshot_url", "footage_preview", "status", "_data",
                                                      "captured_at"}));
    const Record vdata = Record::parse(field(vi, "_data"));
    EXPECT_EQ(testing::python_json(vdata), field(vi, "_data"));
    for (const auto& p : vdata["predictions"]) {
        EXPECT_EQ(p["reporting_type"], "violation");
        EXPECT_FALSE(p.contains("extraData"));  // the yard polygon has no settings
        EXPECT_GE((p["y1"].get<int>() + p["y2"].get<int>()) / 2, 288);
    }

    // The violation's rule wants footage: a clip of the moment, rendered half a window later and
    // uploaded under the key the violation named.
    const std::string clip = field(vi, "footage_preview");
    EXPECT_TRUE(std::regex_match(clip, std::regex(R"(org-1/cam-1/\d{4}/\d\d/\d\d/VID_\d\d\.\d\d\.\d\d\.\d{3}\.mp4)")))
        << clip;

    // Object count: the counted fields only, with the crossing's direction.
    const auto co = form_of(counts[0]);
    EXPECT_EQ(names_of(co), (std::vector<std::string>{"camera_id", "location_id", "organization_id", "weight_id",
                                                      "object_count", "object_id", "object_name", "direction",
                                                      "captured_at", "status"}));
    // The line runs down the picture, so its positive side, where the cross product of its run
    // and (centre - start) is positive, is to its left: with "up_side_in" a walker who crosses it
    // going left counts "in".
    EXPECT_EQ(field(co, "direction"), "in");
    EXPECT_EQ(field(co, "object_name"), "person");
    EXPECT_EQ(field(co, "object_id"), "0");
    EXPECT_GE(std::stoi(field(co, "object_count")), 1);

    // The event's frame and thumbnail reach storage as JPEGs of the picture's size and 400 pixels.
    const std::vector<std::pair<std::string, cv::Size>> images = {{snapshot, {768, 576}}, {preview, {400, 300}}};
    for (const auto& [name, size] : images) {
        ASSERT_TRUE(testing::wait_until([&] { return backend.storage(name).has_value(); }, 60s)) << name;
        const auto stored = backend.storage(name);
        EXPECT_EQ(stored->content_type, "image/jpeg");
        const cv::Mat decoded =
            cv::imdecode(std::vector<unsigned char>(stored->bytes.begin(), stored->bytes.end()), cv::IMREAD_COLOR);
        EXPECT_EQ(decoded.size(), size) << name;
    }

    ASSERT_TRUE(testing::wait_until([&] { return backend.storage(clip).has_value(); }, 90s)) << console();
    const auto stored_clip = backend.storage(clip);
    EXPECT_EQ(stored_clip->content_type, "video/mp4");
    const std::string clip_path = testing::path_in(dir, "clip.mp4");
    {
        std::ofstream f(clip_path, std::ios::binary);
        f << stored_clip->bytes;
    }
    const std::string probe = "ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,pix_fmt "
                              "-of csv=p=0 '" + clip_path + "'";
    std::string probed;
    if (FILE* p = ::popen(probe.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) probed += buf;
        ::pclose(p);
    }
    EXPECT_EQ(probed, "h264,yuv420p\n");

    // The stop renders the recordings still pending (up to four clips, one ffmpeg run each)
    // before the process ends: on a busy machine that alone can take tens of seconds.
    stop.set();
    EXPECT_EQ(child.wait_for(180s), 0) << console();
    const std::string out = console();
    EXPECT_NE(out.find("\x1b[92m[>] Stopped processing for cam-1\x1b[0m\n"), std::string::npos) << out;
    // One heartbeat at the start, then at most one a minute (a slow run can last over a minute).
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - started);
    const auto pings = backend.requests({"POST /cameras/ping/{id}"}).size();
    EXPECT_GE(pings, 1u);
    EXPECT_LE(pings, 1u + static_cast<std::size_t>(minutes.count()));
    // Later counts come from the walker's crossing in later rounds of the footage, or, where a
    // busy machine left seconds between processed frames, from a track joining two people's
    // boxes, whose direction is that jump's: either direction is a crossing.
    for (const auto& r : backend.requests({"POST /object-count-logs"})) {
        const std::string direction = field(form_of(r), "direction");
        EXPECT_TRUE(direction == "in" || direction == "out") << direction;
    }

    if (Worker* w = Worker::instance(); w && w->process().valid()) w->process().end(10s);
    Worker::set_instance(nullptr);
    std::filesystem::current_path(old_dir);
    ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace tavik
