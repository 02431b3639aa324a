#include "spatial/zonegate.hpp"

#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/record.hpp"

namespace tavik {

// ---- FilteredDetections -------------------------------------------------------------------

Record ZoneHit::match_copy() const {
    Record r = *detection;
    if (extra)
        r["extraData"] = *extra;
    else
        r.erase("extraData");
    return r;
}

const FilteredDetections::RuleSet* FilteredDetections::find(const Record& id) const {
    for (const RuleSet& s : sets_)
        if (s.id == id) return &s;
    return nullptr;
}

const RuleHits* FilteredDetections::find(const Record& id, std::size_t index) const {
    const RuleSet* s = find(id);
    if (!s || index >= s->rules.size()) return nullptr;
    return &s->rules[index];
}

FilteredDetections::RuleSet& FilteredDetections::start_rule_set(const Record& id, std::size_t rule_count) {
    RuleSet* s = nullptr;
    for (RuleSet& existing : sets_)
        if (existing.id == id) {
            s = &existing;
            break;
        }
    if (!s) {
        s = &sets_.emplace_back();
        s->id = id;
    }
    s->rules.assign(rule_count, RuleHits{});
    return *s;
}

const Record* FilteredDetections::keep(Record value) {
    kept_.push_back(std::make_unique<Record>(std::move(value)));
    return kept_.back().get();
}

// ---- The camera's zones, read once --------------------------------------------------------

namespace {

// An error found while reading the zones, raised when the walk reaches the place where it was
// found, so the side effects before it happen as they would without the cache.
struct Failure {
    bool lookup = false;  // LookupError, else ValueError
    std::string message;

