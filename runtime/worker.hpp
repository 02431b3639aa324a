#pragma once
// runtime/: the agent's processes and what joins them: child processes and what they inherit
// (process, childproc, processtree), shared memory, stop flags and the statistics table (shm,
// statstable), private queues (ipcqueue), the task queue (task, task_sink, backlog, worker,
// threadpool, upload_note), the UI broker and its feed (uibroker), logging with the backend
// log handler (logging) and debugging helpers (helpers). Below it: common/ and backend/.
//
// The task queue. Producers (the detection processes and their recorders) put backend calls
// on it and go on at once; the task-queue process, titled "tavik-ai: task queue worker",
// draws them by weighted priority and runs them on a thread pool, each on its own copy of the
// producer's backend client: a thread that finishes takes the next task at once, and uploads
// hold at most half the threads, so reports never wait behind slow storage.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/text.hpp"
#include "runtime/backlog.hpp"
#include "runtime/childproc.hpp"
#include "runtime/ipcqueue.hpp"
#include "runtime/shm.hpp"
#include "runtime/task.hpp"
#include "runtime/task_sink.hpp"

namespace tavik {

class UIBroker;

class Worker : public TaskSink {
public:
    // The task queue of this process; the first call creates it with `ui_broker` (which must
    // be the process's UIBroker instance, or none), stores it and starts the task-queue
    // process. Later calls return it and ignore their argument.
    static Worker& get_instance(UIBroker* ui_broker = nullptr);
    // The task queue this process holds (created or inherited), or nullptr.
    static Worker* instance();
    static void set_instance(std::unique_ptr<Worker> worker);

    // Creates the queues and the clear stop event; starts nothing.
    explicit Worker(UIBroker* ui_broker = nullptr);

    // Sets the worker count to max(CPUs, 8) x 2 and starts the task-queue process. This
    // process keeps the queue's receiving end too, so the queue outlives a task-queue process
    // that dies: producers go on putting, and the next one takes what waits.
    void start();

    // For the parent, once a turn (and at each put of its own): a task-queue process that ended
    // without being asked to (a signal, the out-of-memory killer, an error) is said, with the
    // tasks it held that are lost, and a new one is started on the same queue after a pause that
    // grows while it keeps dying.
    void watch();

    // Queues one call and returns at once, never waiting for the task-queue process: what its
    // socket cannot take now is held in this process and sent on in order (see TaskSender).
    // Dropped silently once the stop event is set, and with a notice once the task-queue
    // process is gone. A stop signal does not stop the queue: producers that are stopping (a
    // camera rendering the clips it reported) still put their uploads, and the task-queue
    // process runs them until its parent asks it to finish.
    void put(const ClientSnapshot& client, TaskPriority priority, TaskCall call) override;

    // Waits for the tasks this process holds back to go out, giving up once `patience` passes
    // without progress (a child does this before it ends). True when none is left.
    bool flush(std::chrono::milliseconds patience) { return sender_->flush(patience); }
    // Tasks this process holds back because the queue's socket was full.
    std::size_t held() const { return sender_->held(); }

    bool stop_requested() const { return stop_.is_set(); }
    // The task-queue process met a refused sign-in and ends: the agent is to stop as it does
    // for one of its own.
    bool sign_in_refused() const { return refused_.is_set(); }
    std::size_t workers_count() const { return workers_count_; }
    // The task-queue process, when this process started it.
    const ChildProcess& process() const { return process_; }

    // For the master's exit: sets the stop event, lets the tasks under way end for up to
    // `grace`, then ends the process (SIGTERM, then SIGKILL). Returns its exit status.
    int stop_process(std::chrono::milliseconds grace);
    // For the end of the parent, once every producer has ended: the task-queue process runs
    // what is queued and ends. Waited for as long as it makes progress (tasks done, bytes of
    // its requests moving on the wire) and `deadline` has not passed; after `stall` without
    // any, or at the deadline, the stop event ends it (its requests under way too: a clip not
    // stored stays on disk with its note), and SIGKILL `grace` later. While uploads are left it
    // says every few seconds how many and how large. Puts are dropped from then on. A
    // task-queue process killed meanwhile is said as watch() says it and started again (at most
    // kFinishRestarts times), so that what producers handed over still goes out; see
    // lost_finishing(). Returns its exit status.
    int finish(std::chrono::milliseconds stall = kFinishStall, std::chrono::milliseconds grace = kFinishGrace,
               std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    // Uploads the task-queue process holds (queued or under way) and their bytes.
    UploadLoad uploads_left() const;
    // The agent's patience with a finishing task queue: a request moves bytes at least every
    // 30 s or fails, so 90 s without a task finished or a byte moved is a queue that no longer
    // works.
    static constexpr std::chrono::seconds kFinishStall{90};
    static constexpr std::chrono::seconds kFinishGrace{5};
    static constexpr int kFinishRestarts = 3;
    // Whether tasks were lost while finish() waited: a task-queue process died with tasks in
    // its hands, or no successor could run what was left.
    bool lost_finishing() const { return lost_finishing_; }
    // How often a finishing queue with uploads left says what it waits for.
    static constexpr std::chrono::seconds kUploadsWordEvery{5};

    // Describes the queue for a child (the receiving end only for the task-queue process).
    Record handoff(Handoff& h, bool consumer = false) const;
    static std::unique_ptr<Worker> adopt(const Record& rec);

    // Internal entry of the task-queue process.
    static constexpr const char* kEntry = "task-queue";
    static int run_process(const Record& payload);

    // Test hook: the uniform [0, 1) source of the weighted draw (per process).
    static void set_uniform_source(std::function<double()> source);

private:
    Worker(UIBroker* ui_broker, IpcQueue queue, SharedFlag stop, SharedFlag finish, SharedRegion uploads,
           SharedFlag refused,
           std::size_t workers_count);
    void publish_uploads(UploadLoad load);
    void run();
    void start_process();
    // Says how the task-queue process that ended unasked ended and what it took with it (the
    // count of tasks, returned).
    std::int64_t report_end();
    std::optional<Task> get_next_task(TaskQueues& queues, bool reports_only);
    void update_ui_worker_info(const TaskQueues& queues);

    UIBroker* ui_broker_;
    IpcQueue queue_;
    SharedFlag stop_;
    SharedFlag finish_;  // the parent's word: run what is queued, then end
    std::shared_ptr<SharedRegion> uploads_;  // UploadLoad as the task-queue process publishes it
    SharedFlag refused_;  // the task-queue process's word: a new sign-in was refused
    std::size_t processed_task_count_ = 0;
    std::size_t failed_task_count_ = 0;
    std::size_t workers_count_ = 8;
    ChildProcess process_;
    std::mutex watch_mutex_;  // one watcher at a time; held by finish()
    bool owner_ = false;      // this process started the task-queue process
    RestartPause restart_pause_{std::chrono::seconds(1), std::chrono::seconds(60)};
    std::optional<std::chrono::steady_clock::time_point> restart_due_;  // its successor's start
    bool lost_finishing_ = false;
    std::unique_ptr<TaskSender> sender_;  // refers to queue_ and stop_
};

}  // namespace tavik
