#pragma once
// Runs a call that must not wait on a FIFO: on a thread of its own, given a generous time. A
// call still waiting then is set free by a writer opening the FIFO (its reader sees the end),
// so a test of a blocking fault fails instead of hanging.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace tavik::testing {

// True when `call` returned within `limit` without help.
inline bool returns_without_waiting(const std::filesystem::path& fifo, const std::function<void()>& call,
                                    std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::atomic<bool> done{false};
    std::thread runner([&] {
        call();
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool in_time = done;
    while (!done) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    runner.join();
    return in_time;
}

}  // namespace tavik::testing
