// The frame loop on fakes: missing frames and the transport rule, the tracker's patience, the
// heartbeat and frame gaps, the pacing and the rates, interrupts, errors and the shutdown.
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "tests/detector/fixture.hpp"
#include "tests/runtime/support.hpp"

namespace tavik {
namespace {

using testing::DetectorFixture;
using testing::DetectorRig;
using testing::again;
using testing::frames;
using testing::missing;
using testing::operator+;
using testing::records;

using testing::kStopped;
using testing::kFailures;

class Loop : public DetectorFixture {};

TEST_F(Loop, MissingFramesStopTheCameraByItsTransport) {
    struct Row {
        const char* name;
        std::optional<Record> protocol;  // none: no stream_protocol key
        std::size_t missing_before_stop;
    };
    const std::vector<Row> rows = {
        {"absent", std::nullopt, 1}, {"tcp", Record("tcp"), 1},  {"udp", Record("udp"), 16},
        {"TCP", Record("TCP"), 16},  {"empty", Record(""), 16},  {"null", Record(nullptr), 16},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        DetectorRig t;
        if (r.protocol)
            t.backend.camera["stream_protocol"] = *r.protocol;
        else
            t.backend.camera.erase("stream_protocol");
        // The first frame, three processed frames, then nothing.
        auto& d = t.make(frames(4) + missing(1));
        d.start();
        EXPECT_EQ(t.calls.size(), 3u);
        EXPECT_EQ(t.reader->reads(), 1u + 3u + r.missing_before_stop);
        EXPECT_TRUE(t.stop.is_set());
        EXPECT_EQ(t.console.count(kFailures), 1u);
        // The recorder's stop, then the stop line, once.
        const auto stopped = t.console.index_of(kStopped);
        EXPECT_EQ(t.console.count(kStopped), 1u);
        EXPECT_GT(stopped, t.console.index_of("[#] fake recorder stopped"));
        EXPECT_GT(t.console.index_of("[#] fake recorder stopped"), t.console.index_of(kFailures));
        // Each missing frame waits 1 s, and no heartbeat was sent for them.
        EXPECT_EQ(t.backend.pings().size(), 1u);
    }
}

TEST_F(Loop, AProcessedFrameStartsTheMissingCountAgain) {
    // 15 missing, a frame, 15 missing, a frame, then missing until the 16th in a row.
    make(frames(2) + missing(15) + frames(1) + missing(15) + frames(1) + missing(1)).start();
    EXPECT_EQ(calls.size(), 3u);
    EXPECT_EQ(console.count(kFailures), 1u);
    EXPECT_EQ(reader->reads(), 1u + 1 + 15 + 1 + 15 + 1 + 16);
}

TEST_F(Loop, APictureTheStreamDoesNotRenewIsMissingOnceOlderThanTheStallLimit) {
    // The stream stalls after its 5th picture: the reader hands out that picture again. The limit
    // is 5 frame intervals of the target rate, at least 1 s: the picture is processed while it is
    // that young, then it is a missing frame (never tracked, filtered, evaluated or reported);
    // the missing frames that follow are tolerated by a udp camera, which goes on once pictures
    // come again. At 10 frames per second the 1 s floor is the limit; at slower streams the
    // 5 intervals are.
    struct Row {
        double capture_fps;
        double limit;  // seconds
        int again;     // reads of the held picture: the processed ones, then 14 or 15 missing
    };
    const std::vector<Row> rows = {{25.0, 1.0, 25}, {4.0, 1.25, 19}, {2.0, 2.5, 19}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.capture_fps);
        DetectorRig t;
        struct Call {
            double at;
            const cv::Mat* picture;
            std::int64_t patience;
        };
        std::vector<Call> seen;
        t.predict = [&](Model&, const cv::Mat& frame, const PredictOptions&) {
            seen.push_back(
                {std::chrono::duration<double>(t.clock.elapsed()).count(), &frame, t.detector->max_disappeared()});
            return std::vector<Prediction>{Prediction{}};
        };
        const auto script = frames(5) + again(static_cast<std::size_t>(r.again)) + frames(5) + missing(16);
        auto& d = t.make(script, r.capture_fps);
        d.start();
        const cv::Mat* frozen = script[4].get();
        const auto first = std::find_if(seen.begin(), seen.end(), [&](const Call& c) { return c.picture == frozen; });
        ASSERT_NE(first, seen.end());
        const double since = first->at;
        std::size_t processed_frozen = 0;
        for (const auto& c : seen)
            if (c.picture == frozen) {
                ++processed_frozen;
                EXPECT_LE(c.at - since, r.limit + 1e-6) << "a picture older than the stall limit was processed";
            }
        // One frame an interval: the first reading and those within the limit that followed.
        const auto within = static_cast<std::size_t>(std::lround(r.limit * std::min(r.capture_fps, 10.0)));
        EXPECT_GE(processed_frozen, within);
        EXPECT_LE(processed_frozen, within + 1);
        // The rest of its reads were missing frames (1 s each) and counted as such: the pictures
        // after them found the trackers' patience raised.
        const std::size_t stale = static_cast<std::size_t>(r.again) - (processed_frozen - 1);
        // (The first picture is the first-frame wait's; three more came before the frozen one.)
        ASSERT_EQ(seen.size(), 3 + processed_frozen + 5);
        EXPECT_EQ(seen[seen.size() - 5].patience, 60);
        EXPECT_GE(seen[seen.size() - 5].at - seen[seen.size() - 6].at, static_cast<double>(stale));
        // The camera went on after the stall and stopped only at the 16 missing frames of the end.
        EXPECT_EQ(t.console.count(kFailures), 1u);
        EXPECT_EQ(t.reader->reads(), script.size() + 0u);
    }
}

TEST_F(Loop, AFrozenPictureStopsATcpCameraAtItsFirstMissingFrame) {
    // The seed's transport: the first picture older than the stall limit ends the camera.
    backend.camera["stream_protocol"] = "tcp";
    make(frames(5) + again(100) + missing(1)).start();
    EXPECT_GE(calls.size(), 3u + 10u);
    EXPECT_LE(calls.size(), 3u + 11u);
    EXPECT_EQ(console.count(kFailures), 1u);
    EXPECT_TRUE(stop.is_set());
    EXPECT_LT(reader->reads(), 1u + 4u + 12u + 1u);
}

TEST_F(Loop, MissingFrameScoreSwitchesTheTrackersPatience) {
    struct Row {
        std::size_t missing_frames;
        std::vector<std::int64_t> patience;  // at each following inference
    };
    // Above 3 the patience is long until the score is back at 0; at 3 exactly it stays short.
    const std::vector<Row> rows = {{4, {60, 60, 60, 30, 30}}, {3, {30, 30, 30, 30, 30}}, {2, {30, 30, 30, 30, 30}}};
    for (const auto& r : rows) {
        DetectorRig t;
        std::vector<std::int64_t> seen;
        t.predict = [&](Model&, const cv::Mat&, const PredictOptions&) {
            seen.push_back(t.detector->max_disappeared());
            return std::vector<Prediction>{Prediction{}};
        };
        t.make(frames(2) + missing(r.missing_frames) + frames(5) + missing(16)).start();
        ASSERT_EQ(seen.size(), 6u);
        seen.erase(seen.begin());
        EXPECT_EQ(seen, r.patience) << r.missing_frames;
    }
}

TEST_F(Loop, HeartbeatAtMostEveryMinuteAndRetriedAfterAFailure) {
    // Frames keep coming for 133 s of (fake) time; the second heartbeat fails once.
    std::vector<double> at;
    int attempt = 0;
    backend.ping_hook = [&](const std::function<bool()>&) {
        at.push_back(std::chrono::duration<double>(clock.elapsed()).count());
        if (++attempt == 2) throw Error("backend down");
    };
    auto& d = make(frames(1));
    reader->on_read = [&](std::size_t) {
        if (clock.elapsed() > std::chrono::seconds(135)) stop.set();
    };
    d.start();
    // 2.0 s pause, so the first frame's heartbeat at about 2 s; then 60 s later (fails), 10 s
    // after that (succeeds), then 60 s after the success. Each is sent on its own thread while
    // the frame that asked for it goes on (within a frame's 0.1 s).
    ASSERT_EQ(at.size(), 4u);
    EXPECT_NEAR(at[0], 2.0, 0.25);
    EXPECT_NEAR(at[1] - at[0], 60.0, 0.25);
    EXPECT_NEAR(at[2] - at[1], 10.0, 0.25);
    EXPECT_NEAR(at[3] - at[2], 60.0, 0.25);
    EXPECT_EQ(console.count("\x1b[93m[!] Heartbeat of camera cam-1 failed: backend down; trying again in 10 s\x1b[0m"),
              1u);
    EXPECT_EQ(console.count(kStopped), 1u);
}

TEST_F(Loop, AHangingHeartbeatNeverHoldsTheFrameLoopAndIsGivenUpAtTheStop) {
    // The first heartbeat hangs until it is given up; frames go on meanwhile, no second
    // heartbeat starts while it hangs, and the stop does not wait for it.
    std::atomic<bool> abandoned{false};
    backend.ping_hook = [&](const std::function<bool()>& abandon) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!abandon() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        abandoned = abandon();
        throw Error("request abandoned");
    };
    // 200 processed frames are 20 s at 10 per second, then the stream fails (udp: 16 missing).
    auto& d = make(frames(201) + missing(16));
    reader->settle = nullptr;
    reader->on_read = [&](std::size_t n) {
        // From the third frame on the first heartbeat is under way (and hangs).
        if (n == 3) testing::wait_until([&] { return !backend.pings().empty(); });
    };
    const auto began = std::chrono::steady_clock::now();
    d.start();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30)) << "the loop waited on the heartbeat";
    EXPECT_EQ(calls.size(), 200u);
    EXPECT_EQ(backend.pings().size(), 1u);
    EXPECT_TRUE(abandoned);
    EXPECT_FALSE(d.heartbeat_in_flight());
    // A heartbeat given up at the stop is no failure to report.
    EXPECT_EQ(console.count("Heartbeat of camera"), 0u);
    EXPECT_EQ(console.count(kStopped), 1u);
}

