#pragma once
// The two detection records that pass between the detector, the tracker and the zone filter.
//
// RawDetection (plain struct; the tracker's input): one box of one model on one frame.
//   bbox        x1, y1, x2, y2 in frame pixels, each truncated toward zero
//   class_id    the model's class index
//   confidence  the score rounded up to two decimals: ceil(score * 100) / 100
//
// DetectionRecord (a tavik::Record, because its keys travel to the backend inside match
// records and key order matters there). Exactly these keys, in this order:
//   "track_id"     text, the tracker's id ("0", "1", ...)
//   "confidence"   number with at most two decimals
//   "object_id"    integer, the model's class index
//   "object_name"  text, the model's name of that class
//   "weight_id"    the id of the weight that produced the box, as the backend gave it
//   "x1", "y1", "x2", "y2"   integers, the tracked box
// and, once the zone filter accepted the record for some rule, a tenth key "extraData" (the
// accepting zone's extra settings; written in place, the last accepting rule's value wins).
// The rule engine should not read "extraData" from the record but from the rule's ZoneHit
// (spatial/zonegate.hpp), which carries the value of that rule's own zone.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "common/text.hpp"

namespace tavik {

struct RawDetection {
    std::array<int, 4> bbox{};  // x1, y1, x2, y2
    std::int64_t class_id = 0;
    double confidence = 0.0;
};

// A RawDetection from a model's box: corners truncated toward zero, the score rounded up to
// two decimals. Pass a float score converted to double (exact), as the model produced it.
// A box with a non-finite corner or score gives nullopt (a broken model's output cannot be
// tracked); finite corners beyond the int range are clamped to it before truncation.
std::optional<RawDetection> raw_detection(double x1, double y1, double x2, double y2, double score,
                                          std::int64_t class_id);

// ceil(score * 100) / 100.
double round_up_confidence(double score);

struct TrackedObject;

// The DetectionRecord of a tracked object: the nine keys above, in their order.
Record detection_record(const TrackedObject& tracked, const Record& object_name, const Record& weight_id);

}  // namespace tavik
