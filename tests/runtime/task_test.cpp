/*
 * Checks the building blocks of the task queue by direct calls, with no worker process or broker
 * involved. A task here is a client snapshot, one call and a priority. The small builders make
 * such tasks, and the tests then draw a priority, render the console texts, encode and decode the
 * task as one message, bind queued arguments to a call, or hold tasks in the per-priority queues.
 * Most tests run a table of rows, so a new case is usually one more row.
 */
#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/errors.hpp"

namespace tavik {
namespace {

using P = TaskPriority;

// The token stands in both the second member and the Authorization header, so a search of rendered
// text for it notices a leak from either place.
ClientSnapshot snapshot() {
    return ClientSnapshot{"http://127.0.0.1:9", "Bearer secret-token",
                          http::HeaderMap{{"X-Requested-With", "XMLHttpRequest"}, {"Authorization", "Bearer secret-token"}}};
}

Task task(TaskCall call, P p) { return Task{snapshot(), std::move(call), p}; }

// `bytes` is exactly what the task counts against a queue's byte budget, and `key` tells uploads
// apart once they are queued. The broken-message test relies on the 0xff filling when it spells
// out the buffer by hand.
Task upload(P p, std::size_t bytes, std::string key) {
    return task(calls::S3UploadFile{Record::binary(std::vector<std::uint8_t>(bytes, 0xff)), std::move(key), "image/jpeg"},
                p);
}

// Carries no byte buffer. The organization id can be any Record value, which lets the queue test
// use it as a sequence number.
calls::RegisterObjectCount count(Record organization_id) {
    return {std::move(organization_id), "loc", "cam-1", Record{{"object_count", 2}}};
}

TEST(TaskPriority, NamesAndWeights) {
    EXPECT_EQ(priority_name(P::HIGH), "HIGH");
    EXPECT_EQ(priority_name(P::MEDIUM), "MEDIUM");
    EXPECT_EQ(priority_name(P::LOW), "LOW");
    // EXPECT_EQ compares doubles exactly, so a weight that is merely close fails.
    EXPECT_EQ(priority_weight(P::HIGH), 0.6);
    EXPECT_EQ(priority_weight(P::MEDIUM), 0.3);
    EXPECT_EQ(priority_weight(P::LOW), 0.1);
}

TEST(TaskDraw, WeightedChoiceOverTheQueuesThatHoldTasks) {
    struct Row {
        // In the order HIGH, MEDIUM, LOW.
        std::array<bool, 3> available;
        // The random draw, from 0 up to but not including 1, passed in so that the outcome is
        // fixed.
        double u;
        std::optional<P> expected;
    };
    // The weights of the queues that hold tasks are rescaled to sum to 1. With HIGH and LOW that
    // is 0.6 / 0.7 = 0.85714..., so 0.857 still gives HIGH and 0.858 gives LOW. The rows sit
    // beside each boundary, not on it, where floating-point rounding could decide.
    const std::vector<Row> rows = {
        // all three: 0.6 / 0.3 / 0.1
        {{true, true, true}, 0.0, P::HIGH},
        {{true, true, true}, 0.59, P::HIGH},
        {{true, true, true}, 0.61, P::MEDIUM},
        {{true, true, true}, 0.89, P::MEDIUM},
        {{true, true, true}, 0.91, P::LOW},
        {{true, true, true}, 0.999999, P::LOW},
        // HIGH and MEDIUM: 2/3 and 1/3
        {{true, true, false}, 0.66, P::HIGH},
        {{true, true, false}, 0.67, P::MEDIUM},
        // HIGH and LOW: 6/7 and 1/7; MEDIUM never
        {{true, false, true}, 0.857, P::HIGH},
        {{true, false, true}, 0.858, P::LOW},
        // MEDIUM and LOW: 3/4 and 1/4
        {{false, true, true}, 0.0, P::MEDIUM},
        {{false, true, true}, 0.749, P::MEDIUM},
        {{false, true, true}, 0.751, P::LOW},
        // one queue only
        {{false, false, true}, 0.0, P::LOW},
        {{false, false, true}, 0.999999, P::LOW},
        {{true, false, false}, 0.999999, P::HIGH},
        {{false, true, false}, 0.5, P::MEDIUM},
        // none
        {{false, false, false}, 0.5, std::nullopt},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(choose_priority(r.available, r.u), r.expected)
            << r.available[0] << r.available[1] << r.available[2] << " u=" << r.u;
    }
}

TEST(TaskStatus, WorkerInfoTextIsExact) {
    // The arguments are worker count, queue size, sizes per priority, processed and failed. The
    // queue size is passed on its own and not summed from the three sizes.
    EXPECT_EQ(worker_info_text(16, 3, {2, 0, 1}, 7, 1),
              " \\\nWorker Size: 16\n \\\nTask Queue Size: 3\n \\\nPriority Queue Sizes: HIGH: 2, MEDIUM: 0, LOW: 1\n"
              " \\\nProcessed Tasks: 7\n \\\nFailed Tasks: 1\n \\\n        ");
    const std::string first = worker_info_text(40, 0, {0, 0, 0}, 0, 0);
    // Five entries with two line feeds each, plus the one after the last backslash.
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 11);
    EXPECT_EQ(first.substr(first.size() - 9), "\n        ");
}

TEST(TaskText, SubmissionFormShowsCallsWithoutBytesOrToken) {
    struct Row {
        Task t;
        // Python call notation: None and True, single quotes, and a buffer shown only as its size.
        // `delete_source` appears only in the row that sets it.
        std::string expected;
    };
    Record data = Record{{"description", "one person"}, {"score", 0.5}};
    const std::vector<Row> rows = {
        {task(count(7), P::HIGH), "register_object_count(args=(7, 'loc', 'cam-1', {'object_count': 2}), kwargs={})"},
        {task(calls::RegisterEvent{7, "loc", "cam-1", nullptr, true, data, "2024-01-02 03:04:05+00:00"}, P::HIGH),
         "register_event(args=(7, 'loc', 'cam-1', None, True, {'description': 'one person', 'score': 0.5}, "
         "'2024-01-02 03:04:05+00:00'), kwargs={})"},
        {task(calls::RegisterViolation{"org", "loc", "cam-1", "a.jpg", "b.jpg", "", data, "2024-01-02 03:04:05+00:00"},
              P::HIGH),
         "register_violation(args=('org', 'loc', 'cam-1', 'a.jpg', 'b.jpg', '', {'description': 'one person', "
         "'score': 0.5}, '2024-01-02 03:04:05+00:00'), kwargs={})"},
        {upload(P::LOW, 123456, "org/cam/frame.jpg"),
         "s3_upload_file(args=(), kwargs={'source': <123456 bytes>, 'destination_path': 'org/cam/frame.jpg', "
         "'content_type': 'image/jpeg'})"},
        {task(calls::S3UploadFile{"/tmp/clip.mp4", "org/cam/VID.mp4", "video/mp4", true}, P::LOW),
         "s3_upload_file(args=(), kwargs={'source': '/tmp/clip.mp4', 'destination_path': 'org/cam/VID.mp4', "
         "'content_type': 'video/mp4', 'delete_source': True})"},
    };
    for (const auto& r : rows) {
        const auto text = call_text(r.t);
        EXPECT_EQ(text, r.expected);
        EXPECT_EQ(text.find("secret-token"), std::string::npos);
    }
}

TEST(TaskWire, ATaskTravelsWhole) {
    // Joins the parts into one contiguous string, since the decoder takes the whole message.
    const auto round_trip = [](const Task& t) {
        const TaskWire wire = encode_task(t);
        std::string message;
        for (auto part : wire.parts()) message += part;
        return decode_task(message);
    };
    // 70000 does not fit in 16 bits: a length cut to two bytes would come back as 4464.
    Task t = upload(P::MEDIUM, 70000, "k");
    // False is the default, so only true shows that the flag itself travels.
    std::get<calls::S3UploadFile>(t.call).delete_source = true;
    Task back = round_trip(t);
    EXPECT_EQ(back.op(), TaskOp::s3_upload_file);
    EXPECT_EQ(back.client, t.client);
    EXPECT_TRUE(back.call == t.call);
    EXPECT_EQ(back.priority, P::MEDIUM);
    EXPECT_EQ(blob_bytes(back), 70000u);

    // Buffers anywhere in the arguments, an empty one included, travel beside the record.
    t = task(calls::RegisterViolation{1.5, "loc", "cam", "a.jpg", "b.jpg", Record::binary({}),
                                      Record{{"nested", {1, Record::binary({1, 2, 3})}}},
                                      "2024-01-02 03:04:05.000006+00:00"},
             P::HIGH);
    // The empty source counts as a buffer of its own beside the nested one; the byte total checked
    // below is therefore 0 + 3.
    EXPECT_EQ(encode_task(t).blobs.size(), 2u);
    back = round_trip(t);
    EXPECT_TRUE(back.call == t.call);
    EXPECT_EQ(call_args(back.call).args, call_args(t.call).args);
    EXPECT_EQ(blob_bytes(back), 3u);

    EXPECT_THROW(decode_task("not a task"), Error);
}

// Broken queue messages, made from a good one. The message starts with the record's length
// (8 bytes, little-endian) and the record in CBOR; its byte buffers follow.
TEST(TaskWire, ABrokenMessageIsAClearError) {
    const auto joined = [](const TaskWire& w) {
        std::string m;
        for (auto part : w.parts()) m += part;
        return m;
    };
    // Lowest byte first: u64(3) is the byte 3 followed by seven zero bytes.
    const auto u64 = [](std::uint64_t v) {
        std::string out;
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        return out;
    };
    const Task t = upload(P::LOW, 3, "k");  // one buffer
    const std::string good = joined(encode_task(t));
    std::uint64_t meta_size = 0;
    // Reads the length back from the highest byte down. The cast to unsigned char keeps a byte of
    // 0x80 or more from being sign-extended and spoiling the sum.
    for (int i = 7; i >= 0; --i) meta_size = (meta_size << 8) | static_cast<unsigned char>(good[i]);
    ASSERT_LT(8 + meta_size, good.size());
    const std::string meta = good.substr(8, meta_size);
    const std::string rest = good.substr(8 + meta_size);  // buffer count, lengths, buffers
    // Pins the layout the rows below cut into: 8 bytes of count, 8 of length and 3 of data, 19 in
    // all.
    ASSERT_EQ(rest, u64(1) + u64(3) + "\xff\xff\xff");
    // The same buffers under a changed record.
    const auto with_record = [&](const std::function<void(Record&)>& change) {
        // `store` keeps a CBOR tag on a byte string as its subtype, which to_cbor writes out
        // again. The parser's default is to throw on a tag.
        Record r = Record::from_cbor(meta, true, true, Record::cbor_tag_handler_t::store);
        change(r);
        const auto cbor = Record::to_cbor(r);
        // The length is taken from the new record, because a change usually alters its size; a
        // stale one would make every such row fail as a framing error instead.
        return u64(cbor.size()) + std::string(cbor.begin(), cbor.end()) + rest;
    };
    // Control case: without it, a row below could fail because of the rebuilding and not because
    // of its change.
    ASSERT_TRUE(decode_task(with_record([](Record&) {})).call == t.call);  // the rebuilt form decodes

    struct Row {
        const char* name;
        std::string message;
        // Only a part of the error text, so wording around it may change.
        std::string says;
    };
    // Cuts are counted from the start of the message. For the buffer lengths, 8 + meta_size + 12
    // keeps the 8-byte count and 4 of the 8 bytes of the only length.
    const std::vector<Row> rows = {
        {"empty", "", "truncated"},
        {"cut inside the record's length", good.substr(0, 5), "truncated"},
        {"cut inside the record", good.substr(0, 8 + meta_size / 2), "truncated"},
        {"record longer than the message", u64(1u << 30) + meta, "truncated"},
        {"cut inside the buffer lengths", good.substr(0, 8 + meta_size + 12), "truncated"},
        {"cut inside a buffer", good.substr(0, good.size() - 1), "truncated"},
        {"trailing bytes", good + "x", "trailing bytes"},
        {"a reference to a buffer not sent", u64(meta_size) + meta + u64(0), "bad buffer reference"},
        {"record that is not CBOR", u64(meta_size) + std::string(meta_size, '\xff') + rest, "malformed task"},
        {"unknown priority", with_record([](Record& r) { r["priority"] = "URGENT"; }), "unknown priority 'URGENT'"},
        {"priority in lower case", with_record([](Record& r) { r["priority"] = "low"; }), "unknown priority 'low'"},
        {"unknown operation", with_record([](Record& r) { r["op"] = "drop_tables"; }),
         "unknown task operation 'drop_tables'"},
        {"no operation", with_record([](Record& r) { r.erase("op"); }), "malformed task"},
        {"arguments not a list", with_record([](Record& r) { r["args"] = "x"; }), "bad task arguments"},
        {"arguments that do not fit their operation",
         with_record([](Record& r) {
             // Three positional values fill all parameters but `data`. The upload's keyword
             // arguments are cleared, as their names would be unknown to this operation.
             r["op"] = "register_object_count";
             r["args"] = Record::array({1, 2, 3});
             r["kwargs"] = Record::object();
         }),
         "register_object_count() missing required argument: 'data'"},
    };
    for (const auto& row : rows) {
        // A try block instead of EXPECT_THROW gives access to the message. ADD_FAILURE does not
        // return, so the remaining rows still run.
        try {
            decode_task(row.message);
            ADD_FAILURE() << row.name << ": decoded";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(row.says), std::string::npos) << row.name << ": " << e.what();
        }
    }
}

