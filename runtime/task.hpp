#pragma once
// What travels on the task queue: one backend call with the client copy it runs on, and the
// consumer's three priority queues with their weighted draw and their memory budget.
#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/api.hpp"
#include "common/text.hpp"

namespace tavik {

// The priorities, in this order; their weights pick the queue of each draw.
enum class TaskPriority : std::uint8_t { HIGH, MEDIUM, LOW };
inline constexpr std::array<TaskPriority, 3> kTaskPriorities = {TaskPriority::HIGH, TaskPriority::MEDIUM,
                                                                 TaskPriority::LOW};
double priority_weight(TaskPriority p);        // 0.6, 0.3, 0.1
std::string_view priority_name(TaskPriority p);  // "HIGH", "MEDIUM", "LOW"

// The backend operations a task can run.
enum class TaskOp : std::uint8_t { register_event, register_violation, register_object_count, s3_upload_file };
std::string_view op_name(TaskOp op);  // "register_event", ...

// The calls a task makes, one kind per report or upload, each with its arguments by name. A
// new kind is one more alternative here (and its case in task.cpp). On the queue a call travels
// as its operation's name with positional and keyword arguments: the reports positionally,
// the uploads by keyword (delete_source only when set).
namespace calls {
struct RegisterEvent {
    Record organization_id, location_id, camera_id;
    Record img_url, preview_img_url;  // the frame's and its thumbnail's storage keys
    Record data;                      // EventData
    Record captured_at;
    bool operator==(const RegisterEvent&) const = default;
};
struct RegisterViolation {
    Record organization_id, location_id, camera_id;
    Record img_url, preview_img_url;
    Record footage_preview;  // the clip's storage key, or the empty text
    Record data;             // ViolationData
    Record captured_at;
    bool operator==(const RegisterViolation&) const = default;
};
struct RegisterObjectCount {
    Record organization_id, location_id, camera_id;
    Record data;  // ObjectCountData
    bool operator==(const RegisterObjectCount&) const = default;
};
struct S3UploadFile {
    Record source;  // the bytes (a binary value), or the path of a local file (a text)
    std::string destination_path;
    std::string content_type;
    bool delete_source = false;  // the local file goes once storage has taken it
    bool operator==(const S3UploadFile&) const = default;
};
}  // namespace calls
using TaskCall = std::variant<calls::RegisterEvent, calls::RegisterViolation, calls::RegisterObjectCount,
                              calls::S3UploadFile>;
TaskOp op_of(const TaskCall& call);

// A call's arguments as they travel: positional (a list) and by keyword (a record).
struct CallArgs {
    Record args = Record::array();
    Record kwargs = Record::object();
};
CallArgs call_args(const TaskCall& call);
// The call of operation `op` with these arguments, bound by position and by name as the
// operation declares them. Throws ValueError when they do not fit (missing, surplus, unknown
// or repeated, a storage key that is not a text).
TaskCall bind_call(TaskOp op, const Record& args, const Record& kwargs = Record::object());

// One queued call: the copy of the producer's client it runs on, as the client stood at put
// time (its token included: never print it), the call, and the priority it was queued at.
struct Task {
    ClientSnapshot client;
    TaskCall call;
    TaskPriority priority = TaskPriority::HIGH;
    TaskOp op() const { return op_of(call); }
};

// The queue's wire form: a small record of the call, then its byte buffers as they are (a
// frame is copied once on its way, not re-encoded). The parts are sent as one message; the
// views point into `task`, which must outlive them.
struct TaskWire {
    std::string head;
    std::vector<std::string_view> blobs;
    std::vector<std::string_view> parts() const;
};
TaskWire encode_task(const Task& task);
// Throws Error on a malformed task (ValueError when its arguments do not fit its operation).
Task decode_task(std::string_view message);

// "<op>(args=<tuple>, kwargs=<dict>)" with byte buffers as "<N bytes>" and no client state.
std::string call_text(const Task& task);

// Bytes of the byte buffers among a task's arguments (what the memory budget counts).
std::size_t blob_bytes(const Task& task);

// Uploads and the bytes they send.
struct UploadLoad {
    std::size_t count = 0;
    std::uint64_t bytes = 0;
};
// What an upload task sends (its buffer, or its file's size now); 0 for any other task.
std::uint64_t upload_size(const Task& task);

// Runs the call on a client rebuilt from the task's snapshot. Errors of the call travel out.
void run_task(const Task& task);

// The per-priority queue chosen by one draw: each available priority weighs its value,
// `u` in [0, 1) picks the first whose running share of the total exceeds it. nullopt when
// none is available.
std::optional<TaskPriority> choose_priority(const std::array<bool, 3>& available, double u);

// The `worker_info` payload of the UI feed.
std::string worker_info_text(std::size_t workers, std::size_t queued, const std::array<std::size_t, 3>& sizes,
                             std::size_t processed, std::size_t failed);

// What one over-budget pass dropped: tasks and their buffer bytes.
struct DroppedUploads {
    std::size_t tasks = 0;
    std::uint64_t bytes = 0;
};

// The memory budget of queued byte buffers, shared by the task-queue process and the
// producers' backlogs: while `held` is over `budget`, drops the tasks that hold buffers,
// oldest first, from LOW and then MEDIUM; HIGH is never dropped. `queues` are indexed by
// priority and their entries carry their buffer size in `bytes`.
template <typename Entry>
DroppedUploads drop_over_budget(std::array<std::deque<Entry>, 3>& queues, std::uint64_t& held,
                                std::uint64_t budget) {
    DroppedUploads dropped;
    for (auto victim : {TaskPriority::LOW, TaskPriority::MEDIUM}) {
        auto& q = queues[static_cast<std::size_t>(victim)];
        for (auto it = q.begin(); held > budget && it != q.end();) {
            if (it->bytes == 0) {
                ++it;
                continue;
            }
            held -= it->bytes;
            dropped.bytes += it->bytes;
            ++dropped.tasks;
            it = q.erase(it);
        }
    }
    return dropped;
}

// The consumer's queues: first in, first out per priority, safe to fill from one thread and
// drain from another. Byte buffers held beyond the budget are dropped, oldest first, from
// LOW and then MEDIUM; HIGH is never dropped.
class TaskQueues {
public:
    explicit TaskQueues(std::uint64_t budget_bytes) : budget_(budget_bytes) {}

    using Dropped = DroppedUploads;
    Dropped push(Task task);
    // With `reports_only` (the uploads' lane is full), uploads neither count nor are taken: the
    // first task of that queue that is not an upload is.
    std::optional<Task> take(TaskPriority p, bool reports_only = false);
    std::size_t size(TaskPriority p, bool reports_only = false) const;
    std::uint64_t held_bytes() const;
    // The uploads queued and what they would send (a file's size when it was queued).
    UploadLoad uploads() const;

private:
    struct Entry {
        Task task;
        std::size_t bytes;
        std::uint64_t upload_bytes;  // what it sends when it is an upload
        bool upload;
    };
    void count_uploads();  // under mutex_
    mutable std::mutex mutex_;
    std::array<std::deque<Entry>, 3> queues_;
    std::array<std::size_t, 3> upload_counts_{};
    std::uint64_t upload_bytes_ = 0;
    std::uint64_t budget_;
    std::uint64_t held_ = 0;
};

}  // namespace tavik