    [[noreturn]] void raise() const {
        if (lookup) throw LookupError(message);
        throw ValueError(message);
    }
    static Failure of(const Error& e, std::string_view where) {
        return {dynamic_cast<const LookupError*>(&e) != nullptr, fmt::format("{} ({})", e.what(), where)};
    }
};

struct ShapePlan {
    enum class Kind { Skip, Broken, Polygon, Circle, Line };
    Kind kind = Kind::Skip;
    std::optional<Failure> failure;  // Broken: raised when tested; Line: raised after the memory step
    const Record* extra = nullptr;   // the stored shape's "extraData", nullptr when absent
    zones::PolygonZone polygon;
    zones::Circle circle;
    zones::Segment segment;
    zones::LineDirection direction = zones::LineDirection::None;
    std::optional<Failure> extra_failure;  // Line: raised when a crossing needs "extraData"
    std::size_t line = 0;                  // Line: index of its crossing memory
};

struct RulePlan {
    bool zoned = false;  // false: the rule gets every record
    std::vector<ShapePlan> shapes;
};

struct RuleSetPlan {
    Record key;
    std::size_t rule_count = 0;
    std::vector<RulePlan> rules;     // the rules read before `failure`, or all of them
    std::optional<Failure> failure;  // raised after `rules` were walked
};

}  // namespace

struct ZoneGate::Plan {
    std::vector<RuleSetPlan> sets;
    std::size_t lines = 0;
};

namespace {

using record::require;

ShapePlan read_shape(const Record& shape, bool counting, std::size_t& lines, const std::string& where) {
    ShapePlan s;
    try {
        const Record& type = require(shape, "type");
        if (!type.is_string()) return s;
        const auto& t = type.get_ref<const std::string&>();
        if (auto it = shape.find("extraData"); it != shape.end()) s.extra = &*it;
        if (t == "Polyline") {
            if (!counting) return s;
            s.kind = ShapePlan::Kind::Line;
            s.line = lines++;
            try {
                s.segment = zones::line_of(shape);
            } catch (const Error& e) {
                s.failure = Failure::of(e, where);
            }
            if (!s.extra) {
                s.extra_failure = Failure{true, fmt::format("missing key 'extraData' ({})", where)};
            } else if (!s.extra->is_object()) {
                s.extra_failure = Failure{false, fmt::format("'extraData' is not a key-value object ({})", where)};
            } else if (auto d = s.extra->find("direction"); d != s.extra->end()) {
                s.direction = zones::line_direction(*d);
            }
        } else if (t == "Polygon") {
            s.polygon = zones::PolygonZone(zones::polygon_vertices(shape));
            s.kind = ShapePlan::Kind::Polygon;
        } else if (t == "Circle") {
            s.circle = zones::circle_of(shape);
            s.kind = ShapePlan::Kind::Circle;
        }
    } catch (const Error& e) {
        s = ShapePlan{};
        s.kind = ShapePlan::Kind::Broken;
        s.failure = Failure::of(e, where);
    }
    return s;
}

// The zones of one rule: nullptr when it has none.
const Record* mapping_of(const Record& camera, const Record& rule_set, std::size_t index) {
    auto dm_it = camera.find("detection_mapping");
    if (dm_it == camera.end()) return nullptr;
    const Record& dm = *dm_it;
    if (!dm.is_object()) throw ValueError("'detection_mapping' of the camera is not a key-value object");
    const Record& id = require(rule_set, "id");
    if (!id.is_string()) return nullptr;  // mapping keys are texts
    auto entry_it = dm.find(id.get_ref<const std::string&>());
    if (entry_it == dm.end()) return nullptr;
    const Record& data = require(*entry_it, "data");
    if (data.is_array()) return index < data.size() ? &data[index] : nullptr;
    if (data.is_object()) {
        // JSON keys are texts, so the rule's position is looked up as its decimal text.
        auto it = data.find(std::to_string(index));
        return it == data.end() ? nullptr : &*it;
    }
    throw ValueError("'data' of the detection_mapping entry is neither a list nor a key-value object");
}

RulePlan read_rule(const Record& camera, const Record& rule_set, std::size_t index, std::size_t& lines,
                   const std::string& where) {
    RulePlan r;
    const Record* m = mapping_of(camera, rule_set, index);
    if (!m || !m->is_object() || m->empty()) return r;
    auto objects_it = m->find("objects");
    if (objects_it == m->end()) return r;
    const Record& objects = *objects_it;
    if (!(objects.is_array() || objects.is_object() || objects.is_string()))
        throw ValueError("'objects' of the rule's zones has no length");
    if (objects.empty() || (objects.is_string() && objects.get_ref<const std::string&>().empty())) return r;
    r.zoned = true;
    const bool counting = m->contains("countingType");
    if (!objects.is_array()) {
        ShapePlan broken;
        broken.kind = ShapePlan::Kind::Broken;
        broken.failure = Failure{false, fmt::format("zone shapes are not a list ({})", where)};
        r.shapes.push_back(std::move(broken));
        return r;
    }
    for (std::size_t k = 0; k < objects.size(); ++k)
        r.shapes.push_back(
            read_shape(objects[k], counting, lines, fmt::format("{}.objects[{}]", where, k)));
    return r;
}

ZoneGate::Plan read_plan(const Record& camera) {
    ZoneGate::Plan plan;
    std::string where = "camera";
    try {
        const Record& sets = record::rule_sets(camera);
        for (std::size_t i = 0; i < sets.size(); ++i) {
            where = fmt::format("rules_sets[{}]", i);
            const Record& rs = sets[i];
            // A set that is not a record fails before it has a plan of its own; one whose rules
            // are not a list fails in its own plan.
            if (rs.is_object()) {
                auto id_it = rs.find("id");
                plan.sets.emplace_back().key = id_it == rs.end() ? Record("") : *id_it;
            }
            const Record& rules = record::rules(rs);
            RuleSetPlan& sp = plan.sets.back();
            sp.rule_count = rules.size();
            for (std::size_t p = 0; p < sp.rule_count; ++p) {
                where = fmt::format("rules_sets[{}].rules[{}]", i, p);
                sp.rules.push_back(read_rule(camera, rs, p, plan.lines, where));
            }
        }
    } catch (const Error& e) {
        // Raised after the last rule set read so far, which is where the walk meets it.
        RuleSetPlan& s = plan.sets.empty() ? plan.sets.emplace_back() : plan.sets.back();
        s.failure = Failure::of(e, where);
    }
    return plan;
}

// A track's key in the crossing memory. Records without a track id share one entry.
struct TrackKey {
    enum class Kind : unsigned char { None, Text, Other } kind = Kind::None;
    std::string text;
    bool operator==(const TrackKey&) const = default;
};
struct TrackKeyHash {
    std::size_t operator()(const TrackKey& k) const noexcept {
        return std::hash<std::string>{}(k.text) ^ static_cast<std::size_t>(k.kind);
    }
};

}  // namespace

// ---- Crossing memory -----------------------------------------------------------------------

struct ZoneGate::Memory {
    // A track's last position as each counting line saw it, so every line sees the movement
    // since it last saw the track (two counting rules on one line both count).
    struct Slot {
        bool present = false;
        zones::Point pos;
        std::chrono::steady_clock::time_point when;
    };
    std::size_t lines = 0;
    std::unordered_map<TrackKey, std::vector<Slot>, TrackKeyHash> tracks;
    std::optional<std::chrono::steady_clock::time_point> last_sweep;

