// One processed frame on fakes: what the model is asked, how its boxes become tracked
// detections, and the reports, counts and uploads queued for the frame.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <opencv2/imgcodecs.hpp>

#include "spatial/tracker.hpp"
#include "tests/detector/fixture.hpp"

namespace tavik {
namespace {

using testing::DetectorFixture;
using testing::DetectorRig;
using testing::frames;
using testing::missing;
using testing::operator+;
using testing::records;

using Script = std::vector<std::shared_ptr<const cv::Mat>>;

Prediction boxes(std::vector<Box> b) { return Prediction{std::move(b)}; }

class Frame : public DetectorFixture {};

TEST_F(Frame, InferenceSizeFromTheFirstFrame) {
    struct Row {
        int width, height, imgsz;
    };
    const std::vector<Row> rows = {{1920, 1080, 1024}, {1921, 1080, 1280}, {1280, 720, 832}, {1281, 720, 1024},
                                   {640, 480, 640},    {641, 480, 832},    {1080, 1920, 1024}};
    for (const auto& r : rows) {
        DetectorRig t;
        auto first = testing::solid_frame(r.width, r.height);
        // A later, larger frame keeps the first frame's size.
        auto later = testing::solid_frame(2000, 2000);
        t.make(Script{first, first, later} + missing(16)).start();
        ASSERT_EQ(t.calls.size(), 2u);
        EXPECT_EQ(t.calls[0].imgsz, r.imgsz) << r.width << "x" << r.height;
        EXPECT_EQ(t.calls[1].imgsz, r.imgsz);
    }
}

TEST_F(Frame, ModelOptionsFromTheCameraAndItsRules) {
    backend.camera["detection_min_confidence"] = "0.6";
    backend.camera["rules_sets"] = records({rule_set({event_rule("obj-1"), event_rule("obj-2")})});
    make(frames(2) + missing(16)).start();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FLOAT_EQ(calls[0].conf, 0.6f);
    ASSERT_TRUE(calls[0].classes);
    EXPECT_EQ(*calls[0].classes, (std::vector<int>{0, 1}));
    EXPECT_FALSE(calls[0].show);
    EXPECT_FALSE(calls[0].stream);
    EXPECT_FALSE(calls[0].verbose);

    // Without the key the threshold is 0.4; the preview setting is read once at construction.
    DetectorRig t;
    t.backend.camera.erase("detection_min_confidence");
    ::setenv("VIEW_DETECTION_PREVIEW", "true", 1);
    auto& d = t.make(frames(2) + missing(16));
    ::unsetenv("VIEW_DETECTION_PREVIEW");
    d.start();
    ASSERT_EQ(t.calls.size(), 1u);
    EXPECT_FLOAT_EQ(t.calls[0].conf, 0.4f);
    EXPECT_TRUE(t.calls[0].show);
}

TEST_F(Frame, ConfidenceOutsideZeroToOneReachesTheModelAsItsBound) {
    struct Row {
        Record value;
        float conf;
    };
    const std::vector<Row> rows = {{-1, 0.0f}, {"-1", 0.0f}, {-0.5, 0.0f}, {2.5, 1.0f}, {"7", 1.0f}, {0.0, 0.0f}, {1, 1.0f}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.value.dump());
        DetectorRig t;
        t.backend.camera["detection_min_confidence"] = r.value;
        t.make(frames(3) + missing(16)).start();
        ASSERT_EQ(t.calls.size(), 2u);
        for (const auto& c : t.calls) EXPECT_EQ(c.conf, r.conf);
    }
    if (HasFailure()) return;  // a threshold below 0 would make the real model keep every anchor
    // The real model with the camera's -1: every frame runs through its non-maximum suppression.
    testing::StderrCapture err;
    DetectorRig t;
    t.backend.camera["detection_min_confidence"] = -1;
    t.predict = [](Model& m, const cv::Mat& frame, const PredictOptions& o) { return m.predict(frame, o); };
    t.make(frames(4) + missing(16)).start();
    EXPECT_EQ(t.calls.size(), 3u);
    EXPECT_EQ(t.console.count(testing::kFailures), 1u);
    EXPECT_EQ(err.text(), "");
}

TEST_F(Frame, BoxesBecomeTrackedDetectionsInTheReport) {
    predict = [](Model&, const cv::Mat&, const PredictOptions&) {
        // Scores rounded up to two decimals, corners truncated; an index the model has no name for.
        return std::vector<Prediction>{boxes({Box{{10.9f, 20.2f, 99.99f, 200.5f}, 0.501f, 0},
                                              Box{{300, 50, 340, 150}, 0.5f, 5}})};
    };
    backend.objects["obj-9"] = {{"weight_id", "w-1"}, {"class_id", 5}, {"class_name", "5"}};
    backend.camera["rules_sets"] = records({rule_set({event_rule("obj-1"), event_rule("obj-9")})});
    make(frames(2) + missing(16)).start();
    const auto events = sink.of(TaskOp::register_event);
    ASSERT_EQ(events.size(), 1u);
    const Record data = std::get<calls::RegisterEvent>(events[0].call).data;
    ASSERT_EQ(data["predictions"].size(), 2u);
    const Record& person = data["predictions"][0];
    Record expected{{"track_id", "0"}, {"confidence", 0.51}, {"object_id", 0}, {"object_name", "person"},
                    {"weight_id", "w-1"}, {"x1", 10}, {"y1", 20}, {"x2", 99}, {"y2", 200}};
    for (auto& [k, v] : expected.items()) EXPECT_EQ(person[k], v) << k;
    EXPECT_EQ(data["predictions"][1]["object_name"], "5");
    EXPECT_EQ(data["predictions"][1]["confidence"], 0.5);
    EXPECT_EQ(data["predictions"][1]["track_id"], "1");
}

TEST_F(Frame, EachModelHasItsOwnTrackerOnOneIdCounter) {
    // Two models see an object of class 0 at the same place: neither takes the other's track.
    backend.weights.push_back({{"id", "w-2"}, {"type", "PyTorch"}});
    backend.objects["obj-3"] = {{"weight_id", "w-2"}, {"class_id", 0}};
    models.available.emplace_back("w-2", tiny());
    backend.camera["rules_sets"] = records({rule_set({event_rule("obj-1"), event_rule("obj-3")})});
    predict = [](Model&, const cv::Mat&, const PredictOptions&) {
        return std::vector<Prediction>{boxes({Box{{100, 100, 140, 200}, 0.9f, 0}})};
    };
    make(frames(4) + missing(16)).start();
    std::map<std::string, std::set<std::string>> tracks;  // weight id -> track ids reported
    for (const auto& e : sink.of(TaskOp::register_event))
        for (const auto& p : std::get<calls::RegisterEvent>(e.call).data["predictions"]) tracks[p["weight_id"]].insert(p["track_id"]);
    EXPECT_EQ(tracks, (std::map<std::string, std::set<std::string>>{{"w-1", {"0"}}, {"w-2", {"1"}}}));
}

TEST_F(Frame, SkippedModelsAndModelsWithoutBoxes) {
    // An entry whose type is not "PyTorch" is never run; a run without boxes still goes through
    // the rules (a "not present" rule matches).
    backend.weights = records({{{"id", "w-1"}, {"type", "PyTorch"}}, {{"id", "w-2"}, {"type", "TensorFlow"}}});
    backend.objects["obj-3"] = {{"weight_id", "w-2"}, {"class_id", 0}};
    models.available.emplace_back("w-2", tiny());
    Record absent = event_rule("obj-1");
    absent["conditions"][0]["operator"] = "not_present";
    backend.camera["location"] = {{"name", "Gate 4"}};
    backend.camera["rules_sets"] = records({rule_set({absent, event_rule("obj-3")})});
    make(frames(2) + missing(16)).start();
    EXPECT_EQ(calls.size(), 1u);
    const auto events = sink.of(TaskOp::register_event);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<calls::RegisterEvent>(events[0].call).data["description"], "Person is not present at Gate 4");
}

