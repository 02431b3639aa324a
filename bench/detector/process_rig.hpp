#pragma once
// Real detection processes for the benchmarks: the built program's detection process per camera
// on one loopback stream of real footage (vtest.avi), the NanoDet model, the real task-queue
// process and the test backend seeded with the demo's organisation (its camera copied once per
// camera, rules and zones included). Console output goes to a file in the rig's folder.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/procstat.hpp"
#include "detector/inference_threads.hpp"
#include "detector/process.hpp"
#include "runtime/process.hpp"
#include "runtime/processtree.hpp"
#include "runtime/shm.hpp"
#include "runtime/statstable.hpp"
#include "runtime/worker.hpp"
#include "tests/runtime/support.hpp"
#include "tests/support/test_backend.hpp"
#include "tools/teststream/mjpeg_server.hpp"

namespace tavik::bench {

inline std::filesystem::path asset(const char* relative) {
    return std::filesystem::path(TAVIK_SOURCE_TREE) / "assets" / relative;
}
inline bool assets_ready() {
    return std::filesystem::exists(asset("models/nanodet-coco.onnx")) && std::filesystem::exists(asset("video/vtest.avi"));
}

// The camera and the backend serve every run of a benchmark program: the process's backend
// client is made once, signed in to this backend, and children start with its state.
struct Peers {
    testing::MjpegServer camera{10, testing::MjpegServer::video_pictures(asset("video/vtest.avi").string(), 300)};
    testing::TestBackend backend;

    static Peers& get() {
        static Peers peers;
        return peers;
    }
};

class CameraProcesses {
public:
    // Starts `cameras` detection processes; `threads(i)` is the OPENCV_THREADS camera i (from 1)
    // starts with (0: the setting unset, the process's own default).
    CameraProcesses(int cameras, const std::function<int(int)>& threads) {
        Peers& peers = Peers::get();
        peers.backend.reset();
        peers.backend.seed(seed(cameras, peers.camera.url()));
        std::filesystem::create_directories(dir_.path() / "weights");
        std::filesystem::create_symlink(asset("models/nanodet-coco.onnx"), dir_.path() / "weights" / "nanodet-coco.onnx");
        old_dir_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        ::setenv("API_ENDPOINT", peers.backend.url().c_str(), 1);
        ::setenv("API_USERNAME", "demo@example.com", 1);
        ::setenv("API_PASSWORD", "demo-password", 1);
        ::setenv("TMPDIR", dir_.path().c_str(), 1);
        process::set_program(TAVIK_PROGRAM);
        testing::RedirectFd out(STDOUT_FILENO, (dir_.path() / "console").string());
        process_client();
        Worker::set_instance(std::make_unique<Worker>());
        Worker::instance()->start();
        for (int i = 1; i <= cameras; ++i) {
            const int t = threads(i);
            if (t > 0)
                ::setenv("OPENCV_THREADS", std::to_string(t).c_str(), 1);
            else
                ::unsetenv("OPENCV_THREADS");
            stops_.emplace_back();
            children_.push_back(start_detection_process(id(i), stops_.back(), stats_, seats_));
        }
        ::unsetenv("OPENCV_THREADS");
    }
    ~CameraProcesses() {
        for (auto& s : stops_) s.set();
        for (auto& c : children_)
            if (!c.wait_for(std::chrono::seconds(30))) c.end(std::chrono::seconds(5));
        // As the agent ends it: the task queue runs what the cameras queued, then ends.
        if (Worker* w = Worker::instance(); w && w->process().valid())
            w->finish(std::chrono::seconds(10), std::chrono::seconds(5));
        Worker::set_instance(nullptr);
        std::filesystem::current_path(old_dir_);
        ::unsetenv("TMPDIR");
    }
    CameraProcesses(const CameraProcesses&) = delete;
    CameraProcesses& operator=(const CameraProcesses&) = delete;

    static std::string id(int i) { return "cam-" + std::to_string(i); }
    // Waits until every camera has reported a processing rate.
    bool wait_running(std::chrono::seconds limit) {
        return testing::wait_until(
            [&] {
                for (std::size_t i = 1; i <= children_.size(); ++i)
                    if (!stats_.get(id(static_cast<int>(i))).contains("processing_fps")) return false;
                return true;
            },
            limit);
    }
    // Camera i's latest processing rate (frames in its last one-second window).
    double processing_fps(int i) const {
        const Record r = stats_.get(id(i));
        return r.contains("processing_fps") ? r["processing_fps"].get<double>() : 0.0;
    }
    // The frame count of a one-second window camera i published since the last call, or nothing.
    // It is taken out of the table, so the next window shows even when its count is the same.
    // (A window published between this read and its write-back is lost: a chance of some
    // microseconds in a second.)
    std::optional<int> take_window(int i) {
        Record r = stats_.get(id(i));
        if (!r.is_object() || !r.contains("processing_fps")) return std::nullopt;
        const int count = static_cast<int>(r["processing_fps"].get<double>());
        r.erase("processing_fps");
        stats_.update(id(i), r);
        return count;
    }
    const std::vector<ChildProcess>& children() const { return children_; }
    std::string console() const { return testing::read_file((dir_.path() / "console").string()); }

private:
    static Record seed(int cameras, const std::string& stream_url) {
        std::ifstream in(std::filesystem::path(TAVIK_SOURCE_TREE) / "tools" / "testbackend" / "demo-seed.json");
        Record s = Record::parse(in);
        const Record camera = s["cameras"][0];
        s["cameras"] = Record::array();
        for (int i = 1; i <= cameras; ++i) {
            Record c = camera;
            c["id"] = id(i);
            c["stream_url"] = stream_url;
            s["cameras"].push_back(std::move(c));
        }
        return s;
    }
    testing::TempDir dir_;
    std::filesystem::path old_dir_;
    StatsTable stats_ = StatsTable::create();
    CameraSeats seats_ = CameraSeats::create();  // the cameras of one agent
    std::vector<SharedFlag> stops_;
    std::vector<ChildProcess> children_;
};

}  // namespace tavik::bench
