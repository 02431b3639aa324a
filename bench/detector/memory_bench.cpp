// Resident memory of a detection process: the built program's detection process on a loopback
// stream of real footage with the NanoDet model, the task-queue process and the test backend,
// sampled while it runs; and, for reference, what loading and running the model alone adds to a
// process.
//
//   build/bench/detector/detector_memory_bench
// Needs tools/fetch-assets.sh.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>

#include "detector/process.hpp"
#include "runtime/process.hpp"
#include "runtime/processtree.hpp"
#include "runtime/shm.hpp"
#include "runtime/statstable.hpp"
#include "runtime/worker.hpp"
#include "sources/model.hpp"
#include "tests/runtime/support.hpp"
#include "tests/sources/mjpeg_server.hpp"
#include "tests/support/test_backend.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavik;

std::filesystem::path asset(const char* relative) { return std::filesystem::path(TAVIK_SOURCE_TREE) / "assets" / relative; }

// A field of /proc/<pid>/status in MiB ("VmRSS", "VmHWM").
double status_mib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) {
            std::istringstream s(line.substr(field.size() + 1));
            double kb = 0;
            s >> kb;
            return kb / 1024.0;
        }
    return 0;
}

void BM_DetectionProcessMemory(benchmark::State& state) {
    if (!std::filesystem::exists(asset("models/nanodet-coco.onnx"))) {
        state.SkipWithError("run tools/fetch-assets.sh first");
        return;
    }
    for (auto _ : state) {
        const auto pictures = testing::MjpegServer::video_pictures(asset("video/vtest.avi").string(), 300);
        testing::MjpegServer camera(10, pictures);
        testing::TestBackend backend;
        Record seed = testing::TestBackend::default_seed();
        seed["cameras"][0]["stream_url"] = camera.url();
        seed["cameras"][0]["stream_protocol"] = "udp";
        backend.seed(seed);
        testing::TempDir dir;
        const auto old_dir = std::filesystem::current_path();
        std::filesystem::create_directories(dir.path() / "weights");
        std::filesystem::create_symlink(asset("models/nanodet-coco.onnx"), dir.path() / "weights" / "test.onnx");
        std::filesystem::current_path(dir.path());
        ::setenv("API_ENDPOINT", backend.url().c_str(), 1);
        ::setenv("API_USERNAME", testing::TestBackend::default_email(), 1);
        ::setenv("API_PASSWORD", testing::TestBackend::default_password(), 1);
        process::set_program(TAVIK_PROGRAM);
        SharedFlag stop;
        StatsTable stats = StatsTable::create();
        ChildProcess child;
        {
            testing::RedirectFd out(STDOUT_FILENO, (dir.path() / "console").string());
            process_client();
            Worker::set_instance(std::make_unique<Worker>());
            Worker::instance()->start();
            child = start_detection_process("cam-1", stop, stats);
        }
        // Running, then sampled every second for 20 s.
        testing::wait_until([&] { return stats.get("cam-1").contains("processing_fps"); }, 60s);
        double rss_max = 0;
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_for(1s);
            rss_max = std::max(rss_max, status_mib(child.pid(), "VmRSS"));
        }
        state.counters["rss_mib"] = status_mib(child.pid(), "VmRSS");
        state.counters["rss_max_mib"] = rss_max;
        state.counters["hwm_mib"] = status_mib(child.pid(), "VmHWM");
        state.counters["processing_fps"] = stats.get("cam-1")["processing_fps"].get<double>();
        stop.set();
        child.wait_for(20s);
        Worker::instance()->process().end(10s);
        Worker::set_instance(nullptr);
        std::filesystem::current_path(old_dir);

        // The model alone in this process: resident memory before and after loading and running it.
        const double before = status_mib(::getpid(), "VmRSS");
        auto model = Model::load(asset("models/nanodet-coco.onnx"));
        const auto frames = testing::MjpegServer::video_pictures(asset("video/vtest.avi").string(), 1);
        const cv::Mat frame = cv::imdecode(frames[0], cv::IMREAD_COLOR);
        PredictOptions options;
        for (int i = 0; i < 5; ++i) benchmark::DoNotOptimize(model->predict(frame, options));
        state.counters["model_added_mib"] = status_mib(::getpid(), "VmRSS") - before;
    }
}
BENCHMARK(BM_DetectionProcessMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