TEST_F(Frame, EventAndViolationReportsThenUploads) {
    ::setenv("TZ", "IST-5:30", 1);  // a host zone apart from UTC: five and a half hours ahead
    ::tzset();
    Record violation = event_rule("obj-2", "object_detection", "violation");
    violation["need_footage"] = false;
    Record footage_event = event_rule("obj-1");
    footage_event["need_footage"] = true;  // an event's footage wish opens the violation's clip
    backend.camera["rules_sets"] = records({rule_set({footage_event, violation})});
    predict = [](Model&, const cv::Mat&, const PredictOptions&) {
        return std::vector<Prediction>{
            boxes({Box{{10, 10, 50, 90}, 0.9f, 0}, Box{{200, 10, 240, 90}, 0.8f, 1}, Box{{400, 10, 440, 90}, 0.7f, 1}})};
    };
    auto frame = std::make_shared<const cv::Mat>(480, 640, CV_8UC3, cv::Scalar(40, 80, 120));
    auto& d = make(Script{frame, frame} + missing(16));
    d.start();
    ::unsetenv("TZ");
    ::tzset();

    const auto tasks = sink.tasks();
    ASSERT_EQ(tasks.size(), 4u);
    // Reports first (HIGH), then the frame (LOW) and its thumbnail (MEDIUM).
    EXPECT_EQ(tasks[0].op(), TaskOp::register_event);
    EXPECT_EQ(tasks[1].op(), TaskOp::register_violation);
    EXPECT_EQ(tasks[2].op(), TaskOp::s3_upload_file);
    EXPECT_EQ(tasks[3].op(), TaskOp::s3_upload_file);
    EXPECT_EQ(tasks[0].priority, TaskPriority::HIGH);
    EXPECT_EQ(tasks[1].priority, TaskPriority::HIGH);
    EXPECT_EQ(tasks[2].priority, TaskPriority::LOW);
    EXPECT_EQ(tasks[3].priority, TaskPriority::MEDIUM);

    // 1700000000 s plus the 2-s pause: 2023-11-14 22:13:22 UTC, captured at that time in UTC and
    // stored under the host's local time, 2023-11-15 03:43:22.
    const std::string image = "org-1/cam-1/2023/11/15/03.43.22_0123456789.jpg";
    const std::string preview = "org-1/cam-1/2023/11/15/preview_03.43.22_0123456789.jpg";
    // Reports travel with positional arguments, uploads with keyword arguments.
    const Record ev = call_args(tasks[0].call).args;
    ASSERT_EQ(ev.size(), 7u);
    EXPECT_EQ(ev[0], "org-1");
    EXPECT_EQ(ev[1], "loc-1");
    EXPECT_EQ(ev[2], "cam-1");
    EXPECT_EQ(ev[3], image);
    EXPECT_EQ(ev[4], preview);
    EXPECT_EQ(ev[6], "2023-11-14 22:13:22+00:00");
    const Record& data = ev[5];
    std::vector<std::string> keys;
    for (auto& [k, v] : data.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"predictions", "image", "image_preview", "description"}));
    EXPECT_EQ(data["description"], "Person detected");
    // The first frame's statistics (as many values 40, 80 and 120) and those of its 350-pixel
    // thumbnail: 640 and 480 times 350/640 give 350 by 262.5, truncated to 262.
    const auto meta = [](int width, int height) {
        return Record{{"height", height}, {"width", width}, {"size", width * height * 3}, {"min", 40}, {"max", 120},
                      {"mean", 80.0}, {"grayscale", false}, {"colors", 3}}
            .dump();
    };
    EXPECT_EQ(data["image"].dump(), meta(640, 480));
    EXPECT_EQ(data["image_preview"].dump(), meta(350, 262));
    for (const auto& p : data["predictions"]) EXPECT_FALSE(p.contains("description"));

    const Record vi = call_args(tasks[1].call).args;
    ASSERT_EQ(vi.size(), 8u);
    EXPECT_EQ(vi[5], "org/cam/2024/01/01/VID_10.00.00.000.mp4");
    EXPECT_EQ(vi[6]["description"], "2 Helmet detected");
    const auto recorder_calls = recorder->all();
    EXPECT_EQ(std::count(recorder_calls.begin(), recorder_calls.end(), "start"), 1);

    // Uploads: keyword arguments in order, JPEG bytes of the frame and of its 400-pixel thumbnail.
    const std::vector<std::pair<std::string, cv::Size>> uploads = {{image, {640, 480}}, {preview, {400, 300}}};
    for (std::size_t i = 0; i < 2; ++i) {
        const Record kw = call_args(tasks[2 + i].call).kwargs;
        std::vector<std::string> names;
        for (auto& [k, v] : kw.items()) names.push_back(k);
        EXPECT_EQ(names, (std::vector<std::string>{"source", "destination_path", "content_type"}));
        EXPECT_EQ(kw["destination_path"], uploads[i].first);
        EXPECT_EQ(kw["content_type"], "image/jpeg");
        ASSERT_TRUE(kw["source"].is_binary());
        const auto& bytes = kw["source"].get_binary();
        const cv::Mat decoded = cv::imdecode(std::vector<unsigned char>(bytes.begin(), bytes.end()), cv::IMREAD_COLOR);
        EXPECT_EQ(decoded.size(), uploads[i].second);
        EXPECT_NEAR(cv::mean(decoded)[2], 120, 2);
    }
}

