// The master's memory while the push test server floods its connection with pings and reads
// nothing for 60 s: the built program's `listen` against the test backend and the push test
// server. Resident memory of the master before and at its peak (VmHWM), the pings it read, and
// how long until it gave the connection up and subscribed on a new one.
//
//   TAVIK_BIN_DIR=build build/bench/listener/listener_ping_flood_bench
#include <benchmark/benchmark.h>

#include "bench/procstat.hpp"
#include "tests/listener/agent_run.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavik;
using namespace tavik::testing;
using tavik::bench::status_mib;

constexpr int kFloodSeconds = 60;

void BM_MasterMemoryUnderPingFlood(benchmark::State& state) {
    for (auto _ : state) {
        TempDir work("tavik-ping-bench");
        TestBackend backend;
        TestPushServer push;
        AgentRun agent(work.path(), backend, push, {"listen"}, {}, real_program());
        const auto subscribed = push.wait("subscribe", {}, 1, 60s);
        if (subscribed.empty()) {
            state.SkipWithError("the agent did not subscribe");
            return;
        }
        push.wait("trigger", {}, 1, 30s);  // the master loop's first turn is done
        const double before = status_mib(agent.pid(), "VmHWM");
        const auto since = subscribed.at(0).at("seq").get<std::int64_t>();
        const auto start = std::chrono::steady_clock::now();
        push.flood_pings(kFloodSeconds);
        const auto renewed = push.wait("subscribe", {{"since", std::to_string(since)}}, 1, 120s);
        const double replaced_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto flood = push.wait("ping_flood", {}, 1, 120s);
        state.counters["rss_before_mib"] = before;
        state.counters["rss_peak_mib"] = status_mib(agent.pid(), "VmHWM");
        state.counters["pings"] = flood.empty() ? 0 : flood.at(0).at("pings").get<double>();
        state.counters["replaced_s"] = renewed.empty() ? -1 : replaced_s;
        state.counters["load"] = bench::load_average();
        agent.signal(SIGINT);
        agent.wait_exit(60s);
        if (renewed.empty()) state.SkipWithError("the connection was not replaced");
    }
}
BENCHMARK(BM_MasterMemoryUnderPingFlood)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
