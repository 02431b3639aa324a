#pragma once
// A fixed pool of threads whose finished jobs are collected in the order they finish.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace tavik {

class ThreadPool {
public:
    explicit ThreadPool(std::size_t threads);
    ~ThreadPool();  // shutdown()
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues `job` under `tag`; it starts on the first free thread.
    void submit(std::size_t tag, std::function<void()> job);

    struct Finished {
        std::size_t tag;
        std::exception_ptr error;  // null when the job returned
    };
    // The next finished job (in finishing order, not submission order), waiting at most
    // `timeout` for one; nullopt when none finished by then or wake() was called meanwhile.
    std::optional<Finished> next_finished(std::chrono::milliseconds timeout);
    // Ends a wait of next_finished() at once (something else needs the collector's attention).
    void wake();

    // Waits for every queued and running job, then ends the threads. Idempotent.
    void shutdown();

private:
    void work();

    std::mutex mutex_;
    std::condition_variable jobs_cv_;
    std::condition_variable done_cv_;
    std::deque<std::pair<std::size_t, std::function<void()>>> jobs_;
    std::deque<Finished> done_;
    bool closing_ = false;
    bool woken_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace tavik
