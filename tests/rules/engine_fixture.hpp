#pragma once
// A rule engine with its own memory, a settable clock, a table of object definitions that
// counts look-ups, and frames of detections handed to every rule of the camera.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "fake_clock.hpp"
#include "rules/rule.hpp"

namespace tavik::test {

// A DetectionRecord as the detector builds it.
inline Record det(const std::string& track, const Record& class_id, const std::string& name, int weight = 7) {
    return Record{{"track_id", track}, {"confidence", 0.87}, {"object_id", class_id}, {"object_name", name},
                  {"weight_id", weight}, {"x1", 10}, {"y1", 20}, {"x2", 30}, {"y2", 60}};
}
inline Record person(const std::string& track) { return det(track, 0, "person"); }
inline Record helmet(const std::string& track) { return det(track, 1, "helmet"); }

// The object ids a condition names: 1 person, 2 helmet (see default_objects).
inline const Record kP = Record::array({1});
inline const Record kH = Record::array({2});

// Object definitions by id: 1 person, 2 helmet, 3 car, 9 an object without class fields.
inline std::map<Record, Record> default_objects() {
    return {
        {1, {{"weight_id", 7}, {"class_id", 0}, {"class_name", "person"}, {"label", "Person"}}},
        {2, {{"weight_id", 7}, {"class_id", 1}, {"class_name", "helmet"}, {"label", "Helmet"}}},
        {3, {{"weight_id", 8}, {"class_id", 2}, {"class_name", "car"}, {"label", "Car"}}},
        {9, Record::object()},
    };
}

inline Record leaf(const Record& what, const std::string& op, const Record& value = nullptr) {
    Record c{{"what", what}, {"operator", op}};
    if (!value.is_null()) c["value"] = value;
    return c;
}
// Lists are built from vectors: a braced list of one record would be that record itself.
inline Record list(const std::vector<Record>& items) {
    Record out = Record::array();
    for (const Record& r : items) out.push_back(r);
    return out;
}

inline Record group(const std::string& logic, const std::vector<Record>& subs) {
    return Record{{"logic", logic}, {"conditions", list(subs)}};
}

// A rule whose "conditions" is the value given as it is.
inline Record rule_with(const std::string& type, const Record& conditions, const std::string& logic = "and") {
    return Record{{"name", "R"},           {"type", type},         {"status", true},
                  {"conditions", conditions}, {"condition_logic", logic}, {"reporting_type", "event"}};
}
inline Record rule(const std::string& type, const std::vector<Record>& conditions, const std::string& logic = "and") {
    return rule_with(type, list(conditions), logic);
}

inline Record camera_with(const Record& rules, const std::string& set_id = "set-1") {
    return Record{{"location", {{"name", "Gate 4"}}},
                  {"rules_sets", Record::array({{{"id", set_id}, {"timezone", "UTC"}, {"rules", rules}}})}};
}

class EngineTest : public ::testing::Test {
protected:
    FakeClock clock{"2024-06-03 12:00:00"};
    std::unique_ptr<RuleEngineState> state = std::make_unique<RuleEngineState>();
    std::map<Record, Record> objects = default_objects();
    int lookups = 0;
    std::shared_ptr<Record> camera;
    std::unique_ptr<RuleEngine> engine;

    void use(Record cam) {
        camera = std::make_shared<Record>(std::move(cam));
        engine = std::make_unique<RuleEngine>(
            [this](const Record& id) {
                ++lookups;
                const auto it = objects.find(id);
                if (it == objects.end()) throw Error("no such object");
                return it->second;
            },
            camera, *state, clock);
    }

    // Forgets everything the engine remembered; call use() again afterwards.
    void fresh() {
        engine.reset();
        state = std::make_unique<RuleEngineState>();
    }

    // Every rule of every set gets every detection (as a camera without zones does).
    std::vector<Record> run(std::vector<Record> detections, const Record* extra = nullptr) {
        frame_ = std::move(detections);
        FilteredDetections filtered;
        const Record& cam = *camera;
        if (!cam.contains("rules_sets") || !cam["rules_sets"].is_array()) return engine->check_rules(filtered);
        for (const Record& set : cam["rules_sets"]) {
            const std::size_t n = set.contains("rules") && set["rules"].is_array() ? set["rules"].size() : 0;
            auto& lists = filtered.start_rule_set(set.contains("id") ? set["id"] : Record(""), n);
            for (auto& list : lists.rules)
                for (Record& d : frame_) list.push_back({&d, extra});
        }
        return engine->check_rules(filtered);
    }

    // Runs `n` evaluations with the same detections, a second apart; returns all reports.
    std::vector<Record> run_times(int n, const std::vector<Record>& detections) {
        std::vector<Record> all;
        for (int i = 0; i < n; ++i) {
            clock.advance(std::chrono::seconds{1});
            for (Record& r : run(detections)) all.push_back(std::move(r));
        }
        return all;
    }

private:
    std::vector<Record> frame_;
};

// Track ids and descriptions of records, for compact comparisons.
inline std::vector<std::string> summary(const std::vector<Record>& records) {
    std::vector<std::string> out;
    for (const Record& r : records) {
        std::string s = r.value("track_id", Record("?")).get<std::string>() + ":" +
                        r.value("description", Record("")).get<std::string>();
        if (r.contains("disappear_time")) s += " (gone)";
        out.push_back(s);
    }
    return out;
}

inline double wall_seconds(const FakeClock& clock) {
    return std::chrono::duration<double>(clock.wall().time_since_epoch()).count();
}

}  // namespace tavik::test
