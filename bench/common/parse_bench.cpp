// Reading outside JSON in time linear in its size: a megabyte of many small values (empty
// objects in one list, keys of one object) against a megabyte of one text. Each shape is read
// some times; the medians and their ratios to the text's are reported. A reader quadratic in a
// container's members takes seconds to minutes on the first two, against milliseconds.
//
//   build/bench/common/common_parse_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/procstat.hpp"
#include "common/record.hpp"

namespace {

using namespace tavik;

constexpr std::size_t kBytes = 1000000;
constexpr int kRounds = 7;

std::string one_text() { return '"' + std::string(kBytes - 2, 'a') + '"'; }

std::string empty_objects() {
    std::string t = "[{}";
    while (t.size() + 4 <= kBytes) t += ",{}";
    return t + "]";
}

std::string many_keys() {
    std::string t = "{";
    for (int i = 0; t.size() + 16 <= kBytes; ++i) t += fmt::format(R"("k{}":0,)", i);
    return t + R"("end":0})";
}

double median_ms(const std::string& text) {
    std::vector<double> ms;
    for (int i = 0; i < kRounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const Record r = record::parse_json(text);
        benchmark::DoNotOptimize(r);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

void BM_ParseLinearInSize(benchmark::State& state) {
    for (auto _ : state) {
        const double text_ms = median_ms(one_text());
        const double objects_ms = median_ms(empty_objects());
        const double keys_ms = median_ms(many_keys());
        state.counters["text_ms"] = text_ms;
        state.counters["objects_ms"] = objects_ms;
        state.counters["keys_ms"] = keys_ms;
        state.counters["objects_ratio"] = objects_ms / text_ms;
        state.counters["keys_ratio"] = keys_ms / text_ms;
        state.counters["load"] = bench::load_average();
    }
}
BENCHMARK(BM_ParseLinearInSize)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
