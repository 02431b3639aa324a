/*
 * Keeps numbered request records in a vector guarded by one mutex and answers filtered queries
 * over them. add() appends and wakes waiters; wait() sleeps on the condition variable until enough
 * records pass the filter, then calls list_locked(), which needs the mutex already held. reset()
 * and stop() change the shared state under the same mutex and notify as well, so a sleeping wait()
 * looks again.
 */
#include "tools/testbackend/recorder.hpp"

namespace tavik::testbackend {

bool RequestFilter::matches(const Json& r) const {
    if (r.value("seq", std::int64_t{0}) <= since) return false;
    if (!route.empty() && r.value("route", std::string()) != route) return false;
    if (!method.empty() && r.value("method", std::string()) != method) return false;
    // Searching backwards from position 0 can match only at the start: "/cameras" accepts
    // "/cameras/7" but not "/v1/cameras".
    if (!path.empty() && r.value("target", std::string()).rfind(path, 0) != 0) return false;
    return true;
}

std::int64_t Recorder::add(Json record) {
    const auto now = std::chrono::system_clock::now();
    std::int64_t seq = 0;
    {
        std::lock_guard lock(mu_);
        seq = next_seq_++;
        Json stamped = Json::object();
        stamped["seq"] = seq;
        stamped["time_ms"] =
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
        for (auto& [key, value] : record.items()) stamped[key] = std::move(value);
        records_.push_back(std::move(stamped));
    }
    changed_.notify_all();
    return seq;
}

Json Recorder::list_locked(const RequestFilter& filter) const {
    Json out = Json::array();
    for (const auto& r : records_)
        if (filter.matches(r)) out.push_back(r);
    return out;
}

Json Recorder::list(const RequestFilter& filter) const {
    std::lock_guard lock(mu_);
    return list_locked(filter);
}

Json Recorder::wait(const RequestFilter& filter, std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // Fixed once, so wake-ups for records that do not match never extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Counts matches as records arrive and copies them once at the end: copying the whole
    // list at every arrival would hold the lock for longer and longer, slowing every request.
    std::size_t scanned = 0, matched = 0;
    auto scan = [&] {
        if (scanned > records_.size()) scanned = matched = 0;  // reset meanwhile
        for (; scanned < records_.size(); ++scanned) matched += filter.matches(records_[scanned]) ? 1 : 0;
    };
    scan();
    while (matched < count && !stopping_) {
        const bool timed_out = changed_.wait_until(lock, deadline) == std::cv_status::timeout;
        // Scans before testing the timeout, so a record that came in just at the deadline still
        // counts.
        scan();
        if (timed_out) break;
    }
    return list_locked(filter);
}

void Recorder::reset() {
    {
        std::lock_guard lock(mu_);
        records_.clear();
        next_seq_ = 1;
    }
    changed_.notify_all();
}

void Recorder::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    changed_.notify_all();
}

}  // namespace tavik::testbackend
