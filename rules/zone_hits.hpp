/*
 * Holds the zone filter's output, grouped by rule set id and then by a rule's position in its set.
 * A producer opens a set, fills its hit lists and parks any extra records here; consumers look
 * hits up by id and position.
 */
#pragma once
// Interim copy of the zone filter's result types, until the spatial library is merged; the
// definitions follow spatial/zonegate.hpp and this header then just includes that one.
#include <cstddef>
#include <memory>
#include <vector>

#include "common/text.hpp"

namespace tavik {

struct ZoneHit {
    Record* detection = nullptr;
    const Record* extra = nullptr;
};
using RuleHits = std::vector<ZoneHit>;

class FilteredDetections {
public:
    struct RuleSet {
        Record id;
        std::vector<RuleHits> rules;
    };
    const std::vector<RuleSet>& rule_sets() const { return sets_; }
    const RuleSet* find(const Record& id) const {
        for (const RuleSet& s : sets_)
            if (s.id == id) return &s;
        return nullptr;
    }
    const RuleHits* find(const Record& id, std::size_t index) const {
        const RuleSet* s = find(id);
        // Null means an unknown set or position; a known rule without hits yields an empty list
        // instead.
        if (!s || index >= s->rules.size()) return nullptr;
        return &s->rules[index];
    }
    RuleSet& start_rule_set(const Record& id, std::size_t rule_count) {
        RuleSet* s = nullptr;
        for (RuleSet& existing : sets_)
            if (existing.id == id) s = &existing;
        if (!s) {
            // Growing the vector may move the sets, so references from earlier calls must not be
            // held across this one.
            s = &sets_.emplace_back();
            s->id = id;
        }
        s->rules.assign(rule_count, RuleHits{});
        return *s;
    }
    const Record* keep(Record value) {
        kept_.push_back(std::make_unique<Record>(std::move(value)));
        return kept_.back().get();
    }

private:
    std::vector<RuleSet> sets_;
    // Each record has its own allocation, so pointers returned by keep stay valid as the list
    // grows.
    std::vector<std::unique_ptr<Record>> kept_;
};

}  // namespace tavik
