#include "detector/heartbeat.hpp"

#include <exception>

#include "common/errors.hpp"
#include "common/guarded.hpp"

namespace tavik {

Heartbeat::Heartbeat(Send send, Failed failed, const Clock& clock)
    : send_(std::move(send)), failed_(std::move(failed)), clock_(clock) {}

Heartbeat::~Heartbeat() { stop(); }

void Heartbeat::beat(TimePoint now) {
    std::lock_guard lock(mutex_);
    if (stopping_ || in_flight_) return;
    if (last_sent_ && now - *last_sent_ < kInterval) return;
    if (retry_at_ && now < *retry_at_) return;
    pending_ = true;
    in_flight_ = true;
    asked_at_ = now;
    if (ended_) {
        thread_.join();  // it only returns once ended_ is set
        ended_ = false;
    }
    if (!thread_.joinable()) {
        // Whatever ends it unexpectedly, the beats go on: a later beat starts it again.
        thread_ = guarded_thread("Camera heartbeat", [this] { run(); }, [this] {
            std::lock_guard lock(mutex_);
            in_flight_ = false;
            ended_ = true;
        });
    }
    wake_.notify_one();
}

void Heartbeat::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The call in flight gives up at once (its abandon answers true), so this never waits for
    // the backend.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    std::lock_guard lock(mutex_);
    pending_ = false;  // one asked for but not yet begun is dropped
    in_flight_ = false;
}

bool Heartbeat::in_flight() const {
    std::lock_guard lock(mutex_);
    return in_flight_;
}

void Heartbeat::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return stopping_ || pending_; });
        if (stopping_) return;
        pending_ = false;
        const TimePoint asked = asked_at_;
        lock.unlock();
        std::optional<std::string> error;
        try {
            send_([this] { return stopping_.load(); });
        } catch (const Interrupted&) {
            // The camera is stopping and its wait for the backend ended: nothing to tell.
            lock.lock();
            in_flight_ = false;
            return;
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "unknown error";
        }
        const TimePoint ended = clock_.steady();
        lock.lock();
        in_flight_ = false;
        if (stopping_) return;  // given up: nothing to tell
        if (!error) {
            last_sent_ = asked;
            retry_at_.reset();
            continue;
        }
        // The pause runs from the end of the failed call, however long it took.
        retry_at_ = ended + kRetry;
        lock.unlock();
        failed_(*error);
        lock.lock();
    }
}

}  // namespace tavik
