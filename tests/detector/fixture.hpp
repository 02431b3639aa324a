/*
 * Sets up one camera, "cam-1", in memory and a detector to run against it. The rig's constructor
 * fills in the records; a test adjusts the public members, calls make() with a frame script and
 * drives the detector it returns. What came of the run is then read from the sink, the recorder
 * log, the console lines and `calls`. The option callbacks and the clock pointer reach back into
 * the rig, so it has to outlive the detector.
 */
#pragma once
// A Detector on fakes: fixed backend records, a scripted stream, a recording task sink, a
// logging recorder, a model registry holding the tiny test model and a clock that moves only
// when the detector sleeps, so whole runs take no real time.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "detector/detector.hpp"
#include "runtime/shm.hpp"
#include "runtime/statstable.hpp"
#include "tests/detector/fakes.hpp"
#include "tests/sources/support.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavik::testing {

// Standard error written to a file while it lives.
class StderrCapture {
public:
    // Works on the descriptor, so output that bypasses the C++ streams is caught too. The dup
    // comes first because the dup2 below replaces what descriptor 2 refers to.
    StderrCapture() : saved_(::dup(STDERR_FILENO)) {
        path_ = (dir_.path() / "stderr").string();
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    // Opens the file anew, so reading has its own offset and can happen while capture goes on. If
    // the open fails, read on -1 ends the loop and the text is empty.
    std::string text() const {
        std::string out;
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        return out;
    }

private:
    TempDir dir_;
    std::string path_;
    int saved_;
};

// Console lines of camera "cam-1".
inline constexpr const char* kStarted = "\x1b[92m[>] Started processing for cam-1\x1b[0m";
inline constexpr const char* kStopped = "\x1b[92m[>] Stopped processing for cam-1\x1b[0m";
inline constexpr const char* kFailures = "\x1b[93m[!] Stopping camera cam-1 due to consecutive failures\x1b[0m";

// Starts from an explicit array, so no items give an empty array and one item an array of one.
inline Record records(const std::vector<Record>& items) {
    Record out = Record::array();
    for (const auto& r : items) out.push_back(r);
    return out;
}

struct DetectorRig {
    DetectorRig() {
        // Rule sets get ids of their own per test: the rule engine's memory is per process.
        set_id = "set-" + std::to_string(++set_counter());
        // set_id must be assigned by now: rule_set() copies it into the record.
        backend.camera = Record{{"id", "cam-1"},
                                {"organization_id", "org-1"},
                                {"location_id", "loc-1"},
                                {"name", "Gate"},
                                {"active", 1},
                                {"stream_url", "http://127.0.0.1:9/cam.mjpg"},
                                {"stream_protocol", "udp"},
                                {"detection_min_confidence", 0.5},
                                {"rules_sets", records({rule_set({event_rule("obj-1")})})}};
        backend.weights = records({{{"id", "w-1"}, {"name", "tiny"}, {"type", "PyTorch"}}});
        // The ids form a chain: the rule names "obj-1", this record leads to "w-1" and class 0,
        // and `models` holds the tiny model under "w-1".
        backend.objects["obj-1"] = {{"weight_id", "w-1"}, {"class_id", 0}, {"class_name", "person"}, {"label", "Person"}};
        backend.objects["obj-2"] = {{"weight_id", "w-1"}, {"class_id", 1}, {"class_name", "helmet"}, {"label", "Helmet"}};
        models.available = {{"w-1", tiny()}};
    }

    static int& set_counter() {
        static int n = 0;
        return n;
    }
    // Loaded on first use and then shared by all rigs of the process.
    static ModelPtr tiny() {
        static ModelPtr m = Model::load(tiny_model("tiny_v8.onnx"));
        return m;
    }

    Record rule_set(const std::vector<Record>& rules) const { return {{"id", set_id}, {"rules", records(rules)}}; }
    static Record event_rule(const std::string& object, const std::string& type = "object_detection",
                             const std::string& reporting = "event") {
        return {{"name", "R"},
                {"type", type},
                {"status", true},
                {"reporting_type", reporting},
                {"conditions", records({{{"what", records({object})}, {"operator", "present"}}})}};
    }

    // A detector on a reader that plays `script` and reports `fps`.
    Detector& make(std::vector<std::shared_ptr<const cv::Mat>> script, double fps = 25.0) {
        reader = std::make_shared<ScriptedReader>(std::move(script), fps);
        streams = std::make_unique<FakeStreams>(reader);
        streams->probe_opens = probe_opens_;
        DetectorOptions o;
        o.clock = &clock;
        // Shares the clock above, so a sleep moves the time the detector reads and also shows in
        // clock.sleeps().
        o.sleep = clock.sleeper();
        o.interrupted = [this] { return interrupted.load(); };
        o.key_digits = [] { return std::string("0123456789"); };
        o.recorder = FakeRecorder::factory(recorder);
        // Copied here, as is probe_opens_, so both must be set before make(); `predict` and
        // `interrupted` are looked up at each call and may change later.
        o.frame_time = frame_time;
        // Logs the options first, then falls back to one default Prediction without running the
        // model.
        o.predict = [this](Model& m, const cv::Mat& frame, const PredictOptions& opts) {
            calls.push_back(opts);
            if (predict) return predict(m, frame, opts);
            return std::vector<Prediction>{Prediction{}};
        };
        detector = std::make_unique<Detector>("cam-1", backend, sink, *streams->registry, models, stop, stats, o);
        // Time stands still while a heartbeat is sent: its thread is done before the next read.
        reader->settle = [this] {
            // Real time, since the fake clock would never reach a limit while this loop waits. A
            // heartbeat that hangs holds the read for at most 30 seconds.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (detector->heartbeat_in_flight() && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        };
        return *detector;
    }

    std::vector<std::string> lines() const { return console.lines(); }

    std::string set_id;
    bool probe_opens_ = true;
    ConsoleCapture console;
    FakeBackend backend;
    RecordingSink sink;
    FakeModels models;
    SharedFlag stop;
    StatsTable stats = StatsTable::create_local();
    FakeClock clock;
    std::atomic<bool> interrupted{false};
    std::shared_ptr<FakeRecorder::Log> recorder = std::make_shared<FakeRecorder::Log>();
    std::function<std::vector<Prediction>(Model&, const cv::Mat&, const PredictOptions&)> predict;
    std::vector<PredictOptions> calls;
    std::function<void(double, double)> frame_time;
    std::shared_ptr<ScriptedReader> reader;
    std::unique_ptr<FakeStreams> streams;
    // Declared last so it is destroyed first, while the fakes it was given and the console capture
    // still exist.
    std::unique_ptr<Detector> detector;
};

class DetectorFixture : public ::testing::Test, public DetectorRig {};

}  // namespace tavik::testing