TEST_F(Loop, PacketLossWarningAfterTenGaps) {
    // Frames that take 0.1 s at a target of 10 per second leave no sleep: the gaps between
    // heartbeat steps are the frames' own times. The 11th frame takes 0.5 s.
    int n = 0;
    predict = [&](Model&, const cv::Mat&, const PredictOptions&) {
        ++n;
        clock.advance_seconds(n == 11 ? 0.5 : 0.1);
        return std::vector<Prediction>{Prediction{}};
    };
    make(frames(14) + missing(16)).start();
    const auto warnings = console.containing("Possible packet loss");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "\x1b[93mWarning:\x1b[0m \x1b[94m[cam-1 \x1b[96m(Gate)\x1b[0m]\x1b[0m \x1b[93mPossible packet loss "
                           "detected: 0.500s gap (avg: 0.140s)\x1b[0m");
    // It came with the 12th processed frame, after ten gaps of 0.1 s were recorded.
    EXPECT_EQ(n, 13);
}

TEST_F(Loop, TargetRateAndTheStatisticsTable) {
    struct Row {
        double capture_fps;
        std::vector<std::string> lines;
        double fps;
    };
    const std::vector<Row> rows = {
        {25.0, {"Stream FPS:  25.0", "Setting FPS to 10.0"}, 10.0},
        {10.0, {"Stream FPS:  10.0"}, 10.0},
        {7.5, {"Stream FPS:  7.5"}, 7.5},
        {29.97, {"Stream FPS:  29.97", "Setting FPS to 10.0"}, 10.0},
        {0.0, {"Stream FPS:  0.0", "\x1b[93m[!] Stream reports no usable frame rate; using 10.0\x1b[0m"}, 10.0},
        {0.5, {"Stream FPS:  0.5", "\x1b[93m[!] Stream reports no usable frame rate; using 10.0\x1b[0m"}, 10.0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.capture_fps);
        DetectorRig t;
        // The statistics table's entry before any window closed.
        Record first;
        t.predict = [&](Model&, const cv::Mat&, const PredictOptions&) {
            if (first.is_null()) first = t.stats.get("cam-1");
            t.clock.advance_seconds(0.02);
            return std::vector<Prediction>{Prediction{}};
        };
        t.stats.update("cam-1", Record{{"fps", 1.0}, {"processing_fps", 99}});  // an earlier run's entry
        auto& d = t.make(frames(40) + missing(16), r.capture_fps);
        d.start();
        const auto from = t.console.index_of("Stream FPS:");
        ASSERT_GE(from, 0);
        const auto all = t.lines();
        std::vector<std::string> got(all.begin() + from, all.begin() + from + static_cast<long>(r.lines.size()));
        EXPECT_EQ(got, r.lines);
        EXPECT_EQ(d.fps(), r.fps);
        EXPECT_EQ(first.dump(), Record({{"fps", r.fps}, {"original_fps", r.capture_fps}}).dump());
        // 39 frames of 0.02 s paced to the target rate: 3 windows of about one second closed.
        const Record last = t.stats.get("cam-1");
        EXPECT_EQ(last["fps"], r.fps);
        EXPECT_EQ(last["original_fps"], r.capture_fps);
        const int expected = static_cast<int>(r.fps);
        EXPECT_GE(last["processing_fps"].get<int>(), expected);
        EXPECT_LE(last["processing_fps"].get<int>(), expected + 1);
    }
}

TEST_F(Loop, PacingSleepsHoldTheTargetRate) {
    predict = [&](Model&, const cv::Mat&, const PredictOptions&) {
        clock.advance_seconds(0.04);
        return std::vector<Prediction>{Prediction{}};
    };
    // Each processed frame tells its time before the pacing sleep and the rate it is paced to.
    std::vector<std::pair<double, double>> times;
    frame_time = [&](double busy, double fps) { times.emplace_back(busy, fps); };
    make(frames(3) + missing(16), 25.0).start();
    ASSERT_EQ(times.size(), 2u);
    for (const auto& [busy, fps] : times) {
        EXPECT_NEAR(busy, 0.04, 1e-9);
        EXPECT_EQ(fps, 10.0);
    }
    // The pause, then a sleep of 0.1 - 0.04 after each of the two frames, then the missing frames.
    const auto sleeps = clock.sleeps();
    ASSERT_GE(sleeps.size(), 3u);
    EXPECT_EQ(sleeps[0], 2.0);
    EXPECT_NEAR(sleeps[1], 0.060, 1e-9);
    EXPECT_NEAR(sleeps[2], 0.060, 1e-9);
    EXPECT_EQ(sleeps[3], 1.0);
}

TEST_F(Loop, StopEventSetBeforeTheLoopBegins) {
    Record rule = event_rule("obj-1");
    rule["need_footage"] = true;
    backend.camera["rules_sets"] = records({rule_set({rule})});
    auto& d = make(frames(3));
    reader->on_read = [&](std::size_t n) {
        if (n == 0) stop.set();  // while the first frame is read
    };
    d.start();
    // The set-up still ran: the rate was read, the record written, the capture thread started.
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(console.count("Stream FPS:  25.0"), 1u);
    EXPECT_FALSE(stats.get("cam-1").is_null());
    EXPECT_EQ(console.count(kStopped), 1u);
    // The recorder's own capture thread ran and had ended when the shutdown's stop returned.
    EXPECT_EQ(recorder->all(), (std::vector<std::string>{"set_stream", "set_fps", "start_capture_thread",
                                                        "capture_ended", "stop"}));
    EXPECT_EQ(recorder->stream, reader);
    EXPECT_EQ(recorder->fps, 10.0);
}

