// The master's memory while camera events pile up behind a slow weight download: the built
// program's `listen` against the test backend (whose weight download answers only once every
// event was sent) and the push test server, sent 40 camera events of 10 MB each (40 cameras, so
// none supersedes another) while its event thread waits. Resident memory of the master before, at its peak
// (VmHWM) and once every event was handled.
//
//   TAVIK_BIN_DIR=build build/bench/listener/listener_queue_memory_bench
#include <benchmark/benchmark.h>

#include "bench/procstat.hpp"
#include "tests/listener/agent_run.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavik;
using namespace tavik::testing;
using tavik::bench::status_mib;

constexpr int kEvents = 40;
constexpr std::size_t kEventBytes = std::size_t(10) << 20;

void BM_MasterMemoryUnderQueuedEvents(benchmark::State& state) {
    for (auto _ : state) {
        TempDir work("tavik-queue-bench");
        TestBackend backend;
        TestPushServer push;
        backend.script("GET /static/{rest}", Record::parse(R"([{"hold": true}])"));
        AgentRun agent(work.path(), backend, push, {"listen"}, {}, real_program());
        const auto subscribed = push.wait("subscribe", {}, 1, 60s);
        if (subscribed.empty()) {
            state.SkipWithError("the agent did not subscribe");
            return;
        }
        const std::string channel = subscribed.at(0).at("channel").get<std::string>();
        // Settled: the master loop's first turn is done.
        push.wait("trigger", {}, 1, 30s);
        const double before = status_mib(agent.pid(), "VmRSS");

        const std::string kEvent = "App\\Events\\CameraEvent";
        push.send(channel, kEvent, R"({"cameraId": "cam-0", "eventType": "disabled"})");
        backend.wait_for("GET /static/{rest}", 1, 30s);
        const std::string pad(kEventBytes, 'p');
        for (int i = 1; i <= kEvents; ++i)
            push.send(channel, kEvent,
                      R"({"cameraId": "cam-)" + std::to_string(i) + R"(", "eventType": "disabled", "pad": ")" + pad +
                          R"("})");
        backend.release();
        const bool handled = agent.wait_out("[*] Checking for weights download...", kEvents + 1, 120s);
        state.counters["rss_before_mib"] = before;
        state.counters["rss_peak_mib"] = status_mib(agent.pid(), "VmHWM");
        state.counters["rss_after_mib"] = status_mib(agent.pid(), "VmRSS");
        state.counters["handled"] = handled ? kEvents + 1 : 0;
        agent.signal(SIGINT);
        agent.wait_exit(60s);
        if (!handled) state.SkipWithError("not every event was handled");
    }
}
BENCHMARK(BM_MasterMemoryUnderQueuedEvents)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
