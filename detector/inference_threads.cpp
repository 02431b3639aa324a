/*
 * Running cameras are counted by probing locks in shared memory, and a process's inference threads
 * are set from its own frame times. The two meet in the cameras callback: its count is read when a
 * window of frames is full and caps the new thread number. The hook at the end builds this
 * controller unless a fixed setting replaces it.
 */
#include "detector/inference_threads.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <utility>

#include "common/errors.hpp"
#include "runtime/shm.hpp"
#include "sources/model.hpp"

namespace tavik {

namespace {

struct SeatsLayout {
    SharedMutex seats[CameraSeats::kSeats];
};

SeatsLayout& layout_of(SharedRegion& region) { return *static_cast<SeatsLayout*>(region.data()); }

// Tries a seat's lock: true when it was free (it is then held by the caller). A seat whose holder
// died is free.
bool try_seat(pthread_mutex_t& m) {
    const int rc = ::pthread_mutex_trylock(&m);
    if (rc == 0) return true;
    // The lock is ours, but the mutex must be marked consistent before it is unlocked; otherwise
    // it becomes unrecoverable and the seat is lost for good.
    if (rc == EOWNERDEAD) {
        ::pthread_mutex_consistent(&m);
        return true;
    }
    return false;  // EBUSY: held; ENOTRECOVERABLE: never usable again
}

}  // namespace

CameraSeats CameraSeats::create() {
    auto region = std::make_shared<SharedRegion>(SharedRegion::create(sizeof(SeatsLayout)));
    for (auto& seat : layout_of(*region).seats) seat.init();
    return CameraSeats(std::move(region));
}

CameraSeats CameraSeats::adopt(const Record& rec) {
    auto region = std::make_shared<SharedRegion>(SharedRegion::adopt(rec));
    // Checked before layout_of casts the memory to the layout. The seats are not initialised here,
    // since other processes may already hold some.
    if (region->size() < sizeof(SeatsLayout)) throw Error("camera seats: the shared region is too small");
    return CameraSeats(std::move(region));
}

Record CameraSeats::handoff(Handoff& h) const { return region_->handoff(h); }

// Takes the first free seat from index 0 up. The Seat shares ownership of the region, so the
// lock's memory stays mapped even if this object goes first.
CameraSeats::Seat CameraSeats::take() {
    auto& seats = layout_of(*region_).seats;
    for (std::size_t i = 0; i < kSeats; ++i)
        if (try_seat(seats[i].native)) return Seat(region_, i);
    return Seat();
}

// Seats that can be locked are unlocked at once and the rest are counted. No total is stored, so a
// killed process cannot leave a wrong one behind.
std::size_t CameraSeats::taken() const {
    std::size_t n = 0;
    for (auto& seat : layout_of(*region_).seats) {
        if (try_seat(seat.native))
            ::pthread_mutex_unlock(&seat.native);
        else
            ++n;
    }
    return n;
}

// The source is left without a region, so its destructor does not unlock the seat a second time.
CameraSeats::Seat::Seat(Seat&& other) noexcept
    : region_(std::exchange(other.region_, nullptr)), index_(other.index_) {}

CameraSeats::Seat& CameraSeats::Seat::operator=(Seat&& other) noexcept {
    if (this != &other) {
        release();
        region_ = std::exchange(other.region_, nullptr);
        index_ = other.index_;
    }
    return *this;
}

CameraSeats::Seat::~Seat() { release(); }

void CameraSeats::Seat::release() noexcept {
    if (!region_) return;
    ::pthread_mutex_unlock(&layout_of(*region_).seats[index_].native);
    region_.reset();
}

InferenceThreads::InferenceThreads(int cores, Cameras cameras, Apply apply)
    : cores_(std::max(1, cores)), cameras_(std::move(cameras)), apply_(std::move(apply)) {
    busy_.reserve(kWindow);
    apply_(threads_);
}

// The camera count is held between 1 and the cores, so the share is at least 1. With 8 cores, 3
// cameras get (8 + 2) / 3 = 3 threads each, and 20 cameras get 1.
int InferenceThreads::share(std::size_t cameras) const {
    const auto n = static_cast<int>(std::max<std::size_t>(1, std::min<std::size_t>(cameras, cores_)));
    return (cores_ + n - 1) / n;
}

void InferenceThreads::frame_done(double busy_seconds, double target_fps) {
    if (settling_) {
        settling_ = false;
        return;
    }
    // Written as a negation so that a NaN rate is refused as well.
    if (!(target_fps > 0) || !std::isfinite(busy_seconds)) return;
    // The share of the interval spent working: 0.05 s at 10 frames per second is 0.5.
    busy_.push_back(std::max(0.0, busy_seconds) * target_fps);
    if (busy_.size() < kWindow) return;
    const auto mid = busy_.begin() + static_cast<std::ptrdiff_t>(busy_.size() / 2);
    // The median keeps a single slow frame from changing the threads.
    std::nth_element(busy_.begin(), mid, busy_.end());
    const double busy = *mid;
    busy_.clear();

    const int now = threads_;
    int next = now;
    // Two threads at 1.0 busy give ceil(2 / 0.8) = 3. Four at 0.4 would be at 0.53 with three,
    // below 0.7, so they drop to ceil(1.6 / 0.7) = 3. The clamp below applies even when neither
    // branch does, so threads are given up when more cameras start.
    if (busy > kRaise)
        next = std::max(now + 1, static_cast<int>(std::ceil(now * busy / kAim)));
    else if (now > 1 && busy * now / (now - 1) < kLower)
        next = std::max(1, static_cast<int>(std::ceil(now * busy / kLower)));
    set(std::clamp(next, 1, share(cameras_ ? cameras_() : 1)));
}

void InferenceThreads::set(int threads) {
    if (threads == threads_) return;
    threads_ = threads;
    apply_(threads_);
    settling_ = true;
}

std::function<void(double, double)> inference_threads_hook(InferenceThreads::Cameras cameras) {
    if (const auto fixed = inference_threads_setting()) {
        set_inference_threads(*fixed);
        return {};
    }
    // Shared, because copies of the returned function must all feed the same window.
    auto threads = std::make_shared<InferenceThreads>(usable_cores(), std::move(cameras), &set_inference_threads);
    return [threads](double busy_seconds, double target_fps) { threads->frame_done(busy_seconds, target_fps); };
}

}  // namespace tavik