TEST_F(Loop, InterruptDuringInferenceStopsWithoutAnError) {
    testing::StderrCapture err;
    int n = 0;
    predict = [&](Model&, const cv::Mat&, const PredictOptions&) {
        if (++n == 2) interrupted = true;
        return std::vector<Prediction>{Prediction{}};
    };
    make(frames(10)).start();
    EXPECT_EQ(n, 2);
    EXPECT_TRUE(stop.is_set());
    EXPECT_EQ(console.count(kStopped), 1u);
    EXPECT_EQ(console.count(kFailures), 0u);
    EXPECT_EQ(err.text(), "");
}

TEST_F(Loop, ErrorInAFrameIsPrintedAndEndsTheCameraOnce) {
    testing::StderrCapture err;
    int n = 0;
    predict = [&](Model&, const cv::Mat&, const PredictOptions&) -> std::vector<Prediction> {
        if (++n == 3) throw ValueError("model broke");
        return {Prediction{}};
    };
    make(frames(10)).start();
    EXPECT_EQ(n, 3);
    EXPECT_FALSE(stop.is_set());
    EXPECT_EQ(console.count(kStopped), 1u);
    // One line on standard error: the error's kind and message.
    EXPECT_EQ(err.text(), "[-] The frame loop of camera cam-1 ended with an error: tavik::ValueError: model broke\n");
}

TEST_F(Loop, ReadingTheFrameFromTheSharedReaderAfterTheStopEvent) {
    // A stop from outside: the frame in hand finishes (its reports and pacing), no next frame.
    int n = 0;
    predict = [&](Model&, const cv::Mat&, const PredictOptions&) {
        if (++n == 2) stop.set();
        return std::vector<Prediction>{Prediction{}};
    };
    make(frames(10)).start();
    EXPECT_EQ(n, 2);
    EXPECT_EQ(reader->reads(), 3u);
    EXPECT_EQ(console.count(kStopped), 1u);
}

}  // namespace
}  // namespace tavik
