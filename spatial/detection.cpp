#include "spatial/detection.hpp"

#include <cmath>
#include <limits>

#include "spatial/tracker.hpp"

namespace tavik {

namespace {

// Truncation toward zero, kept inside int so the conversion is defined.
int truncate_corner(double v) {
    constexpr double lo = std::numeric_limits<int>::min();
    constexpr double hi = std::numeric_limits<int>::max();
    const double t = std::trunc(v);
    if (t <= lo) return std::numeric_limits<int>::min();
    if (t >= hi) return std::numeric_limits<int>::max();
    return static_cast<int>(t);
}

}  // namespace

double round_up_confidence(double score) { return std::ceil(score * 100.0) / 100.0; }

std::optional<RawDetection> raw_detection(double x1, double y1, double x2, double y2, double score,
                                          std::int64_t class_id) {
    for (double v : {x1, y1, x2, y2, score})
        if (!std::isfinite(v)) return std::nullopt;
    RawDetection d;
    d.bbox = {truncate_corner(x1), truncate_corner(y1), truncate_corner(x2), truncate_corner(y2)};
    d.class_id = class_id;
    d.confidence = round_up_confidence(score);
    return d;
}

Record detection_record(const TrackedObject& tracked, const Record& object_name, const Record& weight_id) {
    // Built on every frame for every object: append the keys in order into storage sized once
    // (with room for the zone filter's extraData), without the per-key duplicate search.
    Record r = Record::object();
    auto& obj = r.get_ref<Record::object_t&>();
    obj.reserve(10);
    obj.emplace_back("track_id", tracked.track_id);
    obj.emplace_back("confidence", tracked.confidence);
    obj.emplace_back("object_id", tracked.class_id);
    obj.emplace_back("object_name", object_name);
    obj.emplace_back("weight_id", weight_id);
    obj.emplace_back("x1", tracked.bbox[0]);
    obj.emplace_back("y1", tracked.bbox[1]);
    obj.emplace_back("x2", tracked.bbox[2]);
    obj.emplace_back("y2", tracked.bbox[3]);
    return r;
}

}  // namespace tavik
