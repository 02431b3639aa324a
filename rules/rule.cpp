// The rule walk.
#include "rules/rule.hpp"

#include <optional>
#include <string>

#include <fmt/core.h>

#include "common/errors.hpp"
#include "common/record.hpp"
#include "rules/engine.hpp"
#include "rules/schedule.hpp"

namespace tavik {

namespace {

using rules_detail::kAnd;
using rules_detail::kEmptyList;
using rules_detail::kEmptyText;
using rules_detail::kNull;
using rules_detail::value_or;

// A rule without a list of its own still runs on this empty one, which is what lets "not_present"
// conditions be met.
const RuleHits kNoHits;


// Null and an empty list mean no restriction; any other value goes to the schedule to judge.
bool has_schedules(const Record& schedules) {
    return !(schedules.is_null() || (schedules.is_array() && schedules.empty()));
}

}  // namespace

// Defined here, where Tables is a complete type, as the unique_ptr needs for making and destroying
// it.
RuleEngineState::RuleEngineState() : tables_(std::make_unique<Tables>()) {}
RuleEngineState::~RuleEngineState() = default;

RuleEngineState& RuleEngineState::process() {
    static RuleEngineState state;
    return state;
}

// The engine keeps references to the state's tables and the clock, so both must outlive it; the
// camera record is shared.
RuleEngine::RuleEngine(ObjectLookup lookup, std::shared_ptr<const Record> camera, RuleEngineState& state,
                       const Clock& clock)
    : impl_(std::make_unique<Impl>(std::move(lookup), std::move(camera), state.tables(), clock)) {
    Schedule::warm_up();
}

RuleEngine::~RuleEngine() = default;

std::vector<Record> RuleEngine::check_rules(const FilteredDetections& results) {
    Impl& e = *impl_;
    // Pooled texts and records start over once per call, not per rule; the reports in `out` are
    // full copies that do not point at them.
    e.texts_used = 0;
    e.made_used = 0;
    std::vector<Record> out;

    for (const Record& rule_set : record::rule_sets(*e.camera)) {
        const Record& rules = record::rules(rule_set);
        const Record& set_id = value_or(rule_set, "id", kEmptyText);
        const FilteredDetections::RuleSet* lists = results.find(set_id);
        auto& set_memory = e.tables.rules[set_id];
        std::optional<Schedule> schedule;  // built only for a rule that has schedules

        for (std::size_t index = 0; index < rules.size(); ++index) {
            const Record& rule = rules[index];
            if (!rule.is_object()) throw ValueError("a rule is not a record");
            // A rule that is off, or outside its schedule below, skips filter() too: its absences
            // are not counted and no track is reported gone meanwhile.
            if (!record::truthy(value_or(rule, "status", kNull))) continue;
            const Record& schedules = value_or(rule, "schedules", kNull);
            if (has_schedules(schedules)) {
                if (!schedule) {
                    const Record& zone = value_or(rule_set, "timezone", kEmptyText);
                    if (!zone.is_string()) throw ValueError("rule set 'timezone' is not a text");
                    schedule.emplace(zone.get_ref<const std::string&>(), e.clock);
                }
                if (!schedule->can_execute_rule(schedules)) continue;
            }

            const auto rule_index = static_cast<std::int64_t>(index);
            const RuleHits* hits = lists && index < lists->rules.size() ? &lists->rules[index] : &kNoHits;
            const Record& name = value_or(rule, "name", kEmptyText);
            const Record& type = value_or(rule, "type", kNull);
            const RuleContext context{&rule, &set_id, index, &name, hits,
                                      type.is_string() && type.get_ref<const std::string&>() == "object_head_count"};
            // filter() reads all of `matches`, so it must hold this rule's records alone.
            e.matches.clear();
            e.rule_kind(context, type, value_or(rule, "conditions", kEmptyList), value_or(rule, "condition_logic", kAnd));

            const rules_detail::Stamp stamp{&value_or(rule, "need_footage", kEmptyText),
                                            &value_or(rule, "reporting_type", kEmptyText), &set_id, rule_index,
                                            &name};
            // Called even with no matches, since evaluations without a track are what filter()
            // counts towards its disappearance.
            e.filter(set_memory[rule_index], rule, stamp, out);
        }
    }
    return out;
}

}  // namespace tavik
