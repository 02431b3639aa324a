// The call-timing profiler: which members it times, the printed line, and calls that throw.
#include <algorithm>
#include <deque>
#include <memory>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "diagnostics/profiler.hpp"

namespace tavik {
namespace {

// Wall-clock readings handed out in order.
struct ScriptedWallClock {
    // The queue sits behind a shared_ptr, so the function returned by fn() and the test hold the
    // same readings. A test can therefore refill it after the Profiler was built. front() needs a
    // non-empty queue: queue at least as many readings as the timed calls will take.
    std::shared_ptr<std::deque<double>> times = std::make_shared<std::deque<double>>();
    Profiler::WallClock fn() const {
        return [t = times] {
            double v = t->front();
            t->pop_front();
            return v;
        };
    }
};

// The elapsed time is passed as text, so the tests pin its exact form too: "2.0" and "2" are
// different lines.
std::string line(const std::string& id, const std::string& where, const std::string& elapsed) {
    return "\x1b[94m[id: " + id + "] " + where + ":\x1b[0m \x1b[91m" + elapsed + "s\x1b[0m\n";
}

// A class that dispatches through its operation table; `Camera` inherits `ping`.
struct Base {
    int pings = 0;
    int ping() { return ++pings; }
};

struct Camera : Base {
    // Printed as the id, hence the "7" in the expected lines.
    int cls_id = 7;
    std::vector<std::string> log;

    int grab(int n, const std::string& tag) {
        log.push_back(tag);
        return n * 2;
    }
    std::string& last() { return log.back(); }
    void fail() { throw ValueError("stream lost"); }
    int frame_() const { return 42; }

    // The printed name comes from the key given here, not from the C++ member: frame_ shows up as
    // "Camera.__frame". ping is registered from Base but still printed under the table's class, as
    // "Camera.ping".
    static OperationTable<Camera> operations() {
        OperationTable<Camera> t("Camera");
        t.def("__init__", [](Camera&) {});
        t.def("__str__", [](Camera&) { return std::string("camera"); });
        t.def("__frame", &Camera::frame_);
        t.def("_fail", &Camera::fail);
        t.def("grab", &Camera::grab);
        t.def("last", &Camera::last);
        t.def("ping", &Base::ping);
        t.attr("fps", 25);
        return t;
    }
};

class ProfilerTest : public ::testing::Test {
protected:
    // Must stay above profiler, whose initializer calls clock.fn(); members are built in
    // declaration order.
    ScriptedWallClock clock;
    Profiler profiler{clock.fn()};
    OperationTable<Camera> ops = Camera::operations();
    Camera cam;

    // Wraps the table's entries in place. The clock has no readings yet, so a test queues them
    // before its first timed call.
    void SetUp() override { profiler(ops); }

