// The condition tree and the rule kinds.
#include <fmt/core.h>

#include "common/errors.hpp"
#include "common/record.hpp"
#include "rules/engine.hpp"
#include "rules/values.hpp"

namespace tavik {

using rules_detail::kAnd;
using rules_detail::kEmptyText;
using rules_detail::kNull;
using rules_detail::kZero;
using rules_detail::detection_field;
using rules_detail::Match;
using rules_detail::MatchKind;
using rules_detail::value_or;

namespace {

const Record kThisLocation = "this location";
const Record kNoLocation = Record::object();

Combine combine_of(const Record& logic) {
    if (logic == kAnd) return Combine::And;
    if (logic.is_string() && logic.get_ref<const std::string&>() == "or") return Combine::Or;
    return Combine::Neither;
}

// The head-count comparison an operator names, the count on the left; none for other texts.
using Comparison = bool (*)(std::int64_t count, std::int64_t value);

// A null result tells leaf() that the operator names no comparison, so no head count is made or
// remembered for it.
Comparison comparison_of(const std::string& op) {
    if (op == "equals_to") return [](std::int64_t c, std::int64_t v) { return c == v; };
    if (op == "not_equals_to") return [](std::int64_t c, std::int64_t v) { return c != v; };
    if (op == "less_than") return [](std::int64_t c, std::int64_t v) { return c < v; };
    if (op == "less_than_equals_to") return [](std::int64_t c, std::int64_t v) { return c <= v; };
    if (op == "greater_than") return [](std::int64_t c, std::int64_t v) { return c > v; };
    if (op == "greater_than_equals_to") return [](std::int64_t c, std::int64_t v) { return c >= v; };
    return nullptr;
}

// Equality as the backend's values compare (1 == 1.0, 1 != "1"), with the usual cases inline.
bool same_value(const Record& a, const Record& b) {
    if (a.type() == b.type()) {
        if (a.is_string()) return rules_detail::same_key(a.get_ref<const std::string&>(), b.get_ref<const std::string&>());
        if (a.is_number_integer()) return a.get_ref<const Record::number_integer_t&>() == b.get_ref<const Record::number_integer_t&>();
    }
    return record::equals(a, b);
}

const Record& list_of(const Record& v, const char* what) {
    if (!v.is_array()) throw ValueError(fmt::format("{} is not a list", what));
    return v;
}

}  // namespace

// Matches and track keys point at these strings, so the pool is a deque: growing it at the end
// leaves earlier ones where they are. A reused string still holds its old text, so callers assign
// before they append. Handing out restarts at each check_rules() call.
std::string& RuleEngine::Impl::next_text() {
    if (texts_used == texts.size()) texts.emplace_back();
    return texts[texts_used++];
}

Record& RuleEngine::Impl::next_record() {
    if (made_used == made.size()) made.emplace_back();
    return made[made_used++];
}

const Record& RuleEngine::Impl::location_name() const {
    const Record& location = value_or(*camera, "location", kNoLocation);
    if (!location.is_object()) throw ValueError("camera 'location' is not a record");
    return value_or(location, "name", kThisLocation);
}

// A list of conditions, each evaluated in order, none skipped; then kept or dropped whole.
// A kind's list, or a group's.
void RuleEngine::Impl::combine(const RuleContext& rule, const Record& conditions, Combine how, int depth) {
    // Cutting back to this size drops only what this list added; records of conditions evaluated
    // earlier stay.
    const std::size_t start = matches.size();
    bool all = true, any = false;
    // Skipping a condition once the outcome is settled would leave head_count() without its update
    // of the stored edge.
    for (const Record& c : list_of(conditions, "'conditions'")) {
        const std::size_t before = matches.size();
        condition(rule, c, depth);
        const bool yielded = matches.size() > before;
        all = all && yielded;
        any = any || yielded;
    }
    // If the first condition adds two records and the second none, And fails and both are dropped,
    // while Or keeps them. An empty list passes And with nothing to keep.
    const bool keep = (how == Combine::And && all) || (how == Combine::Or && any);
    if (!keep) matches.resize(start);
}

void RuleEngine::Impl::rule_kind(const RuleContext& rule, const Record& type, const Record& conditions,
                                 const Record& logic) {
    if (!type.is_string()) return;
    const std::string& t = type.get_ref<const std::string&>();
    const bool counter = t == "object_counter";
    if (t != "object_detection" && t != "object_head_count" && !counter) return;  // incl. face, occupancy
    const Combine how = combine_of(logic);
    if (how == Combine::Neither) return;  // nothing is evaluated at all
    const std::size_t start = matches.size();
    combine(rule, conditions, how, 1);
    // Counting comes after combine(), so tracks whose records were dropped are not marked as
    // counted.
    if (counter) counted_once(rule, start);
}

void RuleEngine::Impl::condition(const RuleContext& rule, const Record& node, int depth) {
    if (!node.is_object()) throw ValueError("a condition is not a record");
    // Conditions in the rule's own list are at depth 1 and each group adds one, which bounds the
    // recursion between this and combine().
    if (depth > kMaxConditionDepth)
        throw ValueError(fmt::format("condition groups nested deeper than {}", kMaxConditionDepth));
    const Record& subs = value_or(node, "conditions", kNull);
    if (subs.is_null() || (subs.is_array() && subs.empty())) return leaf(rule, node);
    // Every sub-condition runs before the logic is looked at.
    const Combine how = combine_of(value_or(node, "logic", kAnd));
    // A group with unknown logic still evaluates its conditions, then drops their records;
    // rule_kind() evaluates none in that case.
    combine(rule, subs, how, depth + 1);
}

// Each object in 'what' is judged alone and appends its own records, so one that is met is enough
// for the condition to count as yielding, even inside an And list.
void RuleEngine::Impl::leaf(const RuleContext& rule, const Record& node) {
    const auto what_it = node.find("what");
    if (what_it == node.end()) return;
    const Record& what = list_of(*what_it, "condition 'what'");
    const Record& op = value_or(node, "operator", kNull);
    const std::string* op_text = op.is_string() ? &op.get_ref<const std::string&>() : nullptr;
    const RuleHits& hits = *rule.hits;

    for (const Record& object_id : what) {
        const Record object = lookup(object_id);
        if (!object.is_object()) throw ValueError(fmt::format("object {} is not a record", text::py_repr(object_id)));
        // These refer into `object`, or to a shared default, and `object` ends with this
        // iteration. Matches outlive it, so the values they need are copied into pooled texts and
        // records.
        const Record& weight_id = value_or(object, "weight_id", kEmptyText);
        const Record& class_id = value_or(object, "class_id", kEmptyText);
        const Record& class_name = value_or(object, "class_name", kEmptyText);
        const Record& label = value_or(object, "label", kEmptyText);

        auto is_object = [&](const ZoneHit& hit) {
            const Record& d = *hit.detection;
            if (!d.is_object()) throw ValueError("a detection is not a record");
            return same_value(detection_field(d, "object_id", 2), class_id) &&
                   same_value(detection_field(d, "object_name", 3), class_name);
        };
        std::size_t first = 0;  // the first detection of the object, if any
        while (first < hits.size() && !is_object(hits[first])) ++first;
        const bool met = first < hits.size();

        if (!op_text) continue;
        if (*op_text == "present" && met) {
            // For hits of a person, a car and a person, looking for the person gives first = 0 and
            // matches for positions 0 and 2, sharing one description.
            std::string& description = next_text();
            description = text::py_str(label);
            description += " detected";
            for (std::size_t i = first; i < hits.size(); ++i)
                if (i == first || is_object(hits[i]))
                    matches.push_back({hits[i].detection, hits[i].extra, &description, MatchKind::Present});
        } else if (*op_text == "not_present" && !met) {
            std::string& description = next_text();
            description = text::py_str(label);
            description += " is not present at ";
            description += text::py_str(location_name());
            Record& absent = next_record();
            absent = Record::object();
            // The track id depends only on the class, so filter() sees one continuing track while
            // the object stays away: class "7" gives "unknown_7" each time.
            absent["track_id"] = "unknown_" + text::py_str(class_id);
            absent["confidence"] = 100;
            absent["object_id"] = class_id;
            absent["object_name"] = class_name;
            absent["weight_id"] = weight_id;
            for (const char* corner : {"x1", "y1", "x2", "y2"}) absent[corner] = 0;
            matches.push_back({&absent, nullptr, &description, MatchKind::Absent});
        } else if (rule.head_count) {
            if (const Comparison holds = comparison_of(*op_text)) head_count(rule, node, class_id, *op_text, holds);
        }
    }
}

// Records are appended only when the comparison turns from false to true. With
// "greater_than_equals_to" and value 3, counts of 2, 3, 4, 2, 3 fire on the second and the fifth.
// The count is of all the rule's hits; class_id only goes into the key.
void RuleEngine::Impl::head_count(const RuleContext& rule, const Record& node, const Record& class_id,
                                  const std::string& op_text, bool (*holds)(std::int64_t, std::int64_t)) {
    const RuleHits& hits = *rule.hits;
    const std::int64_t value = rules_values::whole_number(value_or(node, "value", kZero), "condition 'value'");
    // The edge is remembered per rule, so rules with the same comparison keep their own.
    rule_key(rule);
    key_scratch += text::py_str(class_id);
    key_scratch += '_';
    key_scratch += op_text;
    key_scratch += '_';
    key_scratch += std::to_string(value);
    rules_detail::HeadCountState& state = tables.head_counts[key_scratch];

    const bool current = holds(static_cast<std::int64_t>(hits.size()), value);
    const bool fire = current && !state.triggered && !state.last_state;
    // Stored even when nothing fires: a false result here is what lets the next true one fire.
    state = {fire, current};
    if (!fire) return;

    std::string& description = next_text();
    description = text::py_str(*rule.name);
    description += " detected";
    // One record per hit, so a comparison that holds at a count of zero, such as "less_than" 5,
    // takes its edge but appends none.
    for (const ZoneHit& hit : hits) {
        if (!hit.detection->is_object()) throw ValueError("a detection is not a record");
        matches.push_back({hit.detection, hit.extra, &description, MatchKind::HeadCount});
    }
}

// dump() quotes texts and escapes control characters, so ids 1 and "1" differ and the separator
// cannot occur within the id. The rule is known by its position, so reordering a set's rules hands
// their remembered state to others.
void RuleEngine::Impl::rule_key(const RuleContext& rule) {
    key_scratch = rule.set_id->dump();
    key_scratch += '\x1f';
    key_scratch += std::to_string(rule.index);
    key_scratch += '\x1f';
}

// Keeps a record only if its rule and track are not yet in the counted set, sliding kept ones down
// in order. With tracks 5, 8, 5 and 8 already counted, only the first 5 stays, as adding it makes
// the second a repeat.
void RuleEngine::Impl::counted_once(const RuleContext& rule, std::size_t from) {
    rule_key(rule);
    const std::size_t prefix = key_scratch.size();
    std::size_t kept = from;
    for (std::size_t i = from; i < matches.size(); ++i) {
        const Record& track = record::require(*matches[i].detection, "track_id");
        key_scratch.resize(prefix);
        if (track.is_string())
            key_scratch += track.get_ref<const std::string&>();
        else
            key_scratch += text::py_str(track);
        if (tables.counted.contains(key_scratch)) continue;
        tables.counted.add(key_scratch);
        matches[kept++] = matches[i];
    }
    matches.resize(kept);
}

}  // namespace tavik
