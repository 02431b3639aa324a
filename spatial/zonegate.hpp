#pragma once
// spatial/: where objects are: the zone filter (here) with its shapes and counting lines
// (zones), the centroid tracker (tracker, assignment) and the detection records they share
// (detection). Below it: common/.
//
// The zone filter: for every rule of every rule set of a camera, which of one model's
// detections of the current frame the rule gets to judge.
//
// Camera record keys read (never written):
//   "rules_sets"         [RuleSet, ...]; only each set's "id" and the number of its "rules" matter
//   "detection_mapping"  {rule set id: {"data": [DetectionMapping | null, ...]}} where position p
//                        holds the zones of rule p; "data" may also be an object keyed by the
//                        position's decimal text ("0", "1", ...)
//   DetectionMapping     {"objects": [ZoneShape, ...], "countingType": any}; "countingType"
//                        present (any value) turns its "Polyline" shapes into counting lines
// A rule without zones (no mapping, or an empty "objects") gets every detection; a rule with
// zones gets those whose box centre ((x1+x2)/2, (y1+y2)/2) lies in one of its polygons or
// circles, or whose track has just crossed one of its counting lines. The first accepting
// shape of a mapping wins.
//
// FilteredDetections, the result:
//   rule sets in "rules_sets" order, keyed by "id" ("" when absent; a repeated id keeps its
//   first place and holds the later set's lists), then one list per rule position.
//   Each list element is a ZoneHit: the caller's DetectionRecord itself (not a copy; the same
//   record may stand in several lists) and the "extraData" of the zone that accepted it for
//   *this* rule (nullptr: this rule took it without extra settings). For a counted crossing that
//   value is a copy of the line's extra settings with "direction" set to "in" or "out".
//   The filter also writes "extraData" into the record in place (the last accepting rule's
//   value), but a match made for a rule should take the hit's own value: ZoneHit::match_copy.
//
// Counting lines remember a track's last position per line (not per track alone), so two
// counting rules on one line both count; entries unused for ten minutes are dropped.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "spatial/zones.hpp"

namespace tavik {

// One detection in one rule's list.
struct ZoneHit {
    Record* detection = nullptr;    // the caller's DetectionRecord
    const Record* extra = nullptr;  // this rule's zone settings, or nullptr

    // A copy of the detection whose "extraData" is this rule's value (absent when none).
    Record match_copy() const;
};
using RuleHits = std::vector<ZoneHit>;

class FilteredDetections {
public:
    struct RuleSet {
        Record id;
        std::vector<RuleHits> rules;  // one list per rule position
    };

    const std::vector<RuleSet>& rule_sets() const { return sets_; }
    // The set keyed `id` (compared as JSON values), or nullptr.
    const RuleSet* find(const Record& id) const;
    // The list of rule `index` of the set keyed `id`, or nullptr when there is none.
    const RuleHits* find(const Record& id, std::size_t index) const;

    // Building (the zone filter, and tests of later stages that need a hand-made result).
    // Starts the lists of a rule set, each empty; a repeated id replaces the earlier lists in place.
    RuleSet& start_rule_set(const Record& id, std::size_t rule_count);
    // Keeps a value alive as long as this result; hits may point at it.
    const Record* keep(Record value);
    // Keeps an owner of records that hits point into (the camera record) alive.
    void hold(std::shared_ptr<const Record> owner) { owner_ = std::move(owner); }

private:
    std::vector<RuleSet> sets_;
    std::vector<std::unique_ptr<Record>> kept_;
    std::shared_ptr<const Record> owner_;
};

class ZoneGate {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // The camera record is shared, never changed, and must stay unchanged for the gate's life
    // (the gate reads its zones once, on the first filter). `clock` measures the age of
    // remembered positions (default: the steady clock, so wall-clock steps do not matter).
    explicit ZoneGate(std::shared_ptr<const Record> camera, Clock clock = {});
    ~ZoneGate();
    ZoneGate(const ZoneGate&) = delete;
    ZoneGate& operator=(const ZoneGate&) = delete;

    // One model's DetectionRecords of one frame. The result points into `results` and stays
    // valid while they do. Malformed zone data throws; the extraData and remembered positions
    // already written stay.
    FilteredDetections filter(std::span<Record> results);

    const Record& camera() const { return *camera_; }
    // Number of remembered (line, track) positions.
    std::size_t remembered_positions() const;

    // How long a remembered position counts as fresh, and how long an unused one is kept.
    static constexpr std::chrono::seconds kStaleAfter{30};
    static constexpr std::chrono::seconds kForgetAfter{600};

    struct Plan;  // the camera's zones, read once

private:
    struct Memory;
    struct Call;
    std::shared_ptr<const Record> camera_;
    Clock clock_;
    std::unique_ptr<Plan> plan_;
    std::unique_ptr<Memory> memory_;
};

}  // namespace tavik