    // fn must not let an exception out, or the capture would never be closed; the throwing test
    // catches inside its lambda.
    template <class Fn>
    std::string printed(Fn fn) {
        ::testing::internal::CaptureStdout();
        fn();
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(ProfilerTest, TimesSelectedMembersUnderTheDecoratedClass) {
    // Two readings per call, start then end: 101.5 - 100.0 gives "1.5", 200.034 - 200.0 gives
    // "0.034" and two equal readings give "0.0".
    clock.times->assign({100.0, 101.5, 200.0, 200.034, 300.0, 300.0});
    std::string out = printed([&] {
        EXPECT_EQ((ops.call<int(int, const std::string&)>("grab", cam, 3, "a")), 6);
        EXPECT_EQ(ops.call<int()>("__frame", cam), 42);
        EXPECT_EQ(ops.call<int()>("ping", cam), 1);
    });
    EXPECT_EQ(out, line("7", "Camera.grab", "1.5") + line("7", "Camera.__frame", "0.034") +
                       line("7", "Camera.ping", "0.0"));
}

TEST_F(ProfilerTest, SpecialAndDataMembersAreLeftAlone) {
    std::string out = printed([&] {
        ops.call<void()>("__init__", cam);
        EXPECT_EQ(ops.call<std::string()>("__str__", cam), "camera");
    });
    EXPECT_EQ(out, "");
    // any_cast<int> throws if the entry no longer holds a plain int, so this also shows that the
    // attribute was not wrapped.
    EXPECT_EQ(std::any_cast<int>(ops.get("fps")), 25);
    EXPECT_TRUE(clock.times->empty());  // the clock was never read
}

TEST_F(ProfilerTest, ResultsAndArgumentsPassUnchanged) {
    clock.times->assign({1, 2, 3, 4});
    printed([&] {
        std::string tag = "kept";
        ops.call<int(int, const std::string&)>("grab", cam, 5, tag);
        std::string& last = ops.call<std::string&()>("last", cam);
        EXPECT_EQ(&last, &cam.log.back());  // the very reference, not a copy
    });
    EXPECT_EQ(cam.log, std::vector<std::string>{"kept"});
}

TEST_F(ProfilerTest, AThrowingCallPrintsNothingAndRethrows) {
    // One reading only, for the start: a call that throws must not ask the clock for an end time.
    clock.times->assign({1.0});
    std::string out = printed([&] {
        try {
            ops.call<void()>("_fail", cam);
            ADD_FAILURE() << "no exception";
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "stream lost");
        }
    });
    EXPECT_EQ(out, "");
    // The start recorded for the call has to be dropped on the throwing path as well.
    EXPECT_EQ(profiler.in_progress(), 0u);
}

TEST_F(ProfilerTest, ApplyingTwiceNestsTheLines) {
    // Both profilers draw from the one queue, so the readings interleave in call order.
    Profiler outer(clock.fn());
    outer(ops);
    // outer start, inner start, inner end, outer end
    clock.times->assign({10.0, 10.25, 10.75, 12.0});
    std::string out = printed([&] { ops.call<int()>("ping", cam); });
    // The inner wrapper finishes first and prints 10.75 - 10.25 = 0.5; the outer one then prints
    // 12.0 - 10.0 = 2.0.
    EXPECT_EQ(out, line("7", "Camera.ping", "0.5") + line("7", "Camera.ping", "2.0"));
}

TEST(ProfilerTiming, ElapsedIsRoundedWallClockDifference) {
    struct Row {
        double start, end;
        const char* elapsed;
    };
    // In the fourth row the readings become 100.0 and 100.035, which gives 0.035; subtracting
    // first would give 0.0342 and print "0.034".
    const Row rows[] = {
        {100.0, 101.5, "1.5"},
        {100.0, 102.0, "2.0"},
        {1700000000.123, 1700000000.157, "0.034"},  // rounded again after the subtraction
        {100.0004, 100.0346, "0.035"},              // each reading to the millisecond first
        {100.0, 99.5, "-0.5"},                      // the wall clock was set back
        {5.0, 5.0, "0.0"},
    };
    for (const Row& row : rows) {
        ScriptedWallClock clock;
        clock.times->assign({row.start, row.end});
        Profiler profiler(clock.fn());
        // Wraps a single function without a table; the class and member names are whatever text is
        // passed here.
        auto timed = profiler.callback_decorator("Camera", "grab", &Camera::grab);
        Camera cam;
        ::testing::internal::CaptureStdout();
        timed(cam, 1, "x");
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), line("7", "Camera.grab", row.elapsed)) << row.start;
    }
}

struct Anonymous {
    int work(int n) { return n + 1; }
};
struct NamedByText {
    std::string cls_id = "cam-1";
};
struct NamedByRecord {
    Record cls_id = "5";
};
struct NamedByFloat {
    double cls_id = 7.0;
};
struct NotYetNamed {
    std::optional<int> cls_id;
};
// Here cls_id is a method, and its exception must lead to a UUID instead of reaching the caller.
struct NameThrows {
    std::string cls_id() const { throw LookupError("no camera"); }
};

TEST(ProfilerIds, CallIdentifierForms) {
    // Version 4 form: the third group starts with 4 and the fourth with 8, 9, a or b.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    // Runs an empty operation on obj and cuts the id out of the printed line, up to the first
    // closing bracket. The clock is constant because the elapsed time does not matter here.
    auto id_of = [](auto obj) {
        Profiler profiler([] { return 0.0; });
        auto timed = profiler.callback_decorator("C", "m", [](auto&) {});
        ::testing::internal::CaptureStdout();
        timed(obj);
        std::string out = ::testing::internal::GetCapturedStdout();
        std::smatch m;
        EXPECT_TRUE(std::regex_search(out, m, std::regex(R"(\[id: ([^\]]*)\])"))) << out;
        return m[1].str();
    };
    EXPECT_EQ(id_of(NamedByText{}), "cam-1");
    EXPECT_EQ(id_of(NamedByRecord{}), "5");
    EXPECT_EQ(id_of(NamedByFloat{}), "7.0");
    EXPECT_EQ(id_of(NotYetNamed{3}), "3");
    EXPECT_TRUE(std::regex_match(id_of(NotYetNamed{}), uuid));
    EXPECT_TRUE(std::regex_match(id_of(NameThrows{}), uuid));
    const std::string a = id_of(Anonymous{}), b = id_of(Anonymous{});
    EXPECT_TRUE(std::regex_match(a, uuid)) << a;
    EXPECT_NE(a, b);  // one UUID per call
}

TEST(ProfilerScope, GuardTimesABlock) {
    ScriptedWallClock clock;
    // The first block takes 1.0 and 1.25 and prints 0.25. The second takes 2.0 as its start, then
    // throws, so it needs no end reading and prints nothing.
    clock.times->assign({1.0, 1.25, 2.0});
    Profiler profiler(clock.fn());
    Camera cam;
    ::testing::internal::CaptureStdout();
    {
        auto timed = profiler.scope(cam, "Detector", "__process_frame");
    }
    EXPECT_THROW(
        {
            auto timed = profiler.scope(&cam, "Detector", "__process_frame");
            throw ValueError("bad frame");
        },
        ValueError);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), line("7", "Detector.__process_frame", "0.25"));
    EXPECT_EQ(profiler.in_progress(), 0u);
}

TEST(ProfilerConcurrency, OverlappingCallsEachGetTheirLine) {
    Profiler profiler;
    auto timed = profiler.callback_decorator("Camera", "ping", &Base::ping);
    constexpr int THREADS = 8, CALLS = 200;
    ::testing::internal::CaptureStdout();
    {
        // jthread joins when destroyed, so closing this block waits for all calls before the
        // captured output is read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([&] {
                Camera cam;  // every object has the same cls_id, so only the random number differs
                for (int i = 0; i < CALLS; ++i) timed(cam);
            });
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    // 8 threads with 200 calls each must give 1600 line ends; a start overwritten by another
    // thread's call could lose one.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), THREADS * CALLS);
    EXPECT_EQ(profiler.in_progress(), 0u);
}

}  // namespace
}  // namespace tavik