TEST_F(Frame, APersonSeenOnceIsReportedGoneWithoutItsDescriptionAgain) {
    // One frame shows a person, the frames after show nobody: the rule reports the appearance,
    // then (at its 32nd evaluation without the track) the same record gone. That record went out
    // without its description, so the second report's description is the empty text.
    int n = 0;
    predict = [&](Model&, const cv::Mat&, const PredictOptions&) {
        return ++n == 1 ? std::vector<Prediction>{boxes({Box{{10, 10, 50, 90}, 0.9f, 0}})}
                        : std::vector<Prediction>{Prediction{}};
    };
    make(frames(40) + missing(16)).start();
    const auto events = sink.of(TaskOp::register_event);
    ASSERT_EQ(events.size(), 2u);
    const Record appeared = std::get<calls::RegisterEvent>(events[0].call).data;
    const Record gone = std::get<calls::RegisterEvent>(events[1].call).data;
    EXPECT_EQ(appeared["description"], "Person detected");
    EXPECT_EQ(gone["description"], "");
    ASSERT_EQ(gone["predictions"].size(), 1u);
    EXPECT_EQ(gone["predictions"][0]["uuid"], appeared["predictions"][0]["uuid"]);
    EXPECT_TRUE(gone["predictions"][0].contains("disappear_time"));
}

