// The task-queue process of the built program against the test backend:
//   - throughput: tasks per second from the first put to the backend's record of the last one,
//     for reports (one request each) and for image uploads (a presigned address, then the PUT);
//   - idle CPU: what the UI broker and task-queue processes use while nothing is queued.
//
//   TAVIK_BIN_DIR=build build/bench/runtime/runtime_worker_bench
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "runtime/process.hpp"
#include "runtime/processtree.hpp"
#include "runtime/uibroker.hpp"
#include "runtime/worker.hpp"
#include "tests/runtime/support.hpp"
#include "tests/support/test_backend.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;

double cpu_seconds(pid_t pid) {
    std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream s(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; s >> field && i <= 15; ++i)  // field 3 is the state; 14 and 15 user and system time
        if (i >= 14) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The agent's processes of one run: a signed-in client and the task queue (with a UI broker when
// asked), the console going to a file of the run's folder. One test backend serves every run: the
// process's client is made once, signed in to it.
struct QueueRig {
    testing::TempDir dir;
    testing::TestBackend& backend = shared_backend();
    std::unique_ptr<testing::RedirectFd> quiet;

    static testing::TestBackend& shared_backend() {
        static testing::TestBackend backend;
        return backend;
    }

    explicit QueueRig(bool with_broker) {
        backend.reset();
        ::setenv("API_ENDPOINT", backend.url().c_str(), 1);
        ::setenv("API_USERNAME", testing::TestBackend::default_email(), 1);
        ::setenv("API_PASSWORD", testing::TestBackend::default_password(), 1);
        process::set_program(testing::tavik_program());
        quiet = std::make_unique<testing::RedirectFd>(STDOUT_FILENO, testing::path_in(dir, "console"));
        process_client();
        UIBroker* broker = nullptr;
        if (with_broker) {
            UIBroker::set_instance(std::make_unique<UIBroker>("tcp://127.0.0.1:*"));
            broker = UIBroker::instance();
            broker->start();
        }
        Worker::set_instance(std::make_unique<Worker>(broker));
        Worker::instance()->start();
    }
    ~QueueRig() {
        if (Worker* w = Worker::instance(); w && w->process().valid()) w->stop_process(10s);
        Worker::set_instance(nullptr);
        if (UIBroker* b = UIBroker::instance(); b && b->process().valid()) b->process().end(5s);
        UIBroker::set_instance(nullptr);
    }
    Worker& worker() { return *Worker::instance(); }
};

// Arguments: 0 reports, 1 uploads of a 150 KB frame.
void BM_TaskQueueThroughput(benchmark::State& state) {
    const bool uploads = state.range(0) == 1;
    const std::size_t count = uploads ? 400 : 2000;
    for (auto _ : state) {
        QueueRig rig(false);
        const ClientSnapshot client = process_client().snapshot();
        const Record frame = Record::binary(std::vector<std::uint8_t>(150 << 10, 0x5a));
        const calls::RegisterEvent report_args{"org-1", "loc-1", "cam-1", "k.jpg", "t.jpg",
                                               Record{{"predictions", Record::array()}, {"description", "a person"}},
                                               "2024-05-06 07:08:09+00:00"};
        // One task first, so the clock starts with the task-queue process up and signed in.
        rig.worker().put(client, TaskPriority::HIGH, report_args);
        if (rig.backend.wait_for("POST /event-logs", 1, 60s).empty()) {
            state.SkipWithError("the task queue did not start");
            return;
        }
        rig.backend.reset();
        // The backend stamps each record with its wall clock, so the run is timed on that clock:
        // from the first put to the last task's record (reading the records back is not timed).
        const auto t0 = std::chrono::system_clock::now();
        for (std::size_t i = 0; i < count; ++i) {
            if (uploads) {
                rig.worker().put(client, TaskPriority::LOW,
                                 calls::S3UploadFile{frame, "org-1/cam-1/frame-" + std::to_string(i) + ".jpg", "image/jpeg"});
            } else {
                rig.worker().put(client, TaskPriority::HIGH, report_args);
            }
        }
        const std::string route = uploads ? "PUT /storage/{rest}" : "POST /event-logs";
        if (rig.backend.wait_for(route, count, 110s).size() < count) {
            state.SkipWithError("not every task reached the backend");
            return;
        }
        std::int64_t last_ms = 0;
        for (const auto& r : rig.backend.requests({route})) last_ms = std::max(last_ms, r["time_ms"].get<std::int64_t>());
        const auto start_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(t0.time_since_epoch()).count();
        const double seconds = std::max<double>(1.0, double(last_ms - start_ms)) / 1000.0;
        state.counters["tasks"] = double(count);
        state.counters["tasks_per_s"] = double(count) / seconds;
        state.counters["workers"] = double(rig.worker().workers_count());
    }
}
BENCHMARK(BM_TaskQueueThroughput)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

// Percent of one core each process uses over 10 s with nothing to do.
void BM_IdleCpu(benchmark::State& state) {
    for (auto _ : state) {
        QueueRig rig(true);
        const pid_t queue = rig.worker().process().pid();
        const pid_t broker = UIBroker::instance()->process().pid();
        std::this_thread::sleep_for(2s);  // past start-up
        const double q0 = cpu_seconds(queue), b0 = cpu_seconds(broker);
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(10s);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.counters["task_queue_cpu_pct"] = 100.0 * (cpu_seconds(queue) - q0) / seconds;
        state.counters["ui_broker_cpu_pct"] = 100.0 * (cpu_seconds(broker) - b0) / seconds;
    }
}
BENCHMARK(BM_IdleCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tavik
