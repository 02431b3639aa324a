/*
 * Drives a tracker frame by frame and checks which track ids come back. An update pairs detections
 * with known tracks by centroid distance, rejects pairs that are too far apart or differ in class,
 * and opens new tracks for detections left over. Only tracks matched or opened by that update are
 * returned; a missed track ages and stays reachable through find until its miss count passes the
 * limit. State carries over between updates, so the order of calls in a test matters.
 */
#include "spatial/tracker.hpp"

#include <climits>

#include <gtest/gtest.h>

namespace tavik {
namespace {

// A box whose centroid is exactly (x, y).
RawDetection at(int x, int y, std::int64_t cls = 0, double conf = 0.9) { return {{x, y, x, y}, cls, conf}; }

// Keeps the order of the result, because several tests check the order as well as the ids.
std::vector<std::string> ids(const std::vector<TrackedObject>& v) {
    std::vector<std::string> out;
    for (const auto& t : v) out.push_back(t.track_id);
    return out;
}

using Ids = std::vector<std::string>;

TEST(Centroid, FloorDivisionTable) {
    struct Row {
        std::array<int, 4> box;
        Centroid expected;
    };
    // Each axis is (low + high) / 2 rounded down: 10 + 15 = 25 gives 12, and 21 + 30 = 51 gives
    // 25. The last row needs a sum wider than int.
    const Row rows[] = {
        {{10, 21, 15, 30}, {12, 25}},
        {{-3, -3, 0, 0}, {-2, -2}},  // -3 / 2 rounds down, not toward zero
        {{-1, -1, 0, 0}, {-1, -1}},
        {{-4, -6, 0, 0}, {-2, -3}},
        {{1, 1, 2, 2}, {1, 1}},
        {{INT_MAX, INT_MIN, INT_MAX, INT_MIN}, {INT_MAX, INT_MIN}},  // sum does not overflow
    };
    for (const Row& r : rows) EXPECT_EQ(centroid_of(r.box), r.expected) << r.box[0] << "," << r.box[1];
}

TEST(Tracker, EmptyUpdateOnEmptyTrackerChangesNothing) {
    Tracker t;
    EXPECT_TRUE(t.update({}).empty());
    EXPECT_TRUE(t.objects().empty());
    EXPECT_EQ(t.next_object_id(), 0u);
}

TEST(Tracker, FirstUpdateOpensTracksInInputOrder) {
    Tracker t;
    const std::vector<RawDetection> d = {{{10, 21, 15, 30}, 3, 0.5}, at(500, 500, 1), {{-3, -3, 0, 0}, 2, 0.7}};
    const auto out = t.update(d);
    ASSERT_EQ(ids(out), (Ids{"0", "1", "2"}));
    EXPECT_EQ(out[0].centroid, (Centroid{12, 25}));
    EXPECT_EQ(out[0].bbox, (std::array<int, 4>{10, 21, 15, 30}));
    EXPECT_EQ(out[0].class_id, 3);
    EXPECT_EQ(out[0].confidence, 0.5);
    EXPECT_EQ(out[2].centroid, (Centroid{-2, -2}));
    EXPECT_EQ(t.next_object_id(), 3u);
}

TEST(Tracker, MatchedTrackTakesTheNewBoxAndConfidence) {
    Tracker t;
    t.update(std::vector{at(100, 100, 4, 0.5)});
    // The new centroid (107, 101) is about 7 away from (100, 100), well in range, so the id stays
    // while box and confidence are replaced.
    const auto out = t.update(std::vector<RawDetection>{{{104, 98, 110, 104}, 4, 0.8}});
    ASSERT_EQ(ids(out), (Ids{"0"}));
    EXPECT_EQ(out[0].centroid, (Centroid{107, 101}));
    EXPECT_EQ(out[0].bbox, (std::array<int, 4>{104, 98, 110, 104}));
    EXPECT_EQ(out[0].confidence, 0.8);
}

TEST(Tracker, DistanceLimitIsInclusive) {
    {
        Tracker t;
        t.update(std::vector{at(100, 100)});
        // The offsets 90 and 120 give the square root of 8100 + 14400, which is 150, so equality
        // with the default limit still matches.
        EXPECT_EQ(ids(t.update(std::vector{at(190, 220)})), (Ids{"0"}));  // exactly 150
    }
    {
        Tracker t;
        t.update(std::vector{at(100, 100)});
        EXPECT_EQ(ids(t.update(std::vector{at(191, 220)})), (Ids{"1"}));  // about 150.6
        ASSERT_NE(t.find("0"), nullptr);
        EXPECT_EQ(t.find("0")->disappeared, 1);
    }
}

TEST(Tracker, RejectedPairIsNotRepaired) {
    // The nearest detection has another class: the pair is rejected and the track ages, though
    // the class-1 detection was in range; both detections open tracks, in input order.
    Tracker t;
    t.update(std::vector{at(0, 0, 1)});
    const auto out = t.update(std::vector{at(50, 0, 2), at(100, 0, 1)});
    EXPECT_EQ(ids(out), (Ids{"1", "2"}));
    EXPECT_EQ(out[0].class_id, 2);
    EXPECT_EQ(t.find("0")->disappeared, 1);
}

TEST(Tracker, OptimalAssignmentNotGreedy) {
    Tracker t;
    // Taking the closest pair first would join 4 with 3 and leave 0 with 7, a total distance of 8.
    // The best total is 6, from 0 with 3 and 4 with 7, so both tracks move right by 3.
    t.update(std::vector{at(0, 0), at(4, 0)});
    const auto out = t.update(std::vector{at(3, 0), at(7, 0)});
    ASSERT_EQ(ids(out), (Ids{"0", "1"}));
    EXPECT_EQ(out[0].centroid, (Centroid{3, 0}));
    EXPECT_EQ(out[1].centroid, (Centroid{7, 0}));
}

TEST(Tracker, ResultIsInRegistrationOrderThenNewTracks) {
    Tracker t;
    t.update(std::vector{at(0, 0), at(400, 0)});
    // Input order is 402, 2000, 1, but matched tracks come first in id order and the far detection
    // follows as a new track.
    const auto out = t.update(std::vector{at(402, 0), at(2000, 2000), at(1, 1)});
    EXPECT_EQ(ids(out), (Ids{"0", "1", "2"}));
    EXPECT_EQ(out[2].centroid, (Centroid{2000, 2000}));
}

TEST(Tracker, MoreTracksThanDetections) {
    Tracker t;
    t.update(std::vector{at(0, 0), at(300, 0), at(600, 0)});
    // Only the track at 600 is near 598; the two left without a detection are not returned, but
    // they stay registered with one miss.
    const auto out = t.update(std::vector{at(598, 0)});
    EXPECT_EQ(ids(out), (Ids{"2"}));
    EXPECT_EQ(t.find("0")->disappeared, 1);
    EXPECT_EQ(t.find("1")->disappeared, 1);
}

TEST(Tracker, NumericIdOrderNotTextOrder) {
    Tracker t;
    std::vector<RawDetection> first;
    // Eleven tracks are needed to reach id "10", which sorts before "9" as text. The spacing of
    // 1000 keeps neighbours out of each other's range.
    for (int i = 0; i < 11; ++i) first.push_back(at(i * 1000, 0));
    t.update(first);
    // Only "10" and "9" are seen again, "10" first in the input.
    EXPECT_EQ(ids(t.update(std::vector{at(10000, 0), at(9000, 0)})), (Ids{"9", "10"}));
}

TEST(Tracker, AgeingIsStrictAndIdsAreNeverReused) {
    Tracker t(30);
    t.update(std::vector{at(10, 10)});
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(t.update({}).empty());
    ASSERT_NE(t.find("0"), nullptr);
    EXPECT_EQ(t.find("0")->disappeared, 30);

    // The copy ages on its own: matching in it must leave the count of 30 in the tracker it was
    // copied from.
    Tracker matched = t;  // branch: matched at the 31st update
    EXPECT_EQ(ids(matched.update(std::vector{at(12, 10)})), (Ids{"0"}));
    EXPECT_EQ(matched.find("0")->disappeared, 0);

    // Removal needs a count above the limit: 30 misses are kept, 31 are not. The next detection at
    // the same place then gets a new id.
    t.update({});  // the 31st miss removes it
    EXPECT_EQ(t.find("0"), nullptr);
    EXPECT_EQ(ids(t.update(std::vector{at(10, 10)})), (Ids{"1"}));
}

TEST(Tracker, UnregisteredIdIsNotGivenAgain) {
    Tracker t;
    t.update(std::vector{at(0, 0), at(500, 0), at(1000, 0), at(1500, 0)});
    // Removing the highest id shows that the next one comes from a counter and not from the
    // largest live id. An unknown id is ignored.
    t.unregister("3");
    t.unregister("no such id");
    EXPECT_EQ(ids(t.update(std::vector{at(3000, 3000)})), (Ids{"4"}));
}

TEST(Tracker, TwoUpdatesInOneFrame) {
    // Two models, one tracker: the second model's update ages the track the first matched.
    Tracker t;
    t.update(std::vector{at(0, 0)});
    EXPECT_EQ(ids(t.update(std::vector{at(1, 0)})), (Ids{"0"}));
    EXPECT_TRUE(t.update({}).empty());
    EXPECT_EQ(t.find("0")->disappeared, 1);
}

TEST(Tracker, LoweredLimitAppliesAtTheNextMiss) {
    Tracker t(60);
    t.update(std::vector{at(0, 0), at(900, 900)});
    // The track at (900, 900) matches in every round, so only the track at (0, 0) collects misses.
    for (int i = 0; i < 45; ++i) t.update(std::vector{at(900, 900)});
    ASSERT_EQ(t.find("0")->disappeared, 45);
    t.max_disappeared = 30;
    EXPECT_NE(t.find("0"), nullptr);  // the change itself removes nothing

    // With 45 misses the track is already over the new limit of 30, yet a match in the next update
    // saves it and resets its count. The limit is tested only on a miss.
    Tracker matched = t;
    matched.update(std::vector{at(900, 900), at(0, 1)});
    EXPECT_EQ(matched.find("0")->disappeared, 0);

    t.update(std::vector{at(900, 900)});
    EXPECT_EQ(t.find("0"), nullptr);
}

TEST(Tracker, SharedIdSourceGivesOneIdSpace) {
    auto source = std::make_shared<TrackIdSource>();
    Tracker a(30, 150, source), b(30, 150, source);
    EXPECT_EQ(ids(a.update(std::vector{at(0, 0)})), (Ids{"0"}));
    EXPECT_EQ(ids(b.update(std::vector{at(0, 0), at(500, 0)})), (Ids{"1", "2"}));
    // The detection at 900 is out of range for the track at 0, so it opens a track. Ids 1 and 2
    // went to the other tracker, so it gets 3.
    EXPECT_EQ(ids(a.update(std::vector{at(1, 0), at(900, 0)})), (Ids{"0", "3"}));
    EXPECT_EQ(a.next_object_id(), 4u);
    // Each tracker ages only its own tracks.
    EXPECT_EQ(b.find("1")->disappeared, 0);
}

}  // namespace
}  // namespace tavik
