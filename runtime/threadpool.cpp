/*
 * Runs jobs on a fixed set of threads and hands their outcomes back through a second queue.
 * submit() fills jobs_, each thread in work() runs one job at a time and leaves its tag and any
 * exception in done_, and next_finished() drains that. One mutex guards both queues and both
 * flags.
 */
#include "runtime/threadpool.hpp"

#include "common/guarded.hpp"

namespace tavik {

ThreadPool::ThreadPool(std::size_t threads) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.push_back(guarded_thread("Task queue worker thread", [this] { work(); }));
}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::submit(std::size_t tag, std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.emplace_back(tag, std::move(job));
    }
    jobs_cv_.notify_one();
}

std::optional<ThreadPool::Finished> ThreadPool::next_finished(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // woken_ outlasts the notify, so a wake() that comes before this wait still ends it; the call
    // clears the flag even when it returns a job.
    done_cv_.wait_for(lock, timeout, [this] { return !done_.empty() || woken_; });
    woken_ = false;
    if (done_.empty()) return std::nullopt;
    Finished f = std::move(done_.front());
    done_.pop_front();
    return f;
}

void ThreadPool::wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    done_cv_.notify_one();
}

void ThreadPool::shutdown() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    jobs_cv_.notify_all();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    // Emptied so that the destructor finds nothing to join after an explicit shutdown().
    threads_.clear();
}

void ThreadPool::work() {
    for (;;) {
        std::pair<std::size_t, std::function<void()>> job;
        {
            std::unique_lock lock(mutex_);
            jobs_cv_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // closing, and nothing left to run
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        std::exception_ptr error;
        try {
            // Runs without the lock, so other threads can submit, take and finish jobs meanwhile.
            job.second();
        } catch (...) {
            error = std::current_exception();  // handed to the collector, who decides
        }
        {
            std::lock_guard lock(mutex_);
            done_.push_back({job.first, error});
        }
        done_cv_.notify_one();
    }
}

}  // namespace tavik
