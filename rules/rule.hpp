#pragma once
// rules/: the rule engine: the walk over a camera's rules (here), conditions and rule kinds
// (conditions, zone_rule, values), the appearance filter (appearance), schedules (schedule)
// and the engine's inner records (engine, cursor, clock). Below it: common/ and spatial/.
//
// The rule engine of one camera: turns one model's zone-filtered detections of one frame into
// the match records the detector reports.
//
// Camera record keys read (never written), on every call:
//   "rules_sets"  [RuleSet, ...] (absent: none)
//   RuleSet       "id" (text, "" when absent), "timezone" (zone name), "rules" [Rule, ...]
//   Rule          "name", "type", "status", "schedules", "conditions", "condition_logic",
//                 "need_footage", "reporting_type", "wait_time"
//   Condition     "conditions" (a non-empty list makes a group), "logic", "what", "operator",
//                 "value"
//   "location"    {"name": ...}, for the text of a missing object
//
// A rule's position in its set (disabled rules counted) is its rule index. Per rule the engine
// reports each followed track twice: an appearance ("uuid", "appear_time") on the first
// evaluation the rule holds on it, cool-down permitting, and a disappearance
// ("disappear_time", "diff_time", the same "uuid") once the track has been missing from the
// rule's records on 32 evaluations in a row.
//
// Decisions, and why:
//   - head-count edges and counted tracks are remembered per rule, so rules that share a
//     class, comparison or track never swallow each other's reports;
//   - a track's absences count only while consecutive (being seen again starts them afresh),
//     so a track that is missed now and then is not reported gone;
//   - a rule set's time zone is needed only when one of its enabled rules has schedules, the
//     only thing that reads it;
//   - cool-downs and stays are measured on the steady clock, so a clock correction neither
//     cuts them short nor stretches them; reported times are wall time;
//   - a disappearance report is a record of its own, so changes the caller makes to a
//     returned appearance report do not show in it, and returned records are never changed
//     later. The one change the detector always makes is mirrored: when a track was never seen
//     again after its appearance, the disappearance report is that appearance report, and for
//     an "event" or "violation" rule it comes without "description", as it was sent;
//   - condition groups nest at most kMaxConditionDepth deep (deeper is a ValueError), so a
//     record from outside cannot exhaust the stack.
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "common/text.hpp"
#include "rules/clock.hpp"
#include "spatial/zonegate.hpp"

namespace tavik {

// Looks an object definition up by id, exactly as the rule names it (the backend client's
// get_object; tests hand in a table). Errors travel to the caller of check_rules.
using ObjectLookup = std::function<Record(const Record& object_id)>;

// The rule engine's memory: head-count edges, counted tracks, followed tracks and cool-downs.
// One per process is shared by every engine (process()); tests give each engine its own.
class RuleEngineState {
public:
    RuleEngineState();
    ~RuleEngineState();
    RuleEngineState(const RuleEngineState&) = delete;
    RuleEngineState& operator=(const RuleEngineState&) = delete;

    static RuleEngineState& process();

    struct Tables;
    Tables& tables() { return *tables_; }

private:
    std::unique_ptr<Tables> tables_;
};

class RuleEngine {
public:
    static constexpr int kMaxConditionDepth = 64;
    static constexpr std::size_t kCountedTracks = 5000;
    static constexpr int kAbsenceLimit = 30;  // reported gone on the 32nd absence in a row

    // The camera record is shared and never changed.
    RuleEngine(ObjectLookup lookup, std::shared_ptr<const Record> camera,
               RuleEngineState& state = RuleEngineState::process(), const Clock& clock = Clock::system());
    ~RuleEngine();
    RuleEngine(const RuleEngine&) = delete;
    RuleEngine& operator=(const RuleEngine&) = delete;

    // One evaluation: every enabled rule whose schedules admit now, on one model's filtered
    // detections. Returns new records: rule sets in camera order, rules in set order, each
    // rule's disappearance reports before its appearance reports. Malformed configuration
    // throws; memory changed before the error stays changed.
    std::vector<Record> check_rules(const FilteredDetections& results);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavik
