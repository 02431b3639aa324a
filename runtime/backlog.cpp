/*
 * Hands encoded tasks to the IPC queue and holds back what it refuses as full, so a producer does
 * not wait for room. send() tries the queue directly only while nothing is held; after a refusal
 * it appends to a TaskBacklog, which run() empties on its own thread, so later tasks cannot
 * overtake earlier ones. One mutex guards the backlog, the message in flight and the flags, while
 * each DropNotice has its own. Callers that want held tasks delivered must call flush() before
 * destruction, which discards them.
 */
#include "runtime/backlog.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/guarded.hpp"
#include "common/settings.hpp"
#include "runtime/childproc.hpp"

namespace tavik {
namespace {

using console::Colour;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kDefaultBudgetMb = 256;
// How long the sending thread waits for room before it tries again anyway (a refusal for
// too many descriptors in flight is not announced by the socket).
constexpr auto kRetry = std::chrono::milliseconds(50);

std::size_t index_of(TaskPriority p) { return static_cast<std::size_t>(p); }

}  // namespace

std::uint64_t task_queue_budget() {
    std::int64_t mb = kDefaultBudgetMb;
    try {
        mb = Settings::integer("TASK_QUEUE_BUDGET_MB", kDefaultBudgetMb);
    } catch (const ConfigError& e) {
        console::print(Colour::Yellow, fmt::format("[!] {}; using {} MB", e.what(), kDefaultBudgetMb));
    }
    // Zero or a negative setting becomes 1 MB, so the budget is at least 1048576 bytes.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(mb, 1)) * 1024 * 1024;
}

std::string over_budget_line(std::uint64_t budget_mb, std::size_t dropped, std::size_t total) {
    return fmt::format("[!] Task queue over its {} MB budget: dropped {} queued upload(s), {} in all", budget_mb,
                       dropped, total);
}

// ---- DropNotice ----

DropNotice::DropNotice(Text text, std::chrono::milliseconds interval) : text_(std::move(text)), interval_(interval) {}

void DropNotice::add(std::size_t n) {
    if (n == 0) return;
    {
        std::lock_guard lock(mutex_);
        pending_ += n;
        total_ += n;
    }
    // report() locks mutex_ itself and the mutex is not recursive, so the block above has to end
    // first.
    report();
}

void DropNotice::report(bool now) {
    std::string line;
    {
        std::lock_guard lock(mutex_);
        if (pending_ == 0) return;
        const auto t = Clock::now();
        // With a 5 s interval, 3 drops at 0 s print at once because last_ is empty. 4 more at 2 s
        // stay pending, and 2 more at 6 s print 6 dropped and 9 in all.
        if (!now && last_ && t - *last_ < interval_) return;
        last_ = t;
        line = text_(pending_, total_);
        pending_ = 0;
    }
    console::print(Colour::Yellow, line);
}

bool DropNotice::pending() const {
    std::lock_guard lock(mutex_);
    return pending_ > 0;
}

// ---- TaskBacklog ----

TaskBacklog::TaskBacklog(std::uint64_t budget_bytes, std::size_t max_tasks)
    : budget_(budget_bytes), max_tasks_(std::max<std::size_t>(max_tasks, 1)) {}

// The budget counts only blob_bytes, not the length of the message, while the task limit counts
// every entry.
TaskBacklog::Dropped TaskBacklog::push(std::string message, TaskPriority priority, std::size_t blob_bytes) {
    queues_[index_of(priority)].push_back({std::move(message), blob_bytes, next_seq_++});
    held_ += blob_bytes;
    Dropped dropped;
    dropped.over_budget = drop_over_budget(queues_, held_, budget_);
    // Only the task just added can take the count over its limit.
    if (size() > max_tasks_) {
        // Starts from the case where only HIGH tasks are held: the back of that queue is then the
        // task just pushed. With a limit of 3 and LOW a, HIGH b, HIGH c held, pushing HIGH d drops
        // a; were a HIGH too, d itself would go.
        std::deque<Entry>* victim = &queues_[index_of(TaskPriority::HIGH)];
        bool newest = true;
        for (auto p : {TaskPriority::LOW, TaskPriority::MEDIUM}) {
            if (!queues_[index_of(p)].empty()) {
                victim = &queues_[index_of(p)];
                newest = false;
                break;
            }
        }
        auto& entry = newest ? victim->back() : victim->front();
        held_ -= entry.bytes;
        if (newest) victim->pop_back();
        else victim->pop_front();
        ++dropped.over_count;
    }
    return dropped;
}

std::optional<std::string> TaskBacklog::take_oldest() {
    std::deque<Entry>* oldest = nullptr;
    for (auto& q : queues_) {
        // push() appends with a rising seq, so each front is the oldest of its queue and comparing
        // fronts is enough. Fronts 7, 4 and 9 give 4, whatever its priority: priority decides what
        // is dropped, not what is sent first.
        if (!q.empty() && (!oldest || q.front().seq < oldest->front().seq)) oldest = &q;
    }
    if (!oldest) return std::nullopt;
    std::string message = std::move(oldest->front().message);
    held_ -= oldest->front().bytes;
    oldest->pop_front();
    return message;
}

std::size_t TaskBacklog::size() const {
    std::size_t n = 0;
    for (const auto& q : queues_) n += q.size();
    return n;
}

void TaskBacklog::clear() {
    for (auto& q : queues_) q.clear();
    held_ = 0;
}

// ---- TaskSender ----

TaskSender::TaskSender(const IpcQueue& queue, const SharedFlag& stop)
    : queue_(queue),
      stop_(stop),
      budget_notice_([this](std::size_t n, std::size_t total) { return over_budget_line(budget_mb_, n, total); }),
      count_notice_([](std::size_t n, std::size_t total) {
          return fmt::format("[!] Task queue is not keeping up: {} tasks held back; dropped {} task(s), {} in all",
                             kMaxHeldTasks, n, total);
      }) {}

TaskSender::~TaskSender() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that run() cannot miss it between testing its wait condition and
        // going to sleep. The lock is released before the join because run() needs it to finish.
        quit_ = true;
    }
    work_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// Called with mutex_ held. The flag is never cleared, so from then on send() stops adding to the
