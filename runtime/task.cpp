/*
 * Turns backend calls into queued tasks, carries them between processes and runs them. A table of
 * parameter names drives the argument handling: a call is taken apart in that order to be sent or
 * logged, and put together again by binding the received arguments against it. On the wire, byte
 * buffers travel behind the metadata, which refers to them by index. The queues keep one list per
 * priority with running totals of buffer bytes and uploads, all guarded by one mutex, and a
 * weighted draw picks which priority to serve.
 */
#include "runtime/task.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/record.hpp"
#include "runtime/upload_note.hpp"

namespace tavik {
namespace {

// How an operation takes its arguments on the queue: its parameter names in call order, with
// the defaults of the optional ones, and whether its producers pass them by keyword.
struct Param {
    std::string_view name;
    std::optional<Record> fallback = std::nullopt;  // none: required
};
// The order of params is a contract: each_argument() visits the fields of a call in this order,
// and bind_call() picks its values by these positions. A parameter added or moved here must be
// changed in both of them too.
struct OpForm {
    TaskOp op;
    std::string_view name;
    std::vector<Param> params;
    bool by_keyword;
};

const std::vector<OpForm>& forms() {
    static const std::vector<OpForm> table = {
        {TaskOp::register_event,
         "register_event",
         {{"organization_id"}, {"location_id"}, {"camera_id"}, {"img_url"}, {"preview_img_url"}, {"data"}, {"captured_at"}},
         false},
        {TaskOp::register_violation,
         "register_violation",
         {{"organization_id"},
          {"location_id"},
          {"camera_id"},
          {"img_url"},
          {"preview_img_url"},
          {"footage_preview"},
          {"data"},
          {"captured_at"}},
         false},
        {TaskOp::register_object_count,
         "register_object_count",
         {{"organization_id"}, {"location_id"}, {"camera_id"}, {"data"}},
         false},
        {TaskOp::s3_upload_file,
         "s3_upload_file",
         {{"source"}, {"destination_path"}, {"content_type"}, {"delete_source", Record(false)}},
         true},
    };
    return table;
}

const OpForm& form_of(TaskOp op) {
    for (const auto& f : forms()) {
        if (f.op == op) return f;
    }
    throw LookupError("unknown task operation");
}

TaskOp op_named(std::string_view name) {
    for (const auto& f : forms()) {
        if (f.name == name) return f.op;
    }
    throw LookupError(fmt::format("unknown task operation '{}'", name));
}

// Joins one lambda per call type into a single visitor. A call type without a matching lambda then
// fails to compile instead of being skipped at run time.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Calls `f(value)` for each argument of the call that travels, in its operation's parameter
// order; the values of a call's own Records are passed as they are held (byte buffers are
// never copied here).
template <class F>
void each_argument(const TaskCall& call, F&& f) {
    std::visit(Overloaded{
                   [&](const calls::RegisterEvent& c) {
                       for (const Record* v : {&c.organization_id, &c.location_id, &c.camera_id, &c.img_url,
                                               &c.preview_img_url, &c.data, &c.captured_at})
                           f(*v);
                   },
                   [&](const calls::RegisterViolation& c) {
                       for (const Record* v : {&c.organization_id, &c.location_id, &c.camera_id, &c.img_url,
                                               &c.preview_img_url, &c.footage_preview, &c.data, &c.captured_at})
                           f(*v);
                   },
                   [&](const calls::RegisterObjectCount& c) {
                       for (const Record* v : {&c.organization_id, &c.location_id, &c.camera_id, &c.data}) f(*v);
                   },
                   [&](const calls::S3UploadFile& c) {
                       f(c.source);
                       f(Record(c.destination_path));
                       f(Record(c.content_type));
                       // False is left out because the table gives it as the default and the
                       // receiver fills it in. That works only for the last parameter: callers
                       // count the visited values to find each name, so a gap earlier on would
                       // shift the names after it.
                       if (c.delete_source) f(Record(true));
                   },
               },
               call);
}

// The call's arguments as they travel, each value made by `make` from the call's own.
template <class Make>
CallArgs travelling_args(const TaskCall& call, Make&& make) {
    CallArgs out;
    const OpForm& form = form_of(op_of(call));
    // Position of the current value in form.params, which gives the keyword name when the
    // operation travels by keyword.
    std::size_t i = 0;
    each_argument(call, [&](const Record& v) {
        if (form.by_keyword)
            out.kwargs[std::string(form.params[i].name)] = make(v);
        else
            out.args.push_back(make(v));
        ++i;
    });
    return out;
}

std::string text_arg(const Record& v, std::string_view name) {
    if (!v.is_string()) throw ValueError(fmt::format("argument '{}' must be a text", name));
    return v.get<std::string>();
}

// Binds positional then keyword arguments to the operation's parameters, as a call would.
std::vector<Record> bind(const OpForm& spec, const Record& args, const Record& kwargs) {
    // Returns exactly one value per parameter, in table order, or throws; bind_call() relies on
    // that to index without checks. For s3_upload_file with source, destination_path and
    // content_type as keywords, the first three places are filled, the fourth is still unset after
    // the keyword loop, and it gets false from the table, so four values come back.
    if (!args.is_array() || !kwargs.is_object()) throw ValueError("bad task arguments");
    if (args.size() > spec.params.size()) {
        throw ValueError(fmt::format("{}() takes {} arguments but {} were given", spec.name, spec.params.size(),
                                     args.size()));
    }
    std::vector<std::optional<Record>> bound(spec.params.size());
    for (std::size_t i = 0; i < args.size(); ++i) bound[i] = args[i];
    for (const auto& [key, value] : kwargs.items()) {
        std::size_t i = 0;
        while (i < spec.params.size() && spec.params[i].name != key) ++i;
        if (i == spec.params.size()) {
            throw ValueError(fmt::format("{}() got an unexpected keyword argument '{}'", spec.name, key));
        }
        // The place was already filled by a positional argument, for example one positional value
        // and also the keyword of the first parameter.
        if (bound[i]) throw ValueError(fmt::format("{}() got multiple values for argument '{}'", spec.name, key));
        bound[i] = value;
    }
    std::vector<Record> out;
    for (std::size_t i = 0; i < bound.size(); ++i) {
        if (bound[i]) {
            out.push_back(std::move(*bound[i]));
        } else if (spec.params[i].fallback) {
            out.push_back(*spec.params[i].fallback);
        } else {
            throw ValueError(
                fmt::format("{}() missing required argument: '{}'", spec.name, spec.params[i].name));
        }
    }
    return out;
}

// Counts only the bytes of binary values, at any depth in arrays and objects. Texts and numbers
// count as 0, so a task without buffers weighs nothing in the queue's held bytes.
std::size_t binary_bytes(const Record& v) {
    if (v.is_binary()) return v.get_binary().size();
    std::size_t n = 0;
    if (v.is_structured()) {
        for (const auto& e : v) n += binary_bytes(e);
    }
    return n;
}

// A byte buffer's place in the record of a task on the wire: a binary value of this subtype
// whose bytes hold the buffer's index (buffers from producers carry no subtype).
constexpr std::uint8_t kBlobRef = 0xb1;

// Lowest byte first, whatever the machine's own order: 258 becomes the bytes 2, 1 and six zeros.
void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint64_t take_u64(std::string_view& in) {
    if (in.size() < 8) throw Error("malformed task: truncated");
    std::uint64_t v = 0;
    // The step through unsigned char matters: where char is signed, a byte of 0x80 or more would
    // otherwise widen to a negative number and set all the higher bits.
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    in.remove_prefix(8);
    return v;
}

// A copy of `v` with every binary value replaced by `f(binary)`.
template <typename F>
Record map_binaries(const Record& v, const F& f) {
    // Walks arrays and objects recursively and copies everything else unchanged. The order of the
    // walk fixes the order in which without_blobs() numbers the buffers.
    if (v.is_binary()) return f(v);
    if (v.is_array()) {
        Record out = Record::array();
        for (const auto& e : v) out.push_back(map_binaries(e, f));
        return out;
    }
    if (v.is_object()) {
        Record out = Record::object();
        for (const auto& [k, e] : v.items()) out[k] = map_binaries(e, f);
        return out;
    }
    return v;
}

// A copy of `v` whose byte buffers are replaced by references; the buffers go to `blobs`.
Record without_blobs(const Record& v, std::vector<std::string_view>& blobs) {
    return map_binaries(v, [&](const Record& bin) {
        const auto& b = bin.get_binary();
        // Only a view is stored, so the record passed in must outlive `blobs`. The index is taken
        // after the append: the first buffer gets 1 - 1 = 0, the second 1.
        blobs.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
        std::string index;
        put_u64(index, blobs.size() - 1);
        return Record::binary(std::vector<std::uint8_t>(index.begin(), index.end()), kBlobRef);
    });
}

// The inverse: references replaced by their buffers.
Record with_blobs(const Record& v, const std::vector<std::string_view>& blobs) {
    return map_binaries(v, [&](const Record& bin) {
        const auto& b = bin.get_binary();
        // A binary value without the reference mark is data in its own right and stays as it is.
        if (!b.has_subtype() || b.subtype() != kBlobRef) return bin;
        std::string_view index(reinterpret_cast<const char*>(b.data()), b.size());
        const auto i = take_u64(index);
        if (i >= blobs.size()) throw Error("malformed task: bad buffer reference");
        // Copies the bytes out, so the decoded task does not depend on the message it came from.
        return Record::binary(std::vector<std::uint8_t>(blobs[i].begin(), blobs[i].end()));
    });
}

// The per-priority arrays have three places, so the enum values must stay within 0 to 2.
std::size_t index_of(TaskPriority p) { return static_cast<std::size_t>(p); }

}  // namespace

// Shares of the draw when all three priorities have work. They add up to 1, but choose_priority()
// scales them by what is available, so only their ratio counts.
double priority_weight(TaskPriority p) {
    switch (p) {
        case TaskPriority::HIGH: return 0.6;
        case TaskPriority::MEDIUM: return 0.3;
        case TaskPriority::LOW: return 0.1;
    }
    throw LookupError("unknown priority");
}

std::string_view priority_name(TaskPriority p) {
    switch (p) {
        case TaskPriority::HIGH: return "HIGH";
        case TaskPriority::MEDIUM: return "MEDIUM";
        case TaskPriority::LOW: return "LOW";
    }
    throw LookupError("unknown priority");
}

std::string_view op_name(TaskOp op) { return form_of(op).name; }

TaskOp op_of(const TaskCall& call) {
    return std::visit(Overloaded{
                          [](const calls::RegisterEvent&) { return TaskOp::register_event; },
                          [](const calls::RegisterViolation&) { return TaskOp::register_violation; },
                          [](const calls::RegisterObjectCount&) { return TaskOp::register_object_count; },
                          [](const calls::S3UploadFile&) { return TaskOp::s3_upload_file; },
                      },
                      call);
}

CallArgs call_args(const TaskCall& call) {
    return travelling_args(call, [](const Record& v) { return v; });
}

TaskCall bind_call(TaskOp op, const Record& args, const Record& kwargs) {
    // From here on the number of values is known to fit the operation, so the fixed indexes below
    // are in range.
    auto a = bind(form_of(op), args, kwargs);
    switch (op) {
        case TaskOp::register_event:
            return calls::RegisterEvent{std::move(a[0]), std::move(a[1]), std::move(a[2]), std::move(a[3]),
                                        std::move(a[4]), std::move(a[5]), std::move(a[6])};
        case TaskOp::register_violation:
            return calls::RegisterViolation{std::move(a[0]), std::move(a[1]), std::move(a[2]), std::move(a[3]),
                                            std::move(a[4]), std::move(a[5]), std::move(a[6]), std::move(a[7])};
        case TaskOp::register_object_count:
            return calls::RegisterObjectCount{std::move(a[0]), std::move(a[1]), std::move(a[2]), std::move(a[3])};
        case TaskOp::s3_upload_file:
            // The source stays a Record because it may be a path or the bytes themselves. The last
            // value need not be a boolean, as it is judged by truthiness.
            return calls::S3UploadFile{std::move(a[0]), text_arg(a[1], "destination_path"),
                                       text_arg(a[2], "content_type"), record::truthy(a[3])};
    }
    throw LookupError("unknown task operation");
}

std::vector<std::string_view> TaskWire::parts() const {
    // Sent one after another in this order, the parts form the message decode_task() reads. They
    // are views of this object and of the encoded task's buffers, so both must stay alive and
    // unchanged until the send is done.
    std::vector<std::string_view> out{head};
    out.insert(out.end(), blobs.begin(), blobs.end());
    return out;
}

TaskWire encode_task(const Task& t) {
    TaskWire wire;
    // This call also fills wire.blobs as it replaces each buffer, so it has to come before the
    // buffer count and sizes are written below. The buffers are not copied; the result points into
    // `t`.
    CallArgs travelling = travelling_args(t.call, [&](const Record& v) { return without_blobs(v, wire.blobs); });
    const Record r{{"op", op_name(t.op())},
                   {"client", t.client.to_record()},
                   {"args", std::move(travelling.args)},
                   {"kwargs", std::move(travelling.kwargs)},
                   {"priority", priority_name(t.priority)}};
    const auto meta = Record::to_cbor(r);
    // The head is the metadata size, the metadata, the number of buffers and the size of each.
    // With 100 bytes of metadata and one buffer of 5 bytes it takes 8 + 100 + 8 + 8 = 124 bytes,
    // and the whole message 129.
    put_u64(wire.head, meta.size());
    wire.head.append(meta.begin(), meta.end());
    put_u64(wire.head, wire.blobs.size());
    for (const auto& b : wire.blobs) put_u64(wire.head, b.size());
    return wire;
}

Task decode_task(std::string_view message) {
    try {
        // Each step cuts what it has read from the front of this view, so the reads must follow
        // the order in which encode_task() wrote.
        std::string_view in = message;
        const auto meta_size = take_u64(in);
        if (meta_size > in.size()) throw Error("malformed task: truncated");
        // The subtype of a binary value travels as a CBOR tag. Storing tags keeps it, and
        // with_blobs() needs it to tell a reference from ordinary bytes.
        const Record r = Record::from_cbor(in.substr(0, meta_size), true, true, Record::cbor_tag_handler_t::store);
        in.remove_prefix(meta_size);
        std::vector<std::string_view> blobs(take_u64(in));
        // All sizes stand before the first buffer, so they are read in full before any buffer is
        // cut off.
        std::vector<std::uint64_t> sizes;
        for (std::size_t i = 0; i < blobs.size(); ++i) sizes.push_back(take_u64(in));
        for (std::size_t i = 0; i < blobs.size(); ++i) {
            if (sizes[i] > in.size()) throw Error("malformed task: truncated");
            blobs[i] = in.substr(0, sizes[i]);
            in.remove_prefix(sizes[i]);
        }
        // Leftover bytes mean that the sizes and the content disagree, so the message is refused
        // as a whole.
        if (!in.empty()) throw Error("malformed task: trailing bytes");

        const auto priority = r.at("priority").get<std::string>();
        std::optional<TaskPriority> p;
        for (auto candidate : kTaskPriorities) {
            if (priority_name(candidate) == priority) p = candidate;
        }
        if (!p) throw LookupError(fmt::format("unknown priority '{}'", priority));
        const TaskOp op = op_named(r.at("op").get<std::string>());
        ClientSnapshot client = ClientSnapshot::from_record(r.at("client"));
        return Task{std::move(client), bind_call(op, with_blobs(r.at("args"), blobs), with_blobs(r.at("kwargs"), blobs)),
                    *p};
    } catch (const Error&) {
        // Callers have one type to catch: an Error passes through with its own text, and any other
        // standard exception, such as a missing field or bad CBOR, is wrapped into one below.
        throw;
    } catch (const std::exception& e) {
        throw Error(fmt::format("malformed task: {}", e.what()));
    }
}

// Writes the arguments as they would travel, so a false delete_source does not show up. An upload
// reads s3_upload_file(args=(), kwargs={...}), while the other operations fill args and leave
// kwargs empty.
std::string call_text(const Task& t) {
    const OpForm& form = form_of(t.op());
    std::string args;
    std::string kwargs;
    std::size_t count = 0;
    each_argument(t.call, [&](const Record& v) {
        std::string& list = form.by_keyword ? kwargs : args;
        if (!list.empty()) list += ", ";
        if (form.by_keyword) list += text::py_repr(Record(std::string(form.params[count].name))) + ": ";
        list += text::py_repr(v);
        ++count;
    });
    return fmt::format("{}(args=({}), kwargs={{{}}})", form.name, args, kwargs);
}

std::size_t blob_bytes(const Task& t) {
    std::size_t n = 0;
    each_argument(t.call, [&](const Record& v) { n += binary_bytes(v); });
    return n;
}

// Bytes the upload would send, as known at this moment: the buffer's length, or the file's size
// for a path. A missing file, anything but a regular file, and every other operation give 0 rather
// than an error.
std::uint64_t upload_size(const Task& task) {
    const auto* upload = std::get_if<calls::S3UploadFile>(&task.call);
    if (!upload) return 0;
    if (upload->source.is_binary()) return upload->source.get_binary().size();
    struct stat st {};
    if (upload->source.is_string() && ::stat(upload->source.get<std::string>().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        return static_cast<std::uint64_t>(st.st_size);
    }
    return 0;
}

void run_task(const Task& t) {
    // The copy lives for this call only: a token it renews goes nowhere else.
    API api = API::from_snapshot(t.client);
    std::visit(Overloaded{
                   [&](const calls::RegisterEvent& c) {
                       api.register_event(c.organization_id, c.location_id, c.camera_id, c.img_url,
                                          c.preview_img_url, c.data, c.captured_at);
                   },
                   [&](const calls::RegisterViolation& c) {
                       api.register_violation(c.organization_id, c.location_id, c.camera_id, c.img_url,
                                              c.preview_img_url, c.footage_preview, c.data, c.captured_at);
                   },
                   [&](const calls::RegisterObjectCount& c) {
                       api.register_object_count(c.organization_id, c.location_id, c.camera_id, c.data);
                   },
                   [&](const calls::S3UploadFile& c) {
                       // If this throws, the lines below are skipped and the note about the file
                       // stays in place.
                       api.s3_upload_file(c.source, c.destination_path, c.content_type, c.delete_source);
                       // Stored: what kept the file for a later start goes with it.
                       if (c.delete_source && c.source.is_string()) upload_note::forget(c.source.get<std::string>());
                   },
               },
               t.call);
}

// Expects `u` from 0 up to but not including 1. Priorities with nothing queued leave the draw and
// the others share it in proportion. With only MEDIUM and LOW available the total is 0.4, so their
// shares are 0.75 and 0.25; with MEDIUM visited first, 0.5 picks MEDIUM and 0.8 picks LOW.
std::optional<TaskPriority> choose_priority(const std::array<bool, 3>& available, double u) {
    double total = 0;
    for (auto p : kTaskPriorities) {
        if (available[index_of(p)]) total += priority_weight(p);
    }
    // Nothing is available; returning here also keeps the division below from dividing by zero.
    if (total == 0) return std::nullopt;
    double running = 0;
    std::optional<TaskPriority> last;
    for (auto p : kTaskPriorities) {
        if (!available[index_of(p)]) continue;
        running += priority_weight(p) / total;
        last = p;
        if (running > u) return p;
    }
    return last;  // rounding left the running sum a hair short of 1
}

std::string worker_info_text(std::size_t workers, std::size_t queued, const std::array<std::size_t, 3>& sizes,
                             std::size_t processed, std::size_t failed) {
    std::string list;
    for (auto p : kTaskPriorities) {
        if (!list.empty()) list += ", ";
        list += fmt::format("{}: {}", priority_name(p), sizes[index_of(p)]);
    }
    return fmt::format(
        " \\\nWorker Size: {}\n \\\nTask Queue Size: {}\n \\\nPriority Queue Sizes: {}\n \\\nProcessed Tasks: {}\n"
        " \\\nFailed Tasks: {}\n \\\n        ",
        workers, queued, list, processed, failed);
}

TaskQueues::Dropped TaskQueues::push(Task task) {
    // Measured before the task is moved into the queue and before the lock is taken, because
    // upload_size() may ask the file system and the other users of the queues should not wait for
    // that.
    const std::size_t bytes = blob_bytes(task);
    const bool upload = task.op() == TaskOp::s3_upload_file;
    const std::uint64_t sends = upload_size(task);
    const auto p = task.priority;
    std::lock_guard lock(mutex_);
    // The measured sizes are stored with the task. A file may grow or vanish while it waits, and
    // take() must subtract exactly what was added here.
    queues_[index_of(p)].push_back({std::move(task), bytes, sends, upload});
    held_ += bytes;
    if (upload) {
        ++upload_counts_[index_of(p)];
        upload_bytes_ += sends;
    }
    const auto dropped = drop_over_budget(queues_, held_, budget_);
    // Dropping keeps the held bytes up to date through its reference, but knows nothing of the
    // upload totals, so these are counted afresh whenever something was dropped.
    if (dropped.tasks > 0) count_uploads();
    return dropped;
}

// Rebuilds the upload totals from the entries themselves. The caller must already hold the mutex,
// as this does not lock it.
void TaskQueues::count_uploads() {
    upload_counts_ = {};
    upload_bytes_ = 0;
    for (std::size_t i = 0; i < queues_.size(); ++i) {
        for (const auto& e : queues_[i]) {
            if (!e.upload) continue;
            ++upload_counts_[i];
            upload_bytes_ += e.upload_bytes;
        }
    }
}

// Takes the oldest task of one priority, or the oldest that is not an upload when `reports_only`
// is set. From upload A, report B, upload C the latter returns B and leaves A and C in their
// order. Nothing suitable gives nullopt at once, without waiting.
std::optional<Task> TaskQueues::take(TaskPriority p, bool reports_only) {
    std::lock_guard lock(mutex_);
    auto& q = queues_[index_of(p)];
    auto it = q.begin();
    if (reports_only) it = std::find_if(q.begin(), q.end(), [](const Entry& e) { return !e.upload; });
    if (it == q.end()) return std::nullopt;
    Entry e = std::move(*it);
    q.erase(it);
    // Uses the size stored at push, so the total returns to exactly 0 once the queues are empty.
    held_ -= e.bytes;
    if (e.upload) {
        --upload_counts_[index_of(p)];
        upload_bytes_ -= e.upload_bytes;
    }
    return std::move(e.task);
}

std::size_t TaskQueues::size(TaskPriority p, bool reports_only) const {
    std::lock_guard lock(mutex_);
    const std::size_t all = queues_[index_of(p)].size();
    // Cannot go below zero, because the counter changes under the same lock as the queue: 5 tasks
    // of which 2 are uploads give 3.
    return reports_only ? all - upload_counts_[index_of(p)] : all;
}

UploadLoad TaskQueues::uploads() const {
    std::lock_guard lock(mutex_);
    // The count covers all priorities. It is read under one lock together with the bytes, so the
    // two describe the same moment.
    UploadLoad load;
    for (const auto n : upload_counts_) load.count += n;
    load.bytes = upload_bytes_;
    return load;
}

// Counts buffers in memory only: an upload given as a path adds nothing here, though its file size
// is part of uploads().bytes.
std::uint64_t TaskQueues::held_bytes() const {
    std::lock_guard lock(mutex_);
    return held_;
}

}  // namespace tavik