TEST(TaskCall, TheQueuedArgumentsBindByPositionAndByName) {
    // Positional and keyword arguments bind as a call would, defaults filled in.
    const auto upload = std::get<calls::S3UploadFile>(bind_call(
        TaskOp::s3_upload_file, Record::array({"/tmp/x"}), Record{{"content_type", "video/mp4"}, {"destination_path", "k"}}));
    EXPECT_EQ(upload.source, "/tmp/x");
    EXPECT_EQ(upload.destination_path, "k");
    EXPECT_EQ(upload.content_type, "video/mp4");
    EXPECT_FALSE(upload.delete_source);
    const auto counted =
        std::get<calls::RegisterObjectCount>(bind_call(TaskOp::register_object_count, Record::array({1, 2}),
                                                       Record{{"data", {{"n", 1}}}, {"camera_id", 3}}));
    // The two positional values took the organization and location, leaving the camera and data to
    // be bound by name, in whatever order they are given.
    EXPECT_EQ(counted.camera_id, 3);
    EXPECT_EQ(counted.data, Record({{"n", 1}}));

    struct Row {
        TaskOp op;
        Record args;
        Record kwargs;
    };
    const std::vector<Row> rows = {
        {TaskOp::register_object_count, Record::array({1, 2, 3}), Record::object()},           // one missing
        {TaskOp::register_object_count, Record::array({1, 2, 3, 4, 5}), Record::object()},     // one too many
        {TaskOp::s3_upload_file, Record::array({"a"}), Record{{"source", "b"}}},               // twice
        {TaskOp::s3_upload_file, Record::array(), Record{{"sauce", "b"}}},                     // unknown name
        {TaskOp::s3_upload_file, Record::array({"/tmp/x", 5, "video/mp4"}), Record::object()}, // key not a text
    };
    for (const auto& r : rows) EXPECT_THROW(bind_call(r.op, r.args, r.kwargs), ValueError) << r.args << r.kwargs;
}

