#pragma once
// How many OpenCV threads a camera's inference uses when the operator has not set
// OPENCV_THREADS. One thread is the cheapest per frame (every further thread adds some CPU of
// its own), but on a slow machine one thread cannot hold the camera's rate while other cores
// stay idle. So each detection process starts on one thread and adds threads while its frames
// take most of their interval, takes them away again while they take little, and never uses
// more than its share of the cores: the cores divided by the cameras running, rounded up.
// Cameras past what the machine can carry thus all run at their share and split it fairly.
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "common/text.hpp"

namespace tavik {

class Handoff;
class SharedRegion;

// The running cameras of one agent, counted across their detection processes: each holds a
// seat while it runs. A seat is a lock in shared memory held by the thread that took it, so a
// process gives its seat back however it ends, a kill included.
class CameraSeats {
public:
    static constexpr std::size_t kSeats = 256;

    // New, with every seat free, in shared memory that children can be handed.
    static CameraSeats create();
    static CameraSeats adopt(const Record& rec);
    Record handoff(Handoff& h) const;

    class Seat {
    public:
        Seat() = default;
        Seat(Seat&& other) noexcept;
        Seat& operator=(Seat&& other) noexcept;
        Seat(const Seat&) = delete;
        Seat& operator=(const Seat&) = delete;
        // Gives the seat back; on the thread that took it.
        ~Seat();
        explicit operator bool() const { return region_ != nullptr; }

    private:
        friend class CameraSeats;
        Seat(std::shared_ptr<SharedRegion> region, std::size_t index) : region_(std::move(region)), index_(index) {}
        void release() noexcept;
        std::shared_ptr<SharedRegion> region_;
        std::size_t index_ = 0;
    };

    // A free seat, held by the calling thread; an empty seat when every seat is taken.
    Seat take();
    // Seats held now.
    std::size_t taken() const;

private:
    explicit CameraSeats(std::shared_ptr<SharedRegion> region) : region_(std::move(region)) {}
    std::shared_ptr<SharedRegion> region_;
};

// The thread count of one camera's inference, from the time its frames take.
class InferenceThreads {
public:
    using Cameras = std::function<std::size_t()>;  // cameras running now, this one included
    using Apply = std::function<void(int threads)>;

    // Frames measured before each decision.
    static constexpr std::size_t kWindow = 10;
    // Busy shares of the frame interval (median of a window): above kRaise threads are added,
    // aiming at kAim; they are taken away while the frames would still stay under kLower with
    // fewer (counting them as slower in proportion, which they are at most).
    static constexpr double kRaise = 0.9;
    static constexpr double kAim = 0.8;
    static constexpr double kLower = 0.7;

    // Applies one thread at once.
    InferenceThreads(int cores, Cameras cameras, Apply apply);

    // After each processed frame: how long it took before its pacing sleep, and the target
    // rate it was paced to.
    void frame_done(double busy_seconds, double target_fps);

    int threads() const { return threads_; }
    // The most threads this camera may use with `cameras` running.
    int share(std::size_t cameras) const;

private:
    void set(int threads);

    int cores_;
    Cameras cameras_;
    Apply apply_;
    int threads_ = 1;
    std::vector<double> busy_;  // shares of the interval, this window
    bool settling_ = false;     // the first frame after a change is not measured
};

// The frame-time hook (DetectorOptions::frame_time) of a camera's detector. With OPENCV_THREADS
// set, that many threads are applied here and nothing adapts (the hook is empty); otherwise
// the process's threads follow an InferenceThreads over the cores this process may use, shared
// among `cameras`.
std::function<void(double busy_seconds, double target_fps)> inference_threads_hook(InferenceThreads::Cameras cameras);

}  // namespace tavik
