// The master's memory while camera events pile up behind a slow weight download: the built
// program's `listen` against the test backend (whose weight download, or weight list, answers
// only once every event was sent) and the push test server. Two floods, each sent while the
// event thread waits:
// - 40 camera events of 10 MB each for 40 cameras (none supersedes another): they wait as the
//   keys their handling reads;
// - 40 camera events whose camera id itself is 10 MB, each unique: refused as they arrive
//   (ids over 256 bytes), so nothing of them waits.
// Resident memory of the master before, at its peak (VmHWM) and once every event was handled.
//
//   TAVIK_BIN_DIR=build build/bench/listener/listener_queue_memory_bench
#include <benchmark/benchmark.h>

#include <functional>

#include "bench/procstat.hpp"
#include "tests/listener/agent_run.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavik;
using namespace tavik::testing;
using tavik::bench::status_mib;

constexpr int kEvents = 40;
constexpr std::size_t kEventBytes = std::size_t(10) << 20;
const std::string kEvent = "App\\Events\\CameraEvent";

// Lines of standard output to wait for: `count` times `needle` (none when 0).
struct Lines {
    std::string needle;
    int count = 0;
};

// Runs the agent, holds `held` at the backend behind a first event, sends the flood (`send`
// given the camera channel), waits for `read` (the flood was read), releases and waits for
// `handled`.
void measure_flood(benchmark::State& state, const std::string& held,
                   const std::function<void(TestPushServer&, const std::string&)>& send, const Lines& read,
                   const Lines& handled) {
    TempDir work("tavik-queue-bench");
    TestBackend backend;
    TestPushServer push;
    backend.script(held, Record::parse(R"([{"hold": true}])"));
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

    push.send(channel, kEvent, R"({"cameraId": "cam-0", "eventType": "disabled"})");
    backend.wait_for(held, 1, 30s);
    send(push, channel);
    bool all = read.count == 0 || agent.wait_out(read.needle, read.count, 120s);
    backend.release();
    all = all && (handled.count == 0 || agent.wait_out(handled.needle, handled.count, 120s));
    state.counters["rss_before_mib"] = before;
    state.counters["rss_peak_mib"] = status_mib(agent.pid(), "VmHWM");
    state.counters["rss_after_mib"] = status_mib(agent.pid(), "VmRSS");
    state.counters["handled"] = all ? kEvents : 0;
    agent.signal(SIGINT);
    agent.wait_exit(60s);
    if (!all) state.SkipWithError("not every event was handled");
}

void BM_MasterMemoryUnderQueuedEvents(benchmark::State& state) {
    for (auto _ : state) {
        const std::string pad(kEventBytes, 'p');
        measure_flood(
            state, "GET /static/{rest}",
            [&](TestPushServer& push, const std::string& channel) {
                for (int i = 1; i <= kEvents; ++i)
                    push.send(channel, kEvent,
                              R"({"cameraId": "cam-)" + std::to_string(i) + R"(", "eventType": "disabled", "pad": ")" +
                                  pad + R"("})");
            },
            // Handled once the download is released: the first event's line, then one per event.
            {}, {"[*] Checking for weights download...", kEvents + 1});
    }
}
BENCHMARK(BM_MasterMemoryUnderQueuedEvents)->Iterations(1)->Unit(benchmark::kSecond);

void BM_MasterMemoryUnderUniqueIdEvents(benchmark::State& state) {
    for (auto _ : state) {
        const std::string pad(kEventBytes, 'i');
        measure_flood(
            state, "GET /organizations/weights",
            [&](TestPushServer& push, const std::string& channel) {
                for (int i = 1; i <= kEvents; ++i) {
                    const std::string data =
                        R"({"cameraId": ")" + std::to_string(i) + pad + R"(", "eventType": "disabled"})";
                    push.send_raw(Record{{"event", kEvent}, {"channel", channel}, {"data", data}}.dump(), channel);
                }
            },
            {"[!] Refused a camera event: its camera id is ", kEvents}, {});
    }
}
BENCHMARK(BM_MasterMemoryUnderUniqueIdEvents)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