// backlog.
void TaskSender::note_gone() {
    if (gone_noticed_) return;
    gone_noticed_ = true;
    console::print(Colour::Red, "[X] Task queue worker is gone; dropping tasks");
}

void TaskSender::send(const Task& task) {
    if (stop_.is_set()) return;
    const TaskWire wire = encode_task(task);
    TaskBacklog::Dropped dropped;
    {
        std::lock_guard lock(mutex_);
        // The test and the put share one lock, so no other thread can queue a task in between and
        // lose its place.
        if (idle()) {
            switch (queue_.put(wire.parts())) {
                case IpcQueue::PutResult::Sent:
                    report_progress();
                    return;
                case IpcQueue::PutResult::Gone:
                    note_gone();
                    return;
                case IpcQueue::PutResult::Full:
                    break;
            }
        }
        if (gone_noticed_) return;
        if (!backlog_) {
            const auto budget = task_queue_budget();
            budget_mb_ = budget / (1024 * 1024);
            backlog_.emplace(budget, kMaxHeldTasks);
        }
        std::string message;
        for (auto part : wire.parts()) message.append(part);
        dropped = backlog_->push(std::move(message), task.priority, blob_bytes(task));
        if (!thread_.joinable()) {
            // Ended by an error (its line said so), the sender holds nothing more: tasks go
            // straight to the queue while it takes them and are dropped when it is full.
            thread_ = guarded_thread("Task sender", [this] { run(); }, [this] {
                std::lock_guard lock(mutex_);
                gone_noticed_ = true;
                drop_held();
            });
        }
    }
    work_.notify_one();
    budget_notice_.add(dropped.over_budget.tasks);
    count_notice_.add(dropped.over_count);
}

void TaskSender::drop_held() {
    if (backlog_) backlog_->clear();
    in_flight_.reset();
    progress_.notify_all();
}

void TaskSender::run() {
    std::unique_lock lock(mutex_);
    while (!quit_) {
        // A message the queue refused is still in in_flight_ and is tried again before anything
        // newer is taken.
        if (!in_flight_) {
            if (backlog_) in_flight_ = backlog_->take_oldest();
            if (!in_flight_) {
                // Idle: report the drops of the last burst once their interval allows.
                lock.unlock();
                budget_notice_.report();
                count_notice_.report();
                const bool pending = budget_notice_.pending() || count_notice_.pending();
                lock.lock();
                if (pending) {
                    work_.wait_for(lock, std::chrono::seconds(1));
                } else {
                    work_.wait(lock, [&] { return quit_ || !idle(); });
                }
                continue;
            }
        }
        if (stop_.is_set()) {
            drop_held();  // as put does once the task queue has stopped: silently
            continue;
        }
        // Sent without the lock: meanwhile new tasks join the backlog behind this one.
        const std::string& message = *in_flight_;
        lock.unlock();
        const auto result = queue_.put(message);
        lock.lock();
        if (result == IpcQueue::PutResult::Sent) {
            in_flight_.reset();
            // flush() compares this count, so it sees movement even while new tasks keep the
            // backlog the same size.
            ++sent_;
            report_progress();
            progress_.notify_all();
        } else if (result == IpcQueue::PutResult::Gone) {
            note_gone();
            drop_held();
        } else {
            lock.unlock();
            queue_.wait_writable(kRetry);
            lock.lock();
        }
    }
}

bool TaskSender::flush(std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    while (!idle()) {
        const std::uint64_t before = sent_;
        // The patience starts anew with each task that goes out: with 2 s and ten tasks leaving
        // 1.5 s apart, this waits about 15 s and drops nothing.
        if (!progress_.wait_for(lock, patience, [&] { return idle() || sent_ != before; })) break;
    }
    const std::size_t left = held_locked();
    if (left > 0) {
        drop_held();
        lock.unlock();
        console::print(Colour::Yellow, fmt::format("[!] Task queue is not taking tasks: dropped {} held task(s)", left));
        lock.lock();
    }
    lock.unlock();
    // Forced past the interval, since no later call may come to print these counts.
    budget_notice_.report(true);
    count_notice_.report(true);
    return left == 0;
}

std::size_t TaskSender::held() const {
    std::lock_guard lock(mutex_);
    return held_locked();
}

}  // namespace tavik
