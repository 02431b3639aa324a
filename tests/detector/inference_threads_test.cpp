// The inference threads of a camera when the operator has not set them: the share of the cores,
// how the count follows the frames' times, and the seats that count the running cameras.
#include "detector/inference_threads.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "runtime/shm.hpp"

namespace tavik {
namespace {

TEST(InferenceThreads, ShareOfTheCores) {
    InferenceThreads t(8, nullptr, [](int) {});
    // The cores divided by the cameras running, rounded up; never below one.
    const std::vector<std::pair<std::size_t, int>> rows = {{0, 8}, {1, 8}, {2, 4}, {3, 3}, {4, 2},
                                                           {5, 2}, {7, 2}, {8, 1}, {12, 1}};
    for (const auto& [cameras, share] : rows) EXPECT_EQ(t.share(cameras), share) << cameras;
    EXPECT_EQ(InferenceThreads(1, nullptr, [](int) {}).share(3), 1);
}

// A camera on a machine where a frame needs `work` seconds of one core, spread perfectly over
// the threads: feeds `frames` frames paced to 10 per second.
struct Machine {
    int cores = 8;
    std::size_t cameras = 1;
    double work = 0.25;
    std::vector<int> applied;
    InferenceThreads threads{cores, [this] { return cameras; }, [this](int n) { applied.push_back(n); }};

    void run(std::size_t frames) {
        for (std::size_t i = 0; i < frames; ++i) threads.frame_done(work / threads.threads(), 10.0);
    }
    double busy_share() const { return work / threads.threads() * 10.0; }
};

TEST(InferenceThreads, ASlowForwardGetsTheThreadsThatHoldTheRate) {
    Machine m;  // 2.5 frame intervals of work on one thread
    EXPECT_EQ(m.applied, std::vector<int>{1});
    m.run(InferenceThreads::kWindow - 1);
    EXPECT_EQ(m.threads.threads(), 1);  // a window is measured first
    m.run(1);
    // Aimed at 0.8 of the interval: ceil(2.5 / 0.8) threads.
    EXPECT_EQ(m.threads.threads(), 4);
    m.run(20 * InferenceThreads::kWindow);
    EXPECT_EQ(m.applied, (std::vector<int>{1, 4}));
    EXPECT_LT(m.busy_share(), 1.0);
}

TEST(InferenceThreads, ThreadsAreAddedOnlyAboveNineTenthsOfTheInterval) {
    // Frames that take most of their interval but leave a tenth of it keep their threads; past
    // 0.9 threads are added until the frames would take 0.8 of it.
    struct Row {
        int threads;         // before the window
        double busy;         // share of the frame interval with those threads
        int threads_after;
    };
    const std::vector<Row> rows = {
        {1, 0.50, 1}, {1, 0.81, 1}, {1, 0.85, 1}, {1, 0.89, 1}, {1, 0.91, 2},
        {1, 0.95, 2}, {1, 1.70, 3}, {2, 0.83, 2}, {2, 0.88, 2}, {2, 0.92, 3},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.threads << " threads at " << r.busy);
        Machine m;
        if (r.threads == 2) {
            // 1.2 intervals of work on one thread: ceil(1.2 / 0.8) = 2 threads.
            m.work = 0.12;
            m.run(InferenceThreads::kWindow);
            ASSERT_EQ(m.threads.threads(), 2);
        }
        m.work = r.busy * 0.1 * r.threads;  // at 10 frames per second an interval is 0.1 s
        m.run(1);                           // the first frame after a change is not measured
        m.run(InferenceThreads::kWindow);
        EXPECT_EQ(m.threads.threads(), r.threads_after);
    }
}

TEST(InferenceThreads, AFastForwardStaysOnOneThread) {
    Machine m;
    m.work = 0.07;
    for (int w = 0; w < 20; ++w) {
        // A frame of each window waits two seconds (a heartbeat): the median passes it over.
        m.threads.frame_done(2.0, 10.0);
        m.run(InferenceThreads::kWindow - 1);
    }
    EXPECT_EQ(m.applied, std::vector<int>{1});
}

TEST(InferenceThreads, ThreadsGoWhenTheFramesNeedThemNoMore) {
    Machine m;
    m.work = 0.5;
    m.run(3 * InferenceThreads::kWindow);
    // ceil(5 / 0.8) = 7 threads, then 0.71 of the interval: held, and not lowered.
    EXPECT_EQ(m.threads.threads(), 7);
    m.work = 0.05;  // the scene got simple (or another model left)
    m.run(3 * InferenceThreads::kWindow);
    EXPECT_EQ(m.threads.threads(), 1);
    // In between, each lowering kept the frames under 0.7 of the interval.
    EXPECT_EQ(m.applied, (std::vector<int>{1, 7, 1}));
}

TEST(InferenceThreads, NeverBeyondTheShareAsCamerasComeAndGo) {
    Machine m;
    m.work = 1.0;  // more than the machine can carry
    m.run(4 * InferenceThreads::kWindow);
    EXPECT_EQ(m.threads.threads(), 8);
    m.cameras = 3;  // two more cameras start: ceil(8 / 3)
    m.run(InferenceThreads::kWindow + 1);
    EXPECT_EQ(m.threads.threads(), 3);
    m.cameras = 8;
    m.run(InferenceThreads::kWindow + 1);
    EXPECT_EQ(m.threads.threads(), 1);
    m.run(5 * InferenceThreads::kWindow);
    EXPECT_EQ(m.threads.threads(), 1);
    m.cameras = 2;  // they stopped again
    m.run(3 * InferenceThreads::kWindow);
    EXPECT_EQ(m.threads.threads(), 4);
}

// Takes a seat on a thread of its own and keeps it until let go.
class SeatHolder {
public:
    explicit SeatHolder(CameraSeats& seats)
        : thread_([this, &seats] {
              CameraSeats::Seat seat = seats.take();
              std::unique_lock lock(mutex_);
              held_ = static_cast<bool>(seat);
              taken_ = true;
              changed_.notify_all();
              changed_.wait(lock, [&] { return release_; });
          }) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return taken_; });
    }
    ~SeatHolder() {
        {
            std::lock_guard lock(mutex_);
            release_ = true;
            changed_.notify_all();
        }
        thread_.join();
    }
    bool held() const { return held_; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool taken_ = false;
    bool held_ = false;
    bool release_ = false;
    std::thread thread_;
};

