/*
 * Pins down how raw model output becomes a bounded integer box with a two-decimal confidence, and
 * how a tracked object becomes the flat record handed on.
 */
#include "spatial/detection.hpp"

#include <climits>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "spatial/tracker.hpp"

namespace tavik {
namespace {

TEST(RawDetection, ConfidenceRoundsUpFromTheModelsFloat) {
    struct Row {
        float score;
        double expected;
    };
    // The score is rounded up to two decimals, so 0.501 gives 0.51. As a float 0.29 is stored
    // slightly below 0.29, so rounding up lands on 0.29 and not on 0.30.
    const Row rows[] = {{0.5f, 0.5}, {0.501f, 0.51}, {0.999f, 1.0}, {0.29f, 0.29}, {0.57f, 0.57}, {0.0f, 0.0}};
    for (const Row& r : rows) {
        auto d = raw_detection(0, 0, 1, 1, static_cast<double>(r.score), 0);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->confidence, r.expected) << r.score;
    }
}

TEST(RawDetection, CornersTruncateTowardZeroAndStayInRange) {
    auto d = raw_detection(10.9, 99.99, -10.9, -0.5, 0.5, 7);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bbox, (std::array<int, 4>{10, 99, -10, 0}));
    EXPECT_EQ(d->class_id, 7);

    // Values beyond the int range are clamped to the nearest limit, since casting an out-of-range
    // double to int is undefined in C++.
    auto huge = raw_detection(1e12, -1e12, 3e9, 0, 0.5, 0);
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->bbox, (std::array<int, 4>{INT_MAX, INT_MIN, INT_MAX, 0}));
}

TEST(RawDetection, NonFiniteValuesGiveNoDetection) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // One NaN or infinity, in a corner or in the score, is enough to give an empty result.
    EXPECT_FALSE(raw_detection(nan, 0, 1, 1, 0.5, 0));
    EXPECT_FALSE(raw_detection(0, 0, inf, 1, 0.5, 0));
    EXPECT_FALSE(raw_detection(0, 0, 1, 1, nan, 0));
}

TEST(DetectionRecord, NineKeysInOrder) {
    const TrackedObject t{"12", {1, 2, 3, 4}, {2, 3}, 5, 0.87};
    const Record r = detection_record(t, "helmet", 42);
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"track_id", "confidence", "object_id", "object_name", "weight_id", "x1",
                                              "y1", "x2", "y2"}));
    EXPECT_EQ(r, Record::parse(R"({"track_id": "12", "confidence": 0.87, "object_id": 5, "object_name": "helmet",
                                   "weight_id": 42, "x1": 1, "y1": 2, "x2": 3, "y2": 4})"));
    // JSON comparison treats 1 and 1.0 as equal, so the integer type needs its own check.
    EXPECT_TRUE(r["x1"].is_number_integer());
}

}  // namespace
}  // namespace tavik
