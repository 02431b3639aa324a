// What a producer's put costs: building a task with its client copy and handing it to the
// private queue, while a consumer drains it as the task-queue process's reader does.
#include <poll.h>

#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>

#include "runtime/ipcqueue.hpp"
#include "runtime/task.hpp"

namespace tavik {
namespace {

// Keeps the queue from filling while a benchmark puts into it: a background thread takes and drops
// tasks until the destructor stops it. Both benchmarks declare the queue first and the Drain
// second, so the thread is joined before the queue it refers to is destroyed.
class Drain {
public:
    explicit Drain(const IpcQueue& q) : q_(q), thread_([this] { run(); }) {}
    ~Drain() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        // Empties the queue before it waits. The 10 ms poll timeout lets an idle thread notice
        // stop_ without needing another message to wake it.
        pollfd p{q_.consumer_fd(), POLLIN, 0};
        while (!stop_) {
            while (q_.take()) {
            }
            ::poll(&p, 1, 10);
        }
    }
    const IpcQueue& q_;
    std::atomic<bool> stop_{false};
    // Must stay the last member: members are initialized in declaration order, and the thread
    // reads q_ and stop_ as soon as it starts.
    std::thread thread_;
};

Task frame_upload(std::size_t bytes) {
    ClientSnapshot client{"https://backend.example", "Bearer T",
                          http::HeaderMap{{"X-Requested-With", "XMLHttpRequest"}, {"Authorization", "Bearer T"}}};
    return Task{client,
                calls::S3UploadFile{Record::binary(std::vector<std::uint8_t>(bytes, 0x5a)),
                                    "org-1/loc-1/cam-1/2024/05/06/frame.jpg", "image/jpeg"},
                TaskPriority::LOW};
}

void BM_PutUpload(benchmark::State& state) {
    IpcQueue q;
    Drain drain(q);
    // Built once, so the payload is not filled again in the timed loop; each iteration pays for
    // the encoding and the put.
    const Task t = frame_upload(static_cast<std::size_t>(state.range(0)));
    std::size_t refused = 0;
    for (auto _ : state) {
        // The encoded task is a temporary that lives until the end of the full expression, so
        // whatever parts() refers to stays valid during put.
        if (q.put(encode_task(t).parts()) != IpcQueue::PutResult::Sent) ++refused;
    }
    state.counters["refused"] = static_cast<double>(refused);
    // Counts payload bytes for every iteration, including refused puts, so read the rate together
    // with the refused counter.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// A thumbnail, a 1080p frame, and a large frame.
BENCHMARK(BM_PutUpload)->Arg(20 << 10)->Arg(400 << 10)->Arg(2 << 20)->Unit(benchmark::kMicrosecond);

void BM_PutReport(benchmark::State& state) {
    IpcQueue q;
    Drain drain(q);
    ClientSnapshot client{"https://backend.example", "Bearer T", {}};
    const Task t{client,
                 calls::RegisterEvent{"org-1", "loc-1", "cam-1", "k.jpg", "t.jpg",
                                      Record{{"predictions", Record::array()}, {"description", "a person"}},
                                      "2024-05-06 07:08:09+00:00"},
                 TaskPriority::HIGH};
    for (auto _ : state) benchmark::DoNotOptimize(q.put(encode_task(t).parts()));
}
BENCHMARK(BM_PutReport)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavik
