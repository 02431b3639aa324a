// A detector's start on fakes: the readiness refusals with their lines, model preparation, the
// first-frame wait and the shutdown.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/detector/fixture.hpp"
#include "tests/runtime/support.hpp"

namespace tavik {
namespace {

using testing::DetectorFixture;
using testing::DetectorRig;
using testing::frames;
using testing::missing;
using testing::records;
using testing::operator+;

using testing::kStopped;
using testing::kStarted;
const char* const kNotFound = "\x1b[91m[-] Camera not found!\x1b[0m";
const char* const kNoStream = "\x1b[91m[-] Camera found! But not getting any stream!\x1b[0m";
const char* const kInactive = "\x1b[91mCamera is not active!\x1b[0m";

class Lifecycle : public DetectorFixture {};

// Each refusal: the start line, the 2-s pause, the refusal's own line(s), and no shutdown.
TEST_F(Lifecycle, RefusalsEndTheStartWithoutShutdown) {
    struct Row {
        const char* name;
        std::function<void(DetectorRig&)> arrange;
        std::vector<std::string> lines;  // after the start line
    };
    const std::string info = "\x1b[91m[>] Camera info: {\n    \"id\": \"cam-1\",\n    \"name\": \"Gate\"\n} \x1b[0m";
    const std::vector<Row> rows = {
        {"no stream_url (unknown camera)",
         [](DetectorRig& t) { t.backend.camera = Record{{"message", "camera not found"}}; },
         {kNotFound, "\x1b[91m[>] Camera info: {\n    \"id\": \"cam-1\",\n    \"name\": null\n} \x1b[0m"}},
        {"probe does not open", [](DetectorRig& t) { t.probe_opens_ = false; }, {kNoStream, info}},
        {"a file instead of a stream",
         [](DetectorRig& t) { t.backend.camera["stream_url"] = "file:///etc/passwd"; }, {kNoStream, info}},
        // An inactive camera whose stream does not answer shows only the stream check.
        {"inactive and no stream",
         [](DetectorRig& t) {
             t.probe_opens_ = false;
             t.backend.camera["active"] = 0;
         },
         {kNoStream, info}},
        {"id unfit for a storage key", [](DetectorRig& t) { t.backend.camera["id"] = "../cam"; },
         {"\x1b[91m[-] Camera refused: its id or organization id cannot name a storage key!\x1b[0m", info}},
        {"numeric confidence text is fine but a word is not",
         [](DetectorRig& t) { t.backend.camera["detection_min_confidence"] = "high"; },
         {"\x1b[91m[-] Camera refused: its detection_min_confidence is not a number!\x1b[0m", info}},
        // Texts that read as numbers but name no threshold.
        {"confidence nan", [](DetectorRig& t) { t.backend.camera["detection_min_confidence"] = "nan"; },
         {"\x1b[91m[-] Camera refused: its detection_min_confidence is not a number!\x1b[0m", info}},
        {"confidence -inf", [](DetectorRig& t) { t.backend.camera["detection_min_confidence"] = " -inf"; },
         {"\x1b[91m[-] Camera refused: its detection_min_confidence is not a number!\x1b[0m", info}},
        {"confidence past the largest number",
         [](DetectorRig& t) { t.backend.camera["detection_min_confidence"] = "1e999"; },
         {"\x1b[91m[-] Camera refused: its detection_min_confidence is not a number!\x1b[0m", info}},
        {"no counted rule", [](DetectorRig& t) { t.backend.camera["rules_sets"] = Record::array(); },
         {"\x1b[91m[-] Stopped! No models to process.\x1b[0m"}},
        {"weights unknown to the registry", [](DetectorRig& t) { t.models.available.clear(); },
         {"\x1b[91m[-] Stopped! No models to process.\x1b[0m"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DetectorRig t;
        row.arrange(t);
        auto& d = t.make(frames(1));
        d.start();
        std::vector<std::string> expected = {kStarted};
        expected.insert(expected.end(), row.lines.begin(), row.lines.end());
        EXPECT_EQ(t.lines(), expected);
        ASSERT_FALSE(t.clock.sleeps().empty());
        EXPECT_EQ(t.clock.sleeps().front(), 2.0);
        EXPECT_TRUE(t.recorder->all().empty());
        EXPECT_TRUE(t.calls.empty());
    }
}

// A camera stopped while it starts (an event storm restarts it many times over) shuts down
// without loading a model: stopped during its pause it does not even probe its stream.
TEST_F(Lifecycle, AStopDuringStartUpShutsDownBeforeAnyModelLoads) {
    struct Row {
        const char* what;
        std::function<void(DetectorRig&)> arrange;
        std::size_t readers;  // the reader, and the probe when readiness ran
    };
    const std::vector<Row> rows = {
        {"stopped during the pause", [](DetectorRig& t) { t.stop.set(); }, 1},
        {"stopped while its load waits its turn",
         [](DetectorRig& t) { t.models.on_request = [&t] { t.stop.set(); }; }, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        DetectorRig t;
        row.arrange(t);
        t.make(frames(5)).start();
        EXPECT_EQ(t.lines(), (std::vector<std::string>{kStarted, "[#] fake recorder stopped", kStopped}));
        EXPECT_TRUE(t.models.requests.empty());
        EXPECT_EQ(t.streams->opened.size(), row.readers);
        EXPECT_TRUE(t.calls.empty());
    }
}

// The real pause (no fake clock): the camera's stop event ends it, not only a stop signal.
TEST_F(Lifecycle, TheStartUpPauseEndsWhenTheCameraIsStopped) {
    reader = std::make_shared<testing::ScriptedReader>(frames(1), 25.0);
    streams = std::make_unique<testing::FakeStreams>(reader);
    DetectorOptions o;
    o.start_pause = std::chrono::seconds(90);
    o.recorder = testing::FakeRecorder::factory(recorder);
    Detector d("cam-1", backend, sink, *streams->registry, models, stop, stats, o);
    std::atomic<bool> done{false};
    std::thread run([&] {
        d.start();
        done = true;
    });
    ASSERT_TRUE(testing::wait_until([&] { return console.count("Started processing") == 1; }));
    stop.set();
    EXPECT_TRUE(testing::wait_until([&] { return done.load(); }, std::chrono::seconds(60))) << "the pause ran its course";
    run.join();
    EXPECT_EQ(lines(), (std::vector<std::string>{kStarted, "[#] fake recorder stopped", kStopped}));
    EXPECT_TRUE(models.requests.empty());
}

TEST_F(Lifecycle, ActiveFlag) {
    struct Row {
        Record active;  // null here: the key is absent
        bool absent;
        bool passes;
    };
    const std::vector<Row> rows = {
        {1, false, true},      {1.0, false, true},   {true, false, true},  {0, false, false},
        {false, false, false}, {nullptr, false, false}, {"1", false, false}, {nullptr, true, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.active.dump() + (r.absent ? " (absent)" : ""));
        DetectorRig t;
        if (r.absent)
            t.backend.camera.erase("active");
        else
            t.backend.camera["active"] = r.active;
        t.make(missing(1)).start();  // an active camera then waits for a first frame in vain
        EXPECT_EQ(t.console.count("Camera is not active!"), r.passes ? 0u : 1u);
        EXPECT_EQ(t.console.count("[-] Not able to get stream for camera cam-1"), r.passes ? 1u : 0u);
        EXPECT_EQ(t.console.count("Stopped processing"), 0u);
    }
}

TEST_F(Lifecycle, ConsoleTextsEscapeBackendControlCharacters) {
    backend.camera["name"] = "Gate\x1b[2J\xc2\x9b\xc3\xa9";
    auto& d = make(frames(1));
    EXPECT_EQ(d.self_id(), "\x1b[94m[cam-1 \x1b[96m(Gate\\x1b[2J\\x9b\xc3\xa9)\x1b[0m]\x1b[0m");
    backend.camera.erase("name");
    auto& unnamed = make(frames(1));
    EXPECT_EQ(unnamed.self_id(), "\x1b[94m[cam-1 \x1b[96m(Unknown)\x1b[0m]\x1b[0m");
    // The info line is JSON: non-ASCII and controls escaped there.
    backend.camera["name"] = "Gat\xc3\xa9\x1b";
    probe_opens_ = false;
    make(frames(1)).start();
    EXPECT_EQ(console.count("\"name\": \"Gat\\u00e9\\u001b\"\n} \x1b[0m"), 1u);
}

TEST_F(Lifecycle, StreamAddressOpenedCheckedAndReleasedUnderOneKey) {
    backend.camera["stream_username"] = "admin";
    backend.camera["stream_password"] = "p@ss";
    auto& d = make(frames(3) + missing(20));
    const std::string address = "http://admin:p%40ss@127.0.0.1:9/cam.mjpg?rtsptransport=udp";
    d.start();
    // The reader (at construction) and the probe; the address is printed nowhere.
    EXPECT_EQ(streams->opened, (std::vector<std::string>{address, address}));
    EXPECT_EQ(streams->registry->count(address), 0);
    EXPECT_TRUE(reader->stopped());
    for (const auto& l : lines()) EXPECT_EQ(l.find("p@ss"), std::string::npos) << l;
}

// FFmpeg takes an RTSP camera's transport as an option of its own, given with each capture of
// the camera (the reader and the probe); the process's environment is left as it was, so a
// later capture of another camera in the process never inherits it.
TEST_F(Lifecycle, TheRtspTransportGoesWithEachCaptureOfTheCamera) {
    struct Row {
        const char* url;
        const char* protocol;
        const char* options;
    };
    const std::vector<Row> rows = {
        {"rtsp://127.0.0.1:9/live", "udp", "rtsp_transport;udp"},
        {"rtsps://127.0.0.1:9/live", "tcp", "rtsp_transport;tcp"},
        {"rtsp://127.0.0.1:9/live", "bogus", ""},
        {"http://127.0.0.1:9/cam.mjpg", "udp", ""},
    };
    ::unsetenv("OPENCV_FFMPEG_CAPTURE_OPTIONS");
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.url) + " " + row.protocol);
        DetectorRig t;
        t.backend.camera["stream_url"] = row.url;
        t.backend.camera["stream_protocol"] = row.protocol;
        t.make(frames(1) + missing(20)).start();
        EXPECT_EQ(t.streams->ffmpeg_options, (std::vector<std::string>{row.options, row.options}));
        EXPECT_EQ(std::getenv("OPENCV_FFMPEG_CAPTURE_OPTIONS"), nullptr);
    }
}

TEST_F(Lifecycle, ModelPreparationWalksCountedRulesAndNestedGroups) {
    backend.objects["obj-3"] = {{"weight_id", "w-2"}, {"class_id", 2}};
    backend.objects["obj-4"] = {{"weight_id", "w-1"}};  // no class index: -1
    backend.objects["obj-5"] = {{"weight_id", "w-3"}, {"class_id", 7}};
    const Record nested = {
        {"name", "nested"},
        {"type", "object_counter"},
        {"status", false},  // a disabled rule still loads its weights
        {"conditions",
         records({{{"logic", "or"},
                   {"what", records({"obj-3"})},
                   {"conditions", records({{{"what", records({"obj-2"})}},
                                           {{"conditions", records({{{"what", records({"obj-4"})}}})}}})}}})}};
    Record other = event_rule("obj-5", "face_recognition");  // not a counted type
    backend.camera["rules_sets"] =
        records({rule_set({event_rule("obj-3", "intrusion_detection"), nested, other, event_rule("obj-1")})});
    backend.weights.push_back({{"id", "w-2"}, {"type", "PyTorch"}});
    models.available.emplace_back("w-2", nullptr);  // failed to load: still an entry
    auto& d = make(frames(2) + missing(1));
    d.start();
    const ClassMap expected = {{"w-2", {2}}, {"w-1", {1, -1, 0}}};
    EXPECT_EQ(d.class_ids_mapped_by_weight_id(), expected);
    ASSERT_EQ(models.requests.size(), 1u);
    EXPECT_EQ(models.requests[0], records({"w-2", "w-1"}));
    ASSERT_EQ(d.models().size(), 2u);
    EXPECT_EQ(d.models()[0].first, "w-2");
    EXPECT_EQ(d.models()[0].second, nullptr);
    // The failed weight is skipped; the other runs with its classes.
    ASSERT_FALSE(calls.empty());
    ASSERT_TRUE(calls[0].classes);
    EXPECT_EQ(*calls[0].classes, (std::vector<int>{1, -1, 0}));
}

TEST_F(Lifecycle, FootageTestLooksAtEnabledRulesOfAnyType) {
    struct Row {
        Record status, need_footage;
        const char* type;
        bool footage;
    };
    const std::vector<Row> rows = {
        {true, true, "object_detection", true},
        {true, true, "face_recognition", true},
        {false, true, "object_detection", false},
        {nullptr, true, "object_detection", false},
        {true, false, "object_detection", false},
        {1, "yes", "object_detection", true},
    };
    for (const auto& r : rows) {
        DetectorRig t;
        Record footage_rule = event_rule("obj-2", r.type);
        footage_rule["status"] = r.status;
        footage_rule["need_footage"] = r.need_footage;
        t.backend.camera["rules_sets"] = records({t.rule_set({event_rule("obj-1"), footage_rule})});
        EXPECT_EQ(t.make(frames(1)).is_footage_needed_for_this_cam(), r.footage) << footage_rule.dump();
    }
    backend.camera.erase("rules_sets");
    EXPECT_FALSE(make(frames(1)).is_footage_needed_for_this_cam());
}

TEST_F(Lifecycle, FirstFrameWait) {
    // No frame: the wait gives up at the first test past 10 s, about 10.33 s after the first read.
    make(missing(1)).start();
    EXPECT_EQ(console.count("\x1b[91m[-] Not able to get stream for camera cam-1\x1b[0m"), 1u);
    const double waited = std::chrono::duration<double>(clock.elapsed()).count() - 2.0;
    EXPECT_GT(waited, 10.0);
    EXPECT_LT(waited, 10.4);
    EXPECT_EQ(console.count("Stopped processing"), 0u);
}

TEST_F(Lifecycle, FirstFrameMetaAndStopDuringTheWait) {
    // A frame on the third read: the statistics of that frame and of its 350-pixel thumbnail.
    auto frame = std::make_shared<const cv::Mat>(1080, 1920, CV_8UC3, cv::Scalar(10, 20, 30));
    auto& d = make(missing(2) + std::vector<std::shared_ptr<const cv::Mat>>{frame} + missing(1));
    d.start();
    EXPECT_EQ(d.img_meta().dump(), Record({{"height", 1080}, {"width", 1920}, {"size", 1920 * 1080 * 3},
                                           {"min", 10}, {"max", 30}, {"mean", 20.0}, {"grayscale", false},
                                           {"colors", 3}})
                                       .dump());
    EXPECT_EQ(d.resized_img_meta()["width"], 350);
    EXPECT_EQ(d.resized_img_meta()["height"], 196);

    // The stop event ends the wait at its next test.
    DetectorRig t;
    auto& stopped = t.make(missing(1));
    t.reader->on_read = [&](std::size_t n) {
        if (n == 3) t.stop.set();
    };
    stopped.start();
    EXPECT_EQ(t.console.count("[-] Not able to get stream for camera cam-1"), 1u);
    EXPECT_LT(std::chrono::duration<double>(t.clock.elapsed()).count(), 4.0);
}

}  // namespace
}  // namespace tavik
