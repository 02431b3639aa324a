#include "runtime/worker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "backend/api.hpp"
#include "backend/http.hpp"
#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/guarded.hpp"
#include "runtime/process.hpp"
#include "runtime/processtree.hpp"
#include "runtime/threadpool.hpp"
#include "runtime/uibroker.hpp"

namespace tavik {
namespace {

using console::Colour;

std::unique_ptr<Worker> g_instance;
std::function<double()> g_uniform;

double uniform() {
    if (g_uniform) return g_uniform();
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

// The task-queue process's uploads as the parent reads them (a count and a size read apart may
// disagree by one upload: they only make a status line).
struct UploadGauge {
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::uint64_t> bytes{0};
};

UploadGauge& gauge_of(const SharedRegion& region) { return *static_cast<UploadGauge*>(region.data()); }

std::string megabytes(std::uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / (1024.0 * 1024.0)); }

std::size_t cpu_count() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

// Moves tasks from the queue's socket into the priority queues as they arrive, so producers
// rarely find the socket full while this process lives, and keeps the memory budget.
class Reader {
public:
    // `arrived` is called after each task it queued.
    Reader(const IpcQueue& queue, TaskQueues& queues, std::uint64_t budget, std::function<void()> arrived)
        : queue_(queue),
          queues_(queues),
          arrived_(std::move(arrived)),
          drops_([mb = budget / (1024 * 1024)](std::size_t n, std::size_t total) {
              return over_budget_line(mb, n, total);
          }) {
        if (::pipe2(quit_, O_CLOEXEC) != 0) throw Error("cannot create the reader's pipe");
        thread_ = guarded_thread("Task queue reader", [this] { loop(); });
    }
    ~Reader() {
        ::close(quit_[1]);
        thread_.join();
        ::close(quit_[0]);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Prints the drops not yet reported: at once the first time, then at most once per
    // interval (the main loop calls it every turn, so a last burst is reported too).
    void report_drops() { drops_.report(); }

    // Messages that could not be decoded since the last call: failed tasks.
    std::size_t take_failed() { return failed_.exchange(0); }

    // Nothing waits in the socket and no message is in hand.
    bool idle() const {
        if (in_hand_.load()) return false;
        pollfd p{queue_.consumer_fd(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

private:
    void loop() {
        pollfd fds[2] = {{queue_.consumer_fd(), POLLIN, 0}, {quit_[0], POLLIN, 0}};
        for (;;) {
            drain();
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents != 0) return;
        }
    }

    void drain() {
        for (;;) {
            in_hand_ = true;
            try {
                auto msg = queue_.take();
                if (!msg) {
                    in_hand_ = false;
                    return;
                }
                const std::size_t dropped = queues_.push(decode_task(*msg)).tasks;
                drops_.add(dropped);
                // Held here until run: what a parent counts as lost should this process die.
                report_promised(1 - static_cast<std::int64_t>(dropped));
                report_progress();
                arrived_();
            } catch (const std::exception& e) {
                console::print(Colour::Red, fmt::format("[X] Error processing task: {}", e.what()));
                ++failed_;
            }
        }
    }

    const IpcQueue& queue_;
    TaskQueues& queues_;
    std::function<void()> arrived_;
    DropNotice drops_;
    int quit_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<std::size_t> failed_{0};
    std::atomic<bool> in_hand_{false};
};

}  // namespace

Worker& Worker::get_instance(UIBroker* ui_broker) {
    if (!g_instance) {
        // Stored before it starts: a failing start leaves a stored queue that never runs.
        g_instance = std::make_unique<Worker>(ui_broker);
        g_instance->start();
    }
    return *g_instance;
}

Worker* Worker::instance() { return g_instance.get(); }

void Worker::set_instance(std::unique_ptr<Worker> worker) { g_instance = std::move(worker); }

void Worker::set_uniform_source(std::function<double()> source) { g_uniform = std::move(source); }

Worker::Worker(UIBroker* ui_broker)
    : ui_broker_(ui_broker),
      uploads_(std::make_shared<SharedRegion>(SharedRegion::create(sizeof(UploadGauge)))),
      sender_(std::make_unique<TaskSender>(queue_, stop_)) {
    new (uploads_->data()) UploadGauge;
}

Worker::Worker(UIBroker* ui_broker, IpcQueue queue, SharedFlag stop, SharedFlag finish, SharedRegion uploads, SharedFlag refused,
               std::size_t workers_count)
    : ui_broker_(ui_broker),
      queue_(std::move(queue)),
      stop_(std::move(stop)),
      finish_(std::move(finish)),
      uploads_(std::make_shared<SharedRegion>(std::move(uploads))),
      refused_(std::move(refused)),
      workers_count_(workers_count),
      sender_(std::make_unique<TaskSender>(queue_, stop_)) {}

void Worker::start() {
    workers_count_ = std::max<std::size_t>(cpu_count(), 8) * 2;
    std::lock_guard lock(watch_mutex_);
    start_process();
    owner_ = true;
}

void Worker::start_process() {
    ChildOptions opts;
    opts.process_name = "Queue Worker";
    process_ = start_child(
        kEntry, [this](Handoff& h) { return handoff(h, true); }, opts);
    restart_pause_.started(std::chrono::steady_clock::now());
}

std::int64_t Worker::report_end() {
    const int status = process_.status().value_or(-1);
    const std::int64_t lost = std::max<std::int64_t>(process_.promised(), 0);
    const std::string how = status > 128 ? fmt::format("was killed by signal {}", status - 128)
                                         : fmt::format("ended with status {}", status);
    console::print(Colour::Red, fmt::format("[X] Task queue worker {} {}: {} task(s) it held were lost", process_.pid(),
                                            how, lost));
    return lost;
}

void Worker::watch() {
    const std::unique_lock lock(watch_mutex_, std::try_to_lock);
    // A process that ended on a refused sign-in is not replaced: the agent ends for it.
    if (!lock || !process_.valid() || finish_.is_set() || stop_.is_set() || refused_.is_set()) return;
    const auto now = std::chrono::steady_clock::now();
    if (!restart_due_) {
        if (process_.running()) return;
        report_end();
        const auto pause = restart_pause_.died(now);
        restart_due_ = now + pause;
        console::print(Colour::Yellow, fmt::format("[*] Starting a new task queue worker in {} s",
                                                   std::chrono::duration_cast<std::chrono::seconds>(pause).count()));
    }
    if (now < *restart_due_) return;
    restart_due_.reset();
    try {
        start_process();
    } catch (const std::exception& e) {
        console::print(Colour::Red, fmt::format("[X] Cannot start a new task queue worker: {}", e.what()));
        restart_due_ = now + restart_pause_.died(now);
    }
}

void Worker::put(const ClientSnapshot& client, TaskPriority priority, TaskCall call) {
    if (stop_.is_set()) return;
    // Under `debug` no master loop looks after the task-queue process: its producer does.
    if (owner_) watch();
    sender_->send(Task{client, std::move(call), priority});
}

int Worker::stop_process(std::chrono::milliseconds grace) {
    stop_.set();
    if (!process_.valid()) return 0;
    if (auto s = process_.wait_for(grace)) return *s;
    return process_.end(std::chrono::seconds(1));
}

int Worker::finish(std::chrono::milliseconds stall, std::chrono::milliseconds grace,
                   std::optional<std::chrono::steady_clock::time_point> deadline) {
    using Clock = std::chrono::steady_clock;
    finish_.set();
    const std::lock_guard lock(watch_mutex_);
    auto next_word = Clock::now() + kUploadsWordEvery;
    Patience patience{stall, grace,
                      [this, deadline](const ChildProcess&) {
                          if (deadline && Clock::now() >= *deadline) {
                              const auto left = uploads_left();
                              console::print(Colour::Yellow,
                                             fmt::format("[!] The stop's time is up: ending the task queue with {} "
                                                         "upload(s), {} MB not sent; clips not stored stay on disk "
                                                         "for the next start",
                                                         left.count, megabytes(left.bytes)));
                          } else {
                              console::print(Colour::Yellow,
                                             "[!] Task queue worker made no progress: stopping it after its batch");
                          }
                          stop_.set();
                      },
                      deadline,
                      [this, &next_word] {
                          if (Clock::now() < next_word || stop_.is_set()) return;
                          next_word = Clock::now() + kUploadsWordEvery;
                          if (const auto left = uploads_left(); left.count > 0) {
                              console::print(Colour::Yellow, fmt::format("[*] Task queue: waiting for {} uploads, {} MB left",
                                                                         left.count, megabytes(left.bytes)));
                          }
                      }};
    // One that died before (its successor not started yet) or while it finishes is followed by
    // another, which runs what waits in the queue.
    bool ended_unasked = restart_due_.has_value();
    for (int restarts = 0; process_.valid();) {
        if (ended_unasked) {
            if (restarts++ == kFinishRestarts) {
                console::print(Colour::Red, "[X] Task queue worker keeps dying: the tasks still queued are lost");
                lost_finishing_ = true;
                break;
            }
            restart_due_.reset();
            try {
                start_process();
            } catch (const std::exception& e) {
                console::print(Colour::Red, fmt::format("[X] Cannot start a new task queue worker: {}", e.what()));
                lost_finishing_ = true;
                break;
            }
        }
        wait_while_progressing({process_}, patience);
        const auto status = process_.status();
        ended_unasked = !stop_.is_set() && status && *status > 128;
        if (!ended_unasked) break;
        // (One that a stop signal ended while it was still starting held nothing.)
        if (report_end() > 0) lost_finishing_ = true;
    }
    stop_.set();
    return process_.valid() ? process_.status().value_or(-1) : 0;
}

UploadLoad Worker::uploads_left() const {
    const auto& gauge = gauge_of(*uploads_);
    return {static_cast<std::size_t>(gauge.count.load()), gauge.bytes.load()};
}

void Worker::publish_uploads(UploadLoad load) {
    auto& gauge = gauge_of(*uploads_);
    gauge.count.store(load.count);
    gauge.bytes.store(load.bytes);
}

Record Worker::handoff(Handoff& h, bool consumer) const {
    if (ui_broker_ && ui_broker_ != UIBroker::instance()) {
        throw Error("the task queue's broker must be this process's UI broker");
    }
    return Record{{"queue", queue_.handoff(h, consumer)},
                  {"stop", stop_.handoff(h)},
                  {"finish", finish_.handoff(h)},
                  {"uploads", uploads_->handoff(h)},
                  {"refused", refused_.handoff(h)},
                  {"ui_broker", ui_broker_ != nullptr},
                  {"workers_count", workers_count_}};
}

std::unique_ptr<Worker> Worker::adopt(const Record& rec) {
    UIBroker* broker = rec.at("ui_broker").get<bool>() ? UIBroker::instance() : nullptr;
    if (rec.at("ui_broker").get<bool>() && !broker) throw Error("the task queue's broker was not handed over");
    return std::unique_ptr<Worker>(new Worker(broker, IpcQueue::adopt(rec.at("queue")), SharedFlag::adopt(rec.at("stop")),
                                              SharedFlag::adopt(rec.at("finish")), SharedRegion::adopt(rec.at("uploads")),
                                              SharedFlag::adopt(rec.at("refused")),
                                              rec.at("workers_count").get<std::size_t>()));
}

int Worker::run_process(const Record& payload) {
    // The consumer's own object; the producer's copy this process inherited stays as it is.
    const auto worker = adopt(payload);
    try {
        worker->run();
    } catch (const ProcessExit&) {
        worker->refused_.set();  // before this process ends, so the master is never left guessing
        throw;
    }
    return 0;
}

std::optional<Task> Worker::get_next_task(TaskQueues& queues, bool reports_only) {
    std::array<bool, 3> available{};
    for (auto p : kTaskPriorities) available[static_cast<std::size_t>(p)] = queues.size(p, reports_only) > 0;
    const auto chosen = choose_priority(available, uniform());
    if (!chosen) return std::nullopt;
    // Only this thread takes, so a queue that held a task still holds it.
    return queues.take(*chosen, reports_only);
}

void Worker::update_ui_worker_info(const TaskQueues& queues) {
    if (!ui_broker_) return;
    std::size_t total = 0;
    for (auto p : kTaskPriorities) total += queues.size(p);
    std::array<std::size_t, 3> sizes{};
    for (auto p : kTaskPriorities) sizes[static_cast<std::size_t>(p)] = queues.size(p);
    ui_broker_->put("worker_info " + worker_info_text(workers_count_, total, sizes, processed_task_count_,
                                                      failed_task_count_));
}

void Worker::run() {
    console::print(Colour::Green, "[*] Daemon task queue worker started.");
    process::set_title("tavik-ai: task queue worker");
    // A stop signal means the agent is stopping, not that this queue may drop what its
    // producers put while they stop: it goes on until its parent asks it to finish (or dies).
    process::install_stop_signals();
    const auto finishing = [this] { return finish_.is_set() || lifeline_lost(); };
    // Meanwhile no task waits for a backend that is down.
    API::set_stop_check([this, finishing] { return process::stop_signalled() || stop_.is_set() || finishing(); });
    // A request under way ends only when the parent gives up on this queue: an upload that
    // moves on (however slowly) is progress it counts, not a stall.
    API::set_abandon_check([this] { return stop_.is_set(); });
    http::set_wire_progress(report_progress);

    const std::uint64_t budget = task_queue_budget();
    TaskQueues queues(budget);
    ThreadPool pool(workers_count_);
    // A task that arrives wakes the collector, which hands it to a free thread at once.
    Reader reader(queue_, queues, budget, [&pool] { pool.wake(); });
    update_ui_worker_info(queues);

    // Uploads (slow storage keeps one for minutes) hold at most this many threads; the others
    // are the reports'.
    const std::size_t upload_lane = std::max<std::size_t>(1, workers_count_ / 2);
    std::size_t running = 0;
    std::map<std::size_t, std::uint64_t> uploads_running;  // tag -> bytes it sends
    std::size_t next_tag = 0;
    const auto publish = [&] {
        UploadLoad load = queues.uploads();
        load.count += uploads_running.size();
        for (const auto& [tag, bytes] : uploads_running) load.bytes += bytes;
        publish_uploads(load);
    };

    while (!stop_.is_set()) {
        reader.report_drops();
        if (const auto broken = reader.take_failed()) {
            failed_task_count_ += broken;
            update_ui_worker_info(queues);
        }
        // Every free thread takes a task now.
        while (running < workers_count_) {
            auto task = get_next_task(queues, uploads_running.size() >= upload_lane);
            if (!task) break;
            console::print("\n" + console::coloured(Colour::Blue, "[*] Submitting task for " + call_text(*task)));
            const std::size_t tag = next_tag++;
            if (task->op() == TaskOp::s3_upload_file) uploads_running[tag] = upload_size(*task);
            ++running;
            pool.submit(tag, [task = std::move(*task)] {
                struct Ran {
                    ~Ran() { report_promised(-1); }
                } ran;
                run_task(task);
            });
        }
        publish();
        if (running == 0) {
            // Finished: nothing queued, nothing in the socket, and no producer left to put more.
            if (finishing() && reader.idle()) {
                bool empty = true;
                for (auto p : kTaskPriorities) empty = empty && queues.size(p) == 0;
                if (empty) break;
            }
        }
        // Until a task ends or arrives (signals and the lifeline end no wait: they end no loop).
        auto finished = pool.next_finished(std::chrono::milliseconds(100));
        bool interrupted = false;
        bool collected = false;
        for (; finished && !interrupted; finished = pool.next_finished(std::chrono::milliseconds(0))) {
            collected = true;
            --running;
            uploads_running.erase(finished->tag);
            report_progress();
            if (!finished->error) {
                ++processed_task_count_;
                continue;
            }
            try {
                std::rethrow_exception(finished->error);
            } catch (const Interrupted&) {
                if (stop_.is_set()) {
                    // Ends the loop; what is still running is neither counted nor reported.
                    interrupted = true;
                } else {
                    // The agent is stopping and the backend was down: this one task is lost.
                    console::print(Colour::Red, "[X] Error processing task: stopped waiting for the backend");
                    ++failed_task_count_;
                }
            } catch (const std::exception& e) {
                console::print(Colour::Red, fmt::format("[X] Error processing task: {}", e.what()));
                ++failed_task_count_;
            }
            // Anything else (ProcessExit: a refused sign-in) ends the process once the pool,
            // unwinding, has let the running calls finish.
        }
        if (collected && !interrupted) update_ui_worker_info(queues);
    }
    pool.shutdown();
}

}  // namespace tavik