TEST(CameraSeats, CountTheSeatsHeld) {
    CameraSeats seats = CameraSeats::create();
    EXPECT_EQ(seats.taken(), 0u);
    {
        SeatHolder a(seats), b(seats);
        EXPECT_TRUE(a.held());
        EXPECT_TRUE(b.held());
        EXPECT_EQ(seats.taken(), 2u);
        {
            CameraSeats::Seat mine = seats.take();
            EXPECT_TRUE(mine);
            EXPECT_EQ(seats.taken(), 3u);
            CameraSeats::Seat moved = std::move(mine);
            EXPECT_EQ(seats.taken(), 3u);
        }
        EXPECT_EQ(seats.taken(), 2u);
    }
    EXPECT_EQ(seats.taken(), 0u);

    // Every seat taken: the next camera gets none (and is not counted twice).
    std::vector<CameraSeats::Seat> all;
    for (std::size_t i = 0; i < CameraSeats::kSeats; ++i) all.push_back(seats.take());
    EXPECT_FALSE(seats.take());
    EXPECT_EQ(seats.taken(), CameraSeats::kSeats);
}

TEST(CameraSeats, AProcessKilledWithItsSeatGivesItBack) {
    CameraSeats seats = CameraSeats::create();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The memory is shared with the parent since the fork.
        CameraSeats::Seat seat = seats.take();
        const char c = seat ? '1' : '0';
        (void)!::write(ready[1], &c, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(c, '1');
    EXPECT_EQ(seats.taken(), 1u);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(seats.taken(), 0u);
    CameraSeats::Seat again = seats.take();
    EXPECT_TRUE(again);
    EXPECT_EQ(seats.taken(), 1u);
}

}  // namespace
}  // namespace tavik
