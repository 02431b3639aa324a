#pragma once
// The producer's side of the task queue. The queue's socket holds only a few dozen tasks; when
// the task-queue process falls behind for a moment, a producer keeps what the socket refuses
// in its own bounded backlog and a thread of its own sends it on, in the order it was put, as
// the socket takes messages again. Putting never waits for the consumer.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "runtime/ipcqueue.hpp"
#include "runtime/shm.hpp"
#include "runtime/task.hpp"

namespace tavik {

// TASK_QUEUE_BUDGET_MB in bytes (default 256 MB; a bad value is reported and the default used).
std::uint64_t task_queue_budget();

// The counted line of uploads dropped over the budget.
std::string over_budget_line(std::uint64_t budget_mb, std::size_t dropped, std::size_t total);

// A counted "[!]" line about dropped tasks: printed at once the first time, then at most once
// per interval with what was dropped since, so a long burst gives a few lines, not thousands.
class DropNotice {
public:
    // Makes the line from the drops not yet reported and the drops in all.
    using Text = std::function<std::string(std::size_t dropped, std::size_t total)>;
    explicit DropNotice(Text text, std::chrono::milliseconds interval = std::chrono::seconds(5));

    void add(std::size_t n);
    // Prints the drops not yet reported when the interval allows (`now`: whatever it says).
    void report(bool now = false);
    bool pending() const;

private:
    Text text_;
    std::chrono::milliseconds interval_;
    mutable std::mutex mutex_;
    std::size_t pending_ = 0;
    std::size_t total_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_;
};

// The held tasks of one producer, in wire form, sent on oldest first. Bounded twice:
// byte buffers beyond the budget are dropped as the task-queue process drops them (oldest
// LOW, then MEDIUM; HIGH never), and beyond `max_tasks` tasks the oldest LOW, then the oldest
// MEDIUM task goes; when only HIGH tasks are held, the newest is refused.
class TaskBacklog {
public:
    TaskBacklog(std::uint64_t budget_bytes, std::size_t max_tasks);

    struct Dropped {
        DroppedUploads over_budget;
        std::size_t over_count = 0;
    };
    Dropped push(std::string message, TaskPriority priority, std::size_t blob_bytes);
    // The task put first of those held, taken out; nullopt when none is held.
    std::optional<std::string> take_oldest();

    std::size_t size() const;
    std::size_t size(TaskPriority p) const { return queues_[static_cast<std::size_t>(p)].size(); }
    std::uint64_t held_bytes() const { return held_; }
    void clear();

private:
    struct Entry {
        std::string message;
        std::size_t bytes;
        std::uint64_t seq;
    };
    std::array<std::deque<Entry>, 3> queues_;
    std::uint64_t budget_;
    std::size_t max_tasks_;
    std::uint64_t held_ = 0;
    std::uint64_t next_seq_ = 0;
};

class TaskSender {
public:
    // At most this many tasks are held back per producer: with reports of a few KB each, tens
    // of MB, and many minutes of reports from a busy camera.
    static constexpr std::size_t kMaxHeldTasks = 10000;

    TaskSender(const IpcQueue& queue, const SharedFlag& stop);
    // Ends the sending thread; what is still held is dropped (see flush()).
    ~TaskSender();
    TaskSender(const TaskSender&) = delete;
    TaskSender& operator=(const TaskSender&) = delete;

    // Sends at once when nothing is held and the socket takes it, else holds it. Never waits
    // for the consumer. Dropped (with a one-time notice) once the consumer is gone, and silently
    // once the stop event is set.
    void send(const Task& task);

    // Waits while held tasks go out; gives up once `patience` passes without one going out,
    // dropping the rest with a counted line. True when nothing is held any more.
    bool flush(std::chrono::milliseconds patience);

    // Tasks held back now.
    std::size_t held() const;

private:
    void run();
    bool idle() const { return held_locked() == 0; }
    std::size_t held_locked() const { return (backlog_ ? backlog_->size() : 0) + (in_flight_ ? 1 : 0); }
    void drop_held();  // with mutex_ held
    void note_gone();

    const IpcQueue& queue_;
    const SharedFlag& stop_;
    mutable std::mutex mutex_;
    std::condition_variable work_;      // something to send, or the end
    std::condition_variable progress_;  // a held task went out, or all were dropped
    std::optional<TaskBacklog> backlog_;      // made at the first refusal
    std::optional<std::string> in_flight_;    // taken from the backlog, being sent
    std::uint64_t sent_ = 0;  // held tasks that went out
    bool quit_ = false;
    bool gone_noticed_ = false;
    std::thread thread_;
    DropNotice budget_notice_;
    DropNotice count_notice_;
    std::uint64_t budget_mb_ = 0;
};

}  // namespace tavik