    std::vector<Slot>& slots(const TrackKey& key) {
        auto it = tracks.find(key);
        if (it == tracks.end()) it = tracks.emplace(key, std::vector<Slot>(lines)).first;
        return it->second;
    }

    // Positions unused for long are dropped now and then, so the memory stays bounded.
    void sweep(std::chrono::steady_clock::time_point now) {
        if (last_sweep && now - *last_sweep < std::chrono::seconds(60)) return;
        last_sweep = now;
        for (auto it = tracks.begin(); it != tracks.end();) {
            bool any = false;
            for (Slot& s : it->second) {
                if (s.present && now - s.when > kForgetAfter) s.present = false;
                any = any || s.present;
            }
            it = any ? std::next(it) : tracks.erase(it);
        }
    }
};

std::size_t ZoneGate::remembered_positions() const {
    std::size_t n = 0;
    for (const auto& [key, slots] : memory_->tracks)
        for (const auto& s : slots) n += s.present;
    return n;
}

// ---- One filter call -----------------------------------------------------------------------

struct ZoneGate::Call {
    std::span<Record> results;
    const Clock& clock;
    Memory& memory;
    FilteredDetections& out;
    std::vector<char> have_point;
    std::vector<zones::Point> points;
    std::vector<std::vector<Memory::Slot>*> slots;  // each record's crossing memory, once looked up
    std::vector<const Record*> last_extra;           // the value each record ends the call with
    std::chrono::steady_clock::time_point now;

    Call(std::span<Record> r, const Clock& c, Memory& m, FilteredDetections& o)
        : results(r), clock(c), memory(m), out(o), have_point(r.size(), 0), points(r.size()),
          slots(r.size(), nullptr), last_extra(r.size(), nullptr) {
        if (memory.lines > 0) {
            now = clock ? clock() : std::chrono::steady_clock::now();
            memory.sweep(now);
        }
    }

    // The box centre, by true division.
    zones::Point point(std::size_t i) {
        if (!have_point[i]) {
            const Record& r = results[i];
            const double x1 = record::require_number(r, "x1");
            const double y1 = record::require_number(r, "y1");
            const double x2 = record::require_number(r, "x2");
            const double y2 = record::require_number(r, "y2");
            points[i] = {(x1 + x2) / 2, (y1 + y2) / 2};
            have_point[i] = 1;
        }
        return points[i];
    }

    std::vector<Memory::Slot>& memory_of(std::size_t i) {
        if (!slots[i]) {
            TrackKey k;
            auto it = results[i].find("track_id");
            if (it == results[i].end() || it->is_null()) {
                k.kind = TrackKey::Kind::None;
            } else if (it->is_string()) {
                k.kind = TrackKey::Kind::Text;
                k.text = it->get_ref<const std::string&>();
            } else {
                k.kind = TrackKey::Kind::Other;
                k.text = it->dump();
            }
            slots[i] = &memory.slots(k);
        }
        return *slots[i];
    }

