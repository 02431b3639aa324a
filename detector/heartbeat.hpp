#pragma once
// The camera heartbeat of a detection process, on a thread of its own so that a slow or hanging
// backend never holds the frame loop. The loop hands each processed frame's clock reading to
// beat(), which starts a heartbeat when one is due and none is in flight, and returns at once.
// A heartbeat is due at the first processed frame, then at the first one at least 60 s after
// the reading of the last heartbeat that went through; after a failure (reported to `failed`)
// it is due again 10 s after the failed call ended. stop() gives up a heartbeat in flight.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/clock.hpp"

namespace tavik {

class Heartbeat {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    // Sends one heartbeat (throwing when it fails); gives up once `abandon` answers true.
    using Send = std::function<void(const std::function<bool()>& abandon)>;
    // Told why a heartbeat failed, on the heartbeat's thread.
    using Failed = std::function<void(const std::string& error)>;

    static constexpr std::chrono::seconds kInterval{60};
    static constexpr std::chrono::seconds kRetry{10};

    // `clock` times the end of each call (the retry); it must outlive the heartbeat.
    Heartbeat(Send send, Failed failed, const Clock& clock);
    ~Heartbeat();
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;

    // A processed frame read the clock at `now`. Never waits for the backend.
    void beat(TimePoint now);
    // Gives up the heartbeat in flight and ends the thread, without waiting for the backend's
    // answer; no heartbeat starts afterwards.
    void stop();

    bool in_flight() const;

private:
    void run();

    Send send_;
    Failed failed_;
    const Clock& clock_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;  // started by the first heartbeat
    std::atomic<bool> stopping_{false};
    bool pending_ = false;    // asked for, not yet taken up by the thread
    bool in_flight_ = false;  // asked for or being sent
    bool ended_ = false;      // the thread ended by an error: joined and started again
    TimePoint asked_at_{};
    std::optional<TimePoint> last_sent_;  // the reading of the frame that asked for it
    std::optional<TimePoint> retry_at_;   // after a failure
};

}  // namespace tavik
