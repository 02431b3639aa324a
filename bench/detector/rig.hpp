#pragma once
// A real Detector on fakes for the benchmarks: fixed backend records, a scripted stream, a task
// sink that only counts, a logging recorder, and the given model; its console lines go to
// /dev/null while it runs.
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "detector/detector.hpp"
#include "runtime/shm.hpp"
#include "runtime/statstable.hpp"
#include "tests/detector/fakes.hpp"

namespace tavik::bench {

inline Record records(std::vector<Record> items) {
    Record out = Record::array();
    for (auto& r : items) out.push_back(std::move(r));
    return out;
}

// Counts what is put, keeps nothing (a long run would otherwise hold every JPEG). Uploads
// arrive from the detector's upload thread.
class CountingSink final : public TaskSink {
public:
    void put(const ClientSnapshot&, TaskPriority, TaskCall call) override {
        std::lock_guard lock(mutex_);
        ++puts;
        if (op_of(call) == TaskOp::s3_upload_file) ++uploads;
        changed_.notify_all();
    }
    // Waits until `n` uploads were put in all.
    void wait_uploads(std::size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return uploads >= n; });
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return puts;
    }
    std::size_t reports() const {
        std::lock_guard lock(mutex_);
        return puts - uploads;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t puts = 0;
    std::size_t uploads = 0;
};

// Standard output to /dev/null while it lives.
class Silence {
public:
    Silence() : saved_(::dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ~Silence() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    Silence(const Silence&) = delete;
    Silence& operator=(const Silence&) = delete;

private:
    int saved_;
};

// A camera whose one rule (of a rule set with an id of its own) reports people as events.
inline Record people_camera(Record extra = Record::object()) {
    static int sets = 0;
    const std::string set_id = "bench-" + std::to_string(++sets);
    Record rule{{"name", "People"},
                {"type", "object_detection"},
                {"status", true},
                {"reporting_type", "event"},
                {"conditions", records({{{"what", records({"obj-1"})}, {"operator", "present"}}})}};
    Record camera{{"id", "cam-1"},
                  {"organization_id", "org-1"},
                  {"location_id", "loc-1"},
                  {"name", "Bench"},
                  {"active", 1},
                  {"stream_url", "http://127.0.0.1:9/cam.mjpg"},
                  {"stream_protocol", "udp"},
                  {"detection_min_confidence", 0.4},
                  {"rules_sets", records({{{"id", set_id}, {"rules", records({rule})}}})}};
    // A "detection_mapping" given here is filed under the rule set's id.
    for (auto& [k, v] : extra.items()) {
        if (k == "detection_mapping")
            camera[k] = {{set_id, v}};
        else
            camera[k] = v;
    }
    return camera;
}

struct Rig {
    testing::FakeBackend backend;
    CountingSink sink;
    testing::FakeModels models;
    SharedFlag stop;
    StatsTable stats = StatsTable::create_local();
    std::shared_ptr<testing::FakeRecorder::Log> recorder = std::make_shared<testing::FakeRecorder::Log>();
    std::shared_ptr<testing::ScriptedReader> reader;
    std::unique_ptr<testing::FakeStreams> streams;

    Rig(Record camera, ModelPtr model, std::vector<std::shared_ptr<const cv::Mat>> frames, double fps) {
        backend.camera = std::move(camera);
        backend.weights = records({{{"id", "w-1"}, {"name", "bench"}, {"type", "PyTorch"}}});
        backend.objects["obj-1"] = {{"weight_id", "w-1"}, {"class_id", 0}, {"class_name", "person"}};
        models.available = {{"w-1", std::move(model)}};
        reader = std::make_shared<testing::ScriptedReader>(std::move(frames), fps);
        streams = std::make_unique<testing::FakeStreams>(reader);
    }

    void run(DetectorOptions o) {
        o.recorder = testing::FakeRecorder::factory(recorder);
        o.start_pause = std::chrono::seconds(0);
        Silence quiet;
        Detector d("cam-1", backend, sink, *streams->registry, models, stop, stats, o);
        d.start();
    }
};

}  // namespace tavik::bench
