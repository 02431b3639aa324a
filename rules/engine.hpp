#pragma once
// Inside the rule engine: the typed form of a rule's records during one evaluation, the
// engine's memory, and the private steps shared by the condition tree, the rule kinds, the
// walk and the appearance filter.
//
// A rule's records stay light during an evaluation (pointers to the detection, its zone
// settings and a description); only the records that are reported become full Records. The
// latest record of a followed track is kept as an owned copy, refreshed in place, because the
// detections belong to the caller's frame.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/bounded.hpp"
#include "rules/rule.hpp"

namespace tavik::rules_detail {

enum class MatchKind : std::uint8_t { Present, HeadCount, Absent };

// One record of a rule in one evaluation, before stamping and reporting.
struct Match {
    const Record* detection = nullptr;  // the detection, or the record made for an absent object
    const Record* extra = nullptr;      // the rule's zone settings for it, or none
    const std::string* description = nullptr;
    MatchKind kind = MatchKind::Present;
};

// The values every record of a rule is stamped with (pointers into the camera record, or
// to the defaults).
struct Stamp {
    const Record* need_footage = nullptr;
    const Record* reporting_type = nullptr;
    const Record* rule_set_id = nullptr;
    std::int64_t rule_index = 0;
    const Record* rule_name = nullptr;
};

// The value under `key`, or `fallback` when the key is absent (a present null stays null).
inline const Record& value_or(const Record& rec, const char* key, const Record& fallback) {
    const auto it = rec.find(key);
    return it == rec.end() ? fallback : *it;
}

inline const Record kNull;
inline const Record kEmptyText = "";
inline const Record kEmptyList = Record::array();
inline const Record kAnd = "and";
inline const Record kZero = 0;

// Keys of detection records are short; an inline compare beats a call to memcmp.
inline bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// A detection's key, looked for first where detection records hold it; null when absent.
inline const Record& detection_field(const Record& d, std::string_view key, std::size_t usual_place) {
    const auto& fields = d.get_ref<const Record::object_t&>();
    if (fields.size() > usual_place) {
        const auto& field = *(fields.begin() + static_cast<std::ptrdiff_t>(usual_place));
        if (same_key(field.first, key)) return field.second;
    }
    const auto it = d.find(key);
    return it == d.end() ? kNull : *it;
}

// The full record of a match, stamped.
Record materialise(const Record& detection, const Record* extra, const std::string& description,
                   MatchKind kind, const Stamp& stamp);

// dst = src, reusing dst's storage where the two have the same shape.
void assign_in_place(Record& dst, const Record& src);

// Owned copy of a track's latest record, unstamped.
struct Latest {
    Record detection;
    Record extra;
    bool has_extra = false;  // a zone's settings may themselves be null
    std::string description;
    MatchKind kind = MatchKind::Present;

    void refresh(const Match& m);
    Record report(const Stamp& stamp) const {
        return materialise(detection, has_extra ? &extra : nullptr, description, kind, stamp);
    }
};

using SteadyTime = std::chrono::steady_clock::time_point;

// One followed track of a rule: reported as appeared, not yet as gone.
struct TrackHistoryEntry {
    int absences = 0;        // evaluations in a row without the track
    SteadyTime appeared{};   // when the appearance was reported (for the stay)
    double appear_time = 0;  // the same moment on the wall clock
    std::string uuid;
    Latest latest;
    bool seen_since_appearance = false;
    std::uint64_t seen_in = 0;  // the rule's evaluation that last saw it
    std::size_t latest_match = 0;
};

struct RuleMemory {
    std::optional<SteadyTime> last_triggered;
    std::unordered_map<std::string, TrackHistoryEntry> tracks;  // by track key
    std::uint64_t evaluations = 0;
};

struct HeadCountState {
    bool triggered = false;
    bool last_state = false;
};

}  // namespace tavik::rules_detail

namespace tavik {

struct RuleEngineState::Tables {
    // rule set id -> rule index -> memory
    std::map<Record, std::map<std::int64_t, rules_detail::RuleMemory>> rules;
    // (rule, class, comparison, value) -> edge state
    std::unordered_map<std::string, rules_detail::HeadCountState> head_counts;
    // (rule, track) keys counted by counter rules
    LimitedSet<std::string> counted{static_cast<long long>(RuleEngine::kCountedTracks)};
};

// Per-rule context of one evaluation.
struct RuleContext {
    const Record* rule = nullptr;
    const Record* set_id = nullptr;
    std::size_t index = 0;
    const Record* name = nullptr;
    const RuleHits* hits = nullptr;
    bool head_count = false;
};

// How a list of conditions combines: all must yield, any may, or the list yields nothing.
enum class Combine { And, Or, Neither };

struct RuleEngine::Impl {
    Impl(ObjectLookup l, std::shared_ptr<const Record> c, RuleEngineState::Tables& t, const Clock& k)
        : lookup(std::move(l)), camera(std::move(c)), tables(t), clock(k) {}

    ObjectLookup lookup;
    std::shared_ptr<const Record> camera;
    RuleEngineState::Tables& tables;
    const Clock& clock;

    // Scratch of one evaluation, reused so steady operation allocates little.
    std::deque<std::string> texts;
    std::size_t texts_used = 0;
    std::deque<Record> made;  // records made for absent objects
    std::size_t made_used = 0;
    std::vector<rules_detail::Match> matches;
    std::vector<const std::string*> keys;  // track keys of `matches`
    std::vector<std::size_t> fresh;        // positions of untracked records in `matches`
    std::string key_scratch;

    std::string& next_text();
    Record& next_record();

    // Condition tree and rule kinds: append the rule's records to `matches`.
    void rule_kind(const RuleContext& rule, const Record& type, const Record& conditions, const Record& logic);
    void combine(const RuleContext& rule, const Record& conditions, Combine how, int depth);
    void condition(const RuleContext& rule, const Record& node, int depth);
    void leaf(const RuleContext& rule, const Record& node);
    void head_count(const RuleContext& rule, const Record& node, const Record& class_id, const std::string& op,
                    bool (*holds)(std::int64_t count, std::int64_t value));
    void counted_once(const RuleContext& rule, std::size_t from);
    // Starts key_scratch with the rule's identity, for the memory's text keys.
    void rule_key(const RuleContext& rule);
    const Record& location_name() const;

    // Appearance and disappearance filter over `matches`; appends reports to `out`.
    void filter(rules_detail::RuleMemory& memory, const Record& rule, const rules_detail::Stamp& stamp,
                std::vector<Record>& out);
};

}  // namespace tavik