TEST(TaskQueues, FirstInFirstOutPerPriority) {
    TaskQueues q(1 << 30);
    // Pushes alternate between priorities, so order must hold within each queue regardless of what
    // arrives in between.
    for (int i = 0; i < 3; ++i) {
        q.push(task(count(i), P::HIGH));
        q.push(task(count(10 + i), P::LOW));
    }
    EXPECT_EQ(q.size(P::HIGH), 3u);
    EXPECT_EQ(q.size(P::MEDIUM), 0u);
    // The optional must hold a task; it is dereferenced unchecked.
    const auto organization = [](const std::optional<Task>& t) {
        return std::get<calls::RegisterObjectCount>(t->call).organization_id;
    };
    for (int i = 0; i < 3; ++i) EXPECT_EQ(organization(q.take(P::HIGH)), i);
    EXPECT_FALSE(q.take(P::HIGH).has_value());
    EXPECT_EQ(organization(q.take(P::LOW)), 10);
}

TEST(TaskQueues, OverTheBudgetOldestLowBlobsGoFirstThenMediumNeverHigh) {
    TaskQueues q(1000);
    q.push(upload(P::HIGH, 400, "h1"));
    q.push(upload(P::MEDIUM, 200, "m1"));
    q.push(task(calls::S3UploadFile{"/clip.mp4", "clip", "video/mp4"}, P::LOW));  // no blob
    q.push(upload(P::LOW, 200, "l1"));
    q.push(upload(P::LOW, 100, "l2"));
    // 400 + 200 + 200 + 100; the clip given by its path adds nothing.
    EXPECT_EQ(q.held_bytes(), 900u);

    // 300 more is 200 over: the oldest LOW blob (200) goes; the clip path is no blob and stays.
    auto d = q.push(upload(P::MEDIUM, 300, "m2"));
    EXPECT_EQ(d.tasks, 1u);
    EXPECT_EQ(d.bytes, 200u);
    // 900 + 300 - 200 lands exactly on the budget, which is allowed: dropping stops once the total
    // is no longer above it.
    EXPECT_EQ(q.held_bytes(), 1000u);
    EXPECT_EQ(q.size(P::LOW), 2u);

    // 150 more: the last LOW blob is not enough, so MEDIUM's oldest goes too.
    d = q.push(upload(P::HIGH, 150, "h2"));
    // 1000 + 150 = 1150. Dropping l2 (100) leaves 1050, still over, so m1 (200) goes as well and
    // 850 remain.
    EXPECT_EQ(d.tasks, 2u);
    EXPECT_EQ(d.bytes, 300u);
    EXPECT_EQ(q.held_bytes(), 850u);
    // Taking m2 also releases its 300 bytes, leaving 550 for the next step.
    EXPECT_EQ(std::get<calls::S3UploadFile>(q.take(P::MEDIUM)->call).destination_path, "m2");

    // HIGH is never dropped, even alone over the budget.
    d = q.push(upload(P::HIGH, 5000, "h3"));
    // By now only the blobless clip is left outside HIGH, so there is nothing to drop and the
    // total may exceed the budget: 550 + 5000 = 5550.
    EXPECT_EQ(d.tasks, 0u);
    EXPECT_EQ(q.size(P::HIGH), 3u);
    EXPECT_EQ(q.held_bytes(), 5550u);
    EXPECT_EQ(std::get<calls::S3UploadFile>(q.take(P::LOW)->call).destination_path, "clip");
}

}  // namespace
}  // namespace tavik
