// The frame loop's pacer: the sleep that holds the target rate and the per-second counts.
#include "detector/pacer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tavik {
namespace {

// A clock in seconds that moves when the pacer sleeps or a frame "works".
struct Timeline {
    double now = 1000.0;
    std::vector<double> sleeps;
    FPS pacer(double fps) {
        return FPS(
            fps, [this] { return now; },
            [this](double s) {
                sleeps.push_back(s);
                now += s;
            });
    }
    // One frame that takes `work` seconds between tick and toc.
    std::optional<int> frame(FPS& p, double work) {
        p.tick();
        now += work;
        return p.toc();
    }
};

TEST(Pacer, SleepFollowsTheMeanProcessingTime) {
    struct Row {
        double fps;
        std::vector<double> work;  // processing time of each frame
        double last_sleep;         // negative: no sleep
    };
    const std::vector<Row> rows = {
        {10.0, {0.040}, 0.060},
        {10.0, {0.150, 0.150, 0.150}, -1},
        {10.0, {0.100}, 0.0},  // exactly the interval: a sleep of 0 still happens
        // A slow frame shortens the following sleeps by its share of the mean.
        {10.0, {0.020, 0.020, 0.020, 0.020, 0.020, 0.020, 0.020, 0.020, 0.020, 0.280}, 0.054},
        // 7.5 frames per second: the mean covers the last 7 frames.
        {7.5, {0.5, 0.010, 0.010, 0.010, 0.010, 0.010, 0.010, 0.010}, 0.123},
    };
    for (const auto& r : rows) {
        Timeline t;
        auto pacer = t.pacer(r.fps);
        for (double w : r.work) t.frame(pacer, w);
        SCOPED_TRACE(r.fps);
        if (r.last_sleep < 0) {
            EXPECT_LT(pacer.last_sleep(), 0);
            EXPECT_TRUE(t.sleeps.empty());
        } else {
            ASSERT_FALSE(t.sleeps.empty());
            EXPECT_NEAR(t.sleeps.back(), r.last_sleep, 1e-9);
        }
    }
}

TEST(Pacer, WindowsCountTheFramesFinishedInThem) {
    Timeline t;
    auto pacer = t.pacer(4.0);
    std::vector<int> counts;
    int frames = 0;
    while (counts.size() < 3) {
        ++frames;
        if (auto c = t.frame(pacer, 0.125)) counts.push_back(*c);
    }
    // Each frame takes 0.125 s plus a 0.125 s sleep (binary-exact times): a window of at least
    // 1 s closes at its 4th frame, which it counts.
    EXPECT_EQ(counts, (std::vector<int>{4, 4, 4}));
    EXPECT_EQ(frames, 12);
    EXPECT_EQ(pacer.processing_fps, 0);
}

TEST(Pacer, MissingFramesStretchAWindowWithoutCountingInIt) {
    Timeline t;
    auto pacer = t.pacer(4.0);
    EXPECT_FALSE(t.frame(pacer, 0.125));
    pacer.tick();  // a missing frame: tick only, and the loop waits 1 s
    t.now += 1.0;
    EXPECT_EQ(t.frame(pacer, 0.125), 2);
}

}  // namespace
}  // namespace tavik
