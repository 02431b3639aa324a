// Match records and the appearance and disappearance filter.
#include <chrono>

#include "common/errors.hpp"
#include "common/record.hpp"
#include "rules/engine.hpp"
#include "rules/values.hpp"

namespace tavik {
namespace rules_detail {

Record materialise(const Record& detection, const Record* extra, const std::string& description,
                   MatchKind kind, const Stamp& stamp) {
    Record r = detection;
    // A detection's own "extraData" is the last accepting rule's; a match carries its rule's.
    if (kind != MatchKind::Absent) {
        if (extra)
            r["extraData"] = *extra;
        else
            r.erase("extraData");
    }
    r["description"] = description;
    if (kind == MatchKind::HeadCount) r["process_description"] = false;
    if (!r.contains("need_footage")) r["need_footage"] = *stamp.need_footage;
    r["reporting_type"] = *stamp.reporting_type;
    r["rule_set_id"] = *stamp.rule_set_id;
    r["rule_index"] = stamp.rule_index;
    r["rule_name"] = *stamp.rule_name;
    return r;
}

void assign_in_place(Record& dst, const Record& src) {
    if (dst.type() == src.type()) {
        switch (src.type()) {
            case Record::value_t::string:
                dst.get_ref<std::string&>() = src.get_ref<const std::string&>();
                return;
            case Record::value_t::number_integer:
                dst.get_ref<Record::number_integer_t&>() = src.get_ref<const Record::number_integer_t&>();
                return;
            case Record::value_t::number_unsigned:
                dst.get_ref<Record::number_unsigned_t&>() = src.get_ref<const Record::number_unsigned_t&>();
                return;
            case Record::value_t::number_float:
                dst.get_ref<Record::number_float_t&>() = src.get_ref<const Record::number_float_t&>();
                return;
            case Record::value_t::boolean:
                dst.get_ref<Record::boolean_t&>() = src.get_ref<const Record::boolean_t&>();
                return;
            case Record::value_t::null:
                return;
            case Record::value_t::object: {
                // The key-ordered storage itself: plain vector walks, no JSON iterators.
                auto& d = dst.get_ref<Record::object_t&>();
                const auto& s = src.get_ref<const Record::object_t&>();
                if (d.size() != s.size()) break;
                auto di = d.begin();
                auto si = s.begin();
                for (; si != s.end(); ++si, ++di) {
                    if (!same_key(di->first, si->first)) break;
                    assign_in_place(di->second, si->second);
                }
                if (si == s.end()) return;
                break;
            }
            case Record::value_t::array:
                if (dst.size() == src.size()) {
                    for (std::size_t i = 0; i < src.size(); ++i) assign_in_place(dst[i], src[i]);
                    return;
                }
                break;
            default:
                break;
        }
    }
    dst = src;
}

void Latest::refresh(const Match& m) {
    assign_in_place(detection, *m.detection);
    has_extra = m.extra != nullptr;
    if (has_extra)
        assign_in_place(extra, *m.extra);
    else
        extra = nullptr;
    description = *m.description;
    kind = m.kind;
}

}  // namespace rules_detail

using rules_detail::Match;
using rules_detail::TrackHistoryEntry;

namespace {
double seconds(std::chrono::duration<double> d) { return d.count(); }
// The reporting types whose reports are sent without their records' descriptions.
const Record kEvent = "event";
const Record kViolation = "violation";
}  // namespace

void RuleEngine::Impl::filter(rules_detail::RuleMemory& memory, const Record& rule,
                              const rules_detail::Stamp& stamp, std::vector<Record>& out) {
    const auto wall = clock.wall();
    const auto steady = clock.steady();
    const double wall_s = seconds(wall.time_since_epoch());
    const std::uint64_t evaluation = ++memory.evaluations;

    // This evaluation's track keys; followed tracks are marked seen, the rest are new.
    keys.clear();
    fresh.clear();
    for (std::size_t i = 0; i < matches.size(); ++i) {
        const Record& detection = *matches[i].detection;
        const Record& id = rules_detail::detection_field(detection, "track_id", 0);
        if (id.is_null() && !detection.contains("track_id")) throw LookupError("missing key 'track_id'");
        const std::string* key = nullptr;
        if (id.is_string()) {
            key = &id.get_ref<const std::string&>();
        } else {
            std::string& text = next_text();
            text = '\x01' + id.dump();  // never equal to a text id
            key = &text;
        }
        keys.push_back(key);
        if (const auto it = memory.tracks.find(*key); it != memory.tracks.end()) {
            it->second.seen_in = evaluation;
            it->second.latest_match = i;  // the last record of a track is its latest
        } else {
            fresh.push_back(i);
        }
    }

    // Followed tracks: seen ones start their absences afresh, missing ones count one more,
    // and those missing on more than kAbsenceLimit + 1 evaluations in a row are reported gone.
    for (auto it = memory.tracks.begin(); it != memory.tracks.end();) {
        TrackHistoryEntry& entry = it->second;
        if (entry.seen_in == evaluation) {
            entry.absences = 0;
            entry.latest.refresh(matches[entry.latest_match]);
            entry.seen_since_appearance = true;
            ++it;
            continue;
        }
        if (entry.absences <= kAbsenceLimit) {
            ++entry.absences;
            ++it;
            continue;
        }
        Record gone = entry.latest.report(stamp);
        if (!entry.seen_since_appearance) {
            gone["uuid"] = entry.uuid;
            gone["appear_time"] = entry.appear_time;
            // This report is the appearance report itself, and the event and violation reports
            // took its description off when they sent it: it comes without one again.
            if (*stamp.reporting_type == kEvent || *stamp.reporting_type == kViolation) gone.erase("description");
        }
        gone["disappear_time"] = wall_s;
        gone["diff_time"] = seconds(steady - entry.appeared);
        gone["uuid"] = entry.uuid;
        out.push_back(std::move(gone));
        it = memory.tracks.erase(it);
    }

    // Appearances, once the rule's cool-down is over (steady time, so clock steps do not
    // hold reports back or let them through early).
    const std::int64_t wait = rules_values::whole_number(rules_detail::value_or(rule, "wait_time", rules_detail::kZero), "rule 'wait_time'");
    const bool cooled = !memory.last_triggered ||
                        seconds(steady - *memory.last_triggered) > static_cast<double>(wait);
    if (!cooled || fresh.empty()) return;
    for (const std::size_t i : fresh) {
        const Match& m = matches[i];
        std::string uuid = rules_values::uuid4();
        Record appeared = rules_detail::materialise(*m.detection, m.extra, *m.description, m.kind, stamp);
        appeared["uuid"] = uuid;
        appeared["appear_time"] = wall_s;
        out.push_back(std::move(appeared));

        TrackHistoryEntry& entry = memory.tracks[*keys[i]];  // a repeated new id keeps the later record
        entry.absences = 0;
        entry.appeared = steady;
        entry.appear_time = wall_s;
        entry.uuid = std::move(uuid);
        entry.latest.refresh(m);
        entry.seen_since_appearance = false;
        entry.seen_in = evaluation;
    }
    memory.last_triggered = steady;
}

}  // namespace tavik
