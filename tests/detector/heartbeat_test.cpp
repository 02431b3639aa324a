// The camera heartbeat on its own thread: when one is due, the retry counted from the end of a
// failed call, at most one in flight, and a stop that gives up the call in flight.
#include "detector/heartbeat.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/detector/fakes.hpp"
#include "tests/runtime/support.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// Calls are scripted: each takes `took` seconds of fake time and fails when `fail` says so.
struct Rig {
    FakeClock clock;
    std::mutex mutex;
    std::vector<double> calls;  // fake time at the start of each call
    std::vector<std::string> failures;
    std::function<bool(int call)> fail = [](int) { return false; };
    double took = 0.0;
    Heartbeat heartbeat{[this](const std::function<bool()>&) {
                            int n;
                            {
                                std::lock_guard lock(mutex);
                                calls.push_back(now());
                                n = static_cast<int>(calls.size());
                            }
                            clock.advance_seconds(took);
                            if (fail(n)) throw Error("backend down");
                        },
                        [this](const std::string& e) {
                            std::lock_guard lock(mutex);
                            failures.push_back(e);
                        },
                        clock};

    double now() const { return std::chrono::duration<double>(clock.elapsed()).count(); }
    std::chrono::steady_clock::time_point at(double seconds) const {
        return clock.steady() - clock.elapsed() +
               std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
    // A processed frame at fake time `t`; waits until the heartbeat it may have started is done.
    void frame(double t) {
        clock.advance(at(t) - clock.steady());
        heartbeat.beat(clock.steady());
        EXPECT_TRUE(testing::wait_until([&] { return !heartbeat.in_flight(); }));
    }
};

TEST(Heartbeat, DueAtTheFirstFrameThenEveryMinuteAndTenSecondsAfterAFailedCallEnded) {
    Rig r;
    r.took = 3.0;  // every call takes 3 s
    r.fail = [](int n) { return n == 2; };
    r.frame(0.0);
    EXPECT_EQ(r.count(), 1u);
    // The interval runs from the frame that asked for the heartbeat, not from its end.
    r.frame(59.9);
    EXPECT_EQ(r.count(), 1u);
    r.frame(60.0);
    EXPECT_EQ(r.count(), 2u);  // fails at 63
    r.frame(72.9);
    EXPECT_EQ(r.count(), 2u) << "the retry is counted from the end of the failed call";
    r.frame(73.0);
    EXPECT_EQ(r.count(), 3u);  // goes through
    r.frame(132.9);
    EXPECT_EQ(r.count(), 3u);
    r.frame(133.0);
    ASSERT_EQ(r.count(), 4u);
    EXPECT_EQ(r.calls, (std::vector<double>{0.0, 60.0, 73.0, 133.0}));
    EXPECT_EQ(r.failures, (std::vector<std::string>{"backend down"}));
}

TEST(Heartbeat, OneInFlightWhileTheBackendHangsAndTheStopGivesItUp) {
    FakeClock clock;
    std::atomic<int> calls{0};
    std::atomic<bool> gave_up{false};
    std::atomic<int> failures{0};
    Heartbeat heartbeat(
        [&](const std::function<bool()>& abandon) {
            ++calls;
            const auto limit = std::chrono::steady_clock::now() + 60s;
            while (!abandon() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
            gave_up = abandon();
            throw Error("request abandoned");
        },
        [&](const std::string&) { ++failures; }, clock);
    const auto began = std::chrono::steady_clock::now();
    // Frames every 0.1 s for two minutes of fake time: none of them waits, and none starts a
    // second heartbeat while the first hangs.
    for (int i = 0; i < 1200; ++i) {
        heartbeat.beat(clock.steady());
        clock.advance_seconds(0.1);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    ASSERT_TRUE(testing::wait_until([&] { return calls == 1; }));
    EXPECT_TRUE(heartbeat.in_flight());
    heartbeat.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 40s) << "the stop waited for the backend";
    EXPECT_TRUE(gave_up);
    EXPECT_FALSE(heartbeat.in_flight());
    EXPECT_EQ(failures, 0) << "a heartbeat given up at the stop is not reported";
    // Nothing starts after the stop.
    clock.advance_seconds(120);
    heartbeat.beat(clock.steady());
    EXPECT_EQ(calls, 1);
}

TEST(Heartbeat, NoThreadWithoutAHeartbeat) {
    // A camera refused before its first frame never starts the thread; stopping it is free.
    FakeClock clock;
    bool called = false;
    Heartbeat heartbeat([&](const std::function<bool()>&) { called = true; }, [](const std::string&) {}, clock);
    heartbeat.stop();
    heartbeat.beat(clock.steady());
    EXPECT_FALSE(called);
    EXPECT_FALSE(heartbeat.in_flight());
}

// What escapes the heartbeat's thread (here its owner's failure report itself) ends only that
// thread, with its line: the next heartbeat that is due starts a new one.
TEST(Heartbeat, AThreadEndedByAnErrorIsStartedAgainForTheNextHeartbeat) {
    FakeClock clock;
    std::atomic<int> calls{0};
    Heartbeat heartbeat{[&](const std::function<bool()>&) {
                            ++calls;
                            throw Error("backend down");
                        },
                        [](const std::string&) { throw std::runtime_error("the report failed too"); }, clock};
    ::testing::internal::CaptureStderr();
    heartbeat.beat(clock.steady());
    ASSERT_TRUE(testing::wait_until([&] { return calls == 1 && !heartbeat.in_flight(); }));
    heartbeat.beat(clock.steady() + 5s);  // not due: the retry comes 10 s after the failure
    clock.advance(11s);
    heartbeat.beat(clock.steady());
    EXPECT_TRUE(testing::wait_until([&] { return calls == 2 && !heartbeat.in_flight(); }));
    heartbeat.stop();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Camera heartbeat failed: the report failed too\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace tavik