TEST_F(Frame, CountsWithoutEventsUploadNoImage) {
    // A counting line down the frame: the box moves over it from left to right.
    Record counter = event_rule("obj-1", "object_counter", "count");
    backend.camera["rules_sets"] = records({rule_set({counter})});
    const Record line{{"type", "Polyline"}, {"points", records({{{"x", 320}, {"y", 0}}, {{"x", 320}, {"y", 480}}})},
                      {"scaleX", 1}, {"scaleY", 1}, {"angle", 0}, {"left", 0}, {"top", 0},
                      {"extraData", {{"direction", "up_side_in"}}}};
    backend.camera["detection_mapping"] = {{set_id, {{"data", records({{{"objects", records({line})},
                                                                          {"countingType", "line"}}})}}}};
    int n = 0;
    predict = [&](Model&, const cv::Mat&, const PredictOptions&) {
        const float x = float(200 + 60 * n++);
        return std::vector<Prediction>{boxes({Box{{x, 200, x + 40, 280}, 0.9f, 0}})};
    };
    make(frames(6) + missing(16)).start();
    const auto counts = sink.of(TaskOp::register_object_count);
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0].priority, TaskPriority::HIGH);
    const Record args = call_args(counts[0].call).args;
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[0], "org-1");
    EXPECT_EQ(args[2], "cam-1");
    std::vector<std::string> keys;
    for (auto& [k, v] : args[3].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"object_count", "object_id", "object_name", "weight_id", "direction",
                                              "rule_set_id", "rule_index", "rule_name", "captured_at"}));
    EXPECT_EQ(args[3]["object_count"], 1);
    // The line runs down the picture from (320, 0) to (320, 480): its positive side, where the cross
    // product of its run and (centre - start) is positive, is to its left, so a box that crosses it
    // to the right ends on the other side and "up_side_in" counts "out".
    EXPECT_EQ(args[3]["direction"], "out");
    EXPECT_TRUE(sink.of(TaskOp::s3_upload_file).empty());
    EXPECT_TRUE(sink.of(TaskOp::register_event).empty());
}

