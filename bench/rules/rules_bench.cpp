// One rule walk of a camera with 10 rule sets over 50 detections, in steady state (every
// track already followed, object definitions answered from a cache), and the schedule check.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "rules/rule.hpp"
#include "rules/schedule.hpp"

namespace tavik {
namespace {

// Monday noon on the wall clock, real time on the steady clock.
class BenchClock : public Clock {
public:
    // This is 14:00 in Europe/Berlin under summer time, inside the 06:00 to 22:00 weekday window
    // that the benchmarks set. Moving it to a night hour or a weekend would change what both of
    // them measure.
    std::chrono::system_clock::time_point wall() const override {
        return std::chrono::system_clock::time_point{std::chrono::seconds{1717416000}};
    }
};

const BenchClock kClock;

// Builds one condition: leaf(1, "present") gives {"what": [1], "operator": "present"}. The id has
// to be a key of the objects map in walk, because the lookup there uses at(), which throws for an
// unknown id.
Record leaf(int object, const char* op) { return Record{{"what", Record::array({object})}, {"operator", op}}; }

Record scheduled_rule(const std::string& type, Record conditions) {
    return Record{{"name", "Rule " + type},
                  {"type", type},
                  {"status", true},
                  {"reporting_type", "event"},
                  {"need_footage", false},
                  {"wait_time", 5},
                  {"schedules", Record::array({{{"type", "weekdays_specific_time_range"},
                                                {"time_range", {{"start", "2024-01-01 06:00"}, {"end", "2024-01-01 22:00"}}}}})},
                  {"conditions", std::move(conditions)}};
}

// `kinds` rules per set: object detection, then a counter, then a head count.
std::shared_ptr<const Record> camera(int sets, int kinds) {
    // Ten sets with three kinds give 30 rules, all with the same schedule.
    Record cam{{"location", {{"name", "Gate"}}}, {"rules_sets", Record::array()}};
    for (int s = 0; s < sets; ++s) {
        Record rules = Record::array();
        rules.push_back(scheduled_rule("object_detection", Record::array({leaf(1, "present")})));
        if (kinds > 1) rules.push_back(scheduled_rule("object_counter", Record::array({leaf(1, "present")})));
        if (kinds > 2) {
            // The head count looks for object 2, the helmet. Of 50 detections 25 are helmets, far
            // more than the value of 3.
            Record hc = leaf(2, "greater_than");
            hc["value"] = 3;
            rules.push_back(scheduled_rule("object_head_count", Record::array({hc})));
        }
        // The id ends in eleven zeros and the set number, so it keeps the length of a UUID for
        // sets 0 to 9.
        cam["rules_sets"].push_back(Record{{"id", "3f2c9a4e-5b1d-4c7e-9a8b-00000000000" + std::to_string(s)},
                                           {"timezone", "Europe/Berlin"},
                                           {"rules", std::move(rules)}});
    }
    return std::make_shared<const Record>(std::move(cam));
}

// Even indexes are persons and odd ones helmets, with weight_id and object_id equal to the
// weight_id and class_id in walk's object definitions. Index 3 gives track "103", a helmet from x
// 30 to 70. Track ids are distinct within the frame.
std::vector<Record> detections(int n) {
    std::vector<Record> out;
    for (int i = 0; i < n; ++i) {
        const bool person = i % 2 == 0;
        out.push_back(Record{{"track_id", std::to_string(100 + i)}, {"confidence", 0.83}, {"object_id", person ? 0 : 1},
                             {"object_name", person ? "person" : "helmet"}, {"weight_id", 7},
                             {"x1", 10 * i}, {"y1", 20}, {"x2", 10 * i + 40}, {"y2", 120}});
    }
    return out;
}

void walk(benchmark::State& st, int sets, int kinds) {
    const std::map<Record, Record> objects = {
        {1, {{"weight_id", 7}, {"class_id", 0}, {"class_name", "person"}, {"label", "Person"}}},
        {2, {{"weight_id", 7}, {"class_id", 1}, {"class_name", "helmet"}, {"label", "Helmet"}}}};
    // The camera, the object map and the state are declared before the engine, so they are
    // destroyed after it; the lookup lambda holds the map by reference.
    const auto cam = camera(sets, kinds);
    RuleEngineState state;
    RuleEngine engine([&](const Record& id) { return objects.at(id); }, cam, state, kClock);
    // The filtered lists store pointers into this vector, so it must not grow or be reordered once
    // they are filled.
    std::vector<Record> frame = detections(static_cast<int>(st.range(0)));
    FilteredDetections filtered;
    for (const Record& set : (*cam)["rules_sets"]) {
        // One list per rule, and each list gets the whole frame, as if no zone had removed
        // anything. With 10 sets of 3 rules and 50 detections that makes 1500 entries.
        auto& lists = filtered.start_rule_set(set["id"], set["rules"].size());
        for (auto& list : lists.rules)
            for (Record& d : frame) list.push_back({&d, nullptr});
    }
    engine.check_rules(filtered);  // every track is followed from here on
    for (auto _ : st) {
        auto out = engine.check_rules(filtered);
        benchmark::DoNotOptimize(out);
    }
}

void BM_CheckRules_10Sets(benchmark::State& st) { walk(st, 10, 1); }
void BM_CheckRules_10Sets_3Kinds(benchmark::State& st) { walk(st, 10, 3); }
BENCHMARK(BM_CheckRules_10Sets)->Arg(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckRules_10Sets_3Kinds)->Arg(50)->Unit(benchmark::kMicrosecond);

void BM_ScheduleCheck(benchmark::State& st) {
    const Record schedules = Record::array({{{"type", "weekdays_specific_time_range"},
                                             {"time_range", {{"start", "2024-01-01 06:00"}, {"end", "2024-01-01 22:00"}}}}});
    for (auto _ : st) {
        // Built inside the loop, so the cost of setting up the time zone is part of the result,
        // while the schedule record is made once outside.
        const Schedule schedule("Europe/Berlin", kClock);
        benchmark::DoNotOptimize(schedule.can_execute_rule(schedules));
    }
}
BENCHMARK(BM_ScheduleCheck);

}  // namespace
}  // namespace tavik
