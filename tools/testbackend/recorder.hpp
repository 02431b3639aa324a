#pragma once
// The ordered record of every request the backend received (control calls excepted), with a
// wait that returns as soon as enough matching requests have arrived, so tests never sleep.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tools/testbackend/json.hpp"

namespace tavik::testbackend {

struct RequestFilter {
    std::string route;   // route name, e.g. "POST /event-logs"; empty: any
    std::string path;    // prefix of the raw target; empty: any
    std::string method;  // empty: any
    std::int64_t since = 0;  // only records with a larger seq

    bool matches(const Json& record) const;
};

class Recorder {
public:
    // Stores `record` with the next seq (1, 2, ... since the last reset) and the arrival time;
    // returns the seq.
    std::int64_t add(Json record);
    Json list(const RequestFilter& filter) const;
    // Blocks until `count` records match or `timeout` passes (or stop()); returns the
    // matching records either way, so the caller sees how many came.
    Json wait(const RequestFilter& filter, std::size_t count, std::chrono::milliseconds timeout);
    void reset();
    // Wakes every waiter for shut-down.
    void stop();

private:
    Json list_locked(const RequestFilter& filter) const;

    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::vector<Json> records_;
    std::int64_t next_seq_ = 1;
    bool stopping_ = false;
};

}  // namespace tavik::testbackend