TEST_F(Frame, CountRuleOnAZoneIsWarnedOnceAndTheCameraGoesOn) {
    Record counter = event_rule("obj-1", "object_counter", "count");
    backend.camera["rules_sets"] = records({rule_set({counter})});
    const Record zone{{"type", "Polygon"},
                      {"points", records({{{"x", 0}, {"y", 0}}, {{"x", 640}, {"y", 0}}, {{"x", 640}, {"y", 480}},
                                          {{"x", 0}, {"y", 480}}})},
                      {"scaleX", 1}, {"scaleY", 1}, {"angle", 0}, {"left", 0}, {"top", 0},
                      {"extraData", {{"label", "yard"}}}};
    backend.camera["detection_mapping"] = {{set_id, {{"data", records({{{"objects", records({zone})}}})}}}};
    int n = 0;
    predict = [&](Model&, const cv::Mat&, const PredictOptions&) {
        ++n;  // a new object each frame, so each frame has a count match
        return std::vector<Prediction>{boxes({Box{{float(10 + 100 * n), 10, float(50 + 100 * n), 90}, 0.9f, 0}})};
    };
    make(frames(4) + missing(16)).start();
    EXPECT_EQ(n, 3);
    EXPECT_EQ(console.count("\x1b[93m[!] Count rule 'R' of camera cam-1 has no counting line: its matches are not "
                            "counted\x1b[0m"),
              1u);
    EXPECT_TRUE(sink.of(TaskOp::register_object_count).empty());
}

TEST_F(Frame, AMissingLocationEndsTheCameraAtItsFirstReport) {
    testing::StderrCapture err;
    backend.camera.erase("location_id");
    predict = [](Model&, const cv::Mat&, const PredictOptions&) {
        return std::vector<Prediction>{boxes({Box{{10, 10, 50, 90}, 0.9f, 0}})};
    };
    make(frames(5)).start();
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_TRUE(sink.tasks().empty());
    EXPECT_NE(err.text().find("missing key 'location_id'"), std::string::npos) << err.text();
    EXPECT_EQ(console.count("[>] Stopped processing for cam-1"), 1u);
}

TEST_F(Frame, DebugPrintsThePredictionsOncePerFrame) {
    ::setenv("DEBUG", "true", 1);
    predict = [](Model&, const cv::Mat&, const PredictOptions&) {
        return std::vector<Prediction>{boxes({Box{{10, 10, 50, 90}, 0.9f, 0}})};
    };
    make(frames(3) + missing(16)).start();
    ::unsetenv("DEBUG");
    // Only the first frame has matches (the appearance).
    const auto printed = console.containing("Predictions: ");
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0].rfind("\n\nPredictions: [{'track_id': '0', ", 0), 0u) << printed[0];
    EXPECT_EQ(printed[0].substr(printed[0].size() - 2), "\n\n");
}

}  // namespace
}  // namespace tavik