    // Memory step, then the crossing test. Returns the counted copy of the line's settings.
    const Record* line(const ShapePlan& s, std::size_t i, zones::Point cur) {
        Memory::Slot& slot = memory_of(i)[s.line];
        const Memory::Slot prev = slot.present ? slot : Memory::Slot{true, cur, now};
        // A stale position is still used once; the current one is then not stored.
        if (now - prev.when > kStaleAfter)
            slot.present = false;
        else
            slot = {true, cur, now};
        if (s.failure) s.failure->raise();
        if (!zones::intersect(cur, prev.pos, s.segment.start, s.segment.end)) return nullptr;
        if (s.extra_failure) s.extra_failure->raise();
        const zones::Crossing c = zones::side_count(s.segment.start, s.segment.end, cur, s.direction);
        if (c == zones::Crossing::None) return nullptr;
        slot.present = false;
        Record copy = *s.extra;
        copy["direction"] = zones::crossing_text(c);
        return out.keep(std::move(copy));
    }

    // The first shape of the rule that accepts the record: (accepted, its extraData or nullptr).
    std::pair<bool, const Record*> dispatch(const RulePlan& rule, std::size_t i) {
        const zones::Point p = point(i);
        for (const ShapePlan& s : rule.shapes) {
            switch (s.kind) {
                case ShapePlan::Kind::Skip: break;
                case ShapePlan::Kind::Broken: s.failure->raise();
                case ShapePlan::Kind::Polygon:
                    if (s.polygon.contains(p)) return {true, s.extra};
                    break;
                case ShapePlan::Kind::Circle:
                    if (zones::inside_circle(s.circle, p)) return {true, s.extra};
                    break;
                case ShapePlan::Kind::Line:
                    if (const Record* counted = line(s, i, p)) return {true, counted};
                    break;
            }
        }
        return {false, nullptr};
    }

    // extraData is written into the records once, with the last accepting rule's value.
    void write_extra() {
        for (std::size_t i = 0; i < results.size(); ++i)
            if (last_extra[i]) results[i]["extraData"] = *last_extra[i];
    }
};

// ---- ZoneGate ------------------------------------------------------------------------------

ZoneGate::ZoneGate(std::shared_ptr<const Record> camera, Clock clock)
    : camera_(std::move(camera)), clock_(std::move(clock)), memory_(std::make_unique<Memory>()) {
    if (!camera_) throw std::invalid_argument("ZoneGate needs a camera record");
}

ZoneGate::~ZoneGate() = default;

FilteredDetections ZoneGate::filter(std::span<Record> results) {
    if (!plan_) {
        plan_ = std::make_unique<Plan>(read_plan(*camera_));
        memory_->lines = plan_->lines;
    }
    FilteredDetections out;
    out.hold(camera_);
    Call call(results, clock_, *memory_, out);
    try {
        for (const RuleSetPlan& set : plan_->sets) {
            FilteredDetections::RuleSet& lists = out.start_rule_set(set.key, set.rule_count);
            for (std::size_t p = 0; p < set.rules.size(); ++p) {
                const RulePlan& rule = set.rules[p];
                RuleHits& list = lists.rules[p];
                if (!rule.zoned) {
                    list.reserve(results.size());
                    for (Record& r : results) list.push_back({&r, nullptr});
                    continue;
                }
                for (std::size_t i = 0; i < results.size(); ++i) {
                    const auto [accepted, extra] = call.dispatch(rule, i);
                    if (!accepted) continue;
                    if (extra) call.last_extra[i] = extra;
                    list.push_back({&results[i], extra});
                }
            }
            if (set.failure) set.failure->raise();
        }
    } catch (...) {
        call.write_extra();
        throw;
    }
    call.write_extra();
    return out;
}

}  // namespace tavik
