#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/errors.hpp"

namespace tavik {
namespace {

using P = TaskPriority;

ClientSnapshot snapshot() {
    return ClientSnapshot{"http://127.0.0.1:9", "Bearer secret-token",
                          http::HeaderMap{{"X-Requested-With", "XMLHttpRequest"}, {"Authorization", "Bearer secret-token"}}};
}

Task task(TaskOp op, P p, Record args = Record::array(), Record kwargs = Record::object()) {
    return Task{TaskFunc(op, snapshot()), std::move(args), std::move(kwargs), p};
}

Task upload(P p, std::size_t bytes, std::string key) {
    Record kw = Record::object();
    kw["source"] = Record::binary(std::vector<std::uint8_t>(bytes, 0xff));
    kw["destination_path"] = std::move(key);
    kw["content_type"] = "image/jpeg";
    return task(TaskOp::s3_upload_file, p, Record::array(), kw);
}

TEST(TaskPriority, NamesAndWeights) {
    EXPECT_EQ(priority_name(P::HIGH), "HIGH");
    EXPECT_EQ(priority_name(P::MEDIUM), "MEDIUM");
    EXPECT_EQ(priority_name(P::LOW), "LOW");
    EXPECT_EQ(priority_weight(P::HIGH), 0.6);
    EXPECT_EQ(priority_weight(P::MEDIUM), 0.3);
    EXPECT_EQ(priority_weight(P::LOW), 0.1);
}

TEST(TaskDraw, WeightedChoiceOverTheQueuesThatHoldTasks) {
    struct Row {
        std::array<bool, 3> available;
        double u;
        std::optional<P> expected;
    };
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
    EXPECT_EQ(worker_info_text(16, 3, {2, 0, 1}, 7, 1),
              " \\\nWorker Size: 16\n \\\nTask Queue Size: 3\n \\\nPriority Queue Sizes: HIGH: 2, MEDIUM: 0, LOW: 1\n"
              " \\\nProcessed Tasks: 7\n \\\nFailed Tasks: 1\n \\\n        ");
    const std::string first = worker_info_text(40, 0, {0, 0, 0}, 0, 0);
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 11);
    EXPECT_EQ(first.substr(first.size() - 9), "\n        ");
}

TEST(TaskText, SubmissionFormShowsCallsWithoutBytesOrToken) {
    struct Row {
        Task t;
        std::string expected;
    };
    Record data = Record{{"description", "one person"}, {"score", 0.5}};
    const std::vector<Row> rows = {
        {task(TaskOp::register_object_count, P::HIGH), "register_object_count(args=(), kwargs={})"},
        {task(TaskOp::register_object_count, P::HIGH, Record::array({7})), "register_object_count(args=(7,), kwargs={})"},
        {task(TaskOp::register_event, P::HIGH, Record::array({7, "loc", "cam-1", nullptr, true, data})),
         "register_event(args=(7, 'loc', 'cam-1', None, True, {'description': 'one person', 'score': 0.5}), "
         "kwargs={})"},
        {upload(P::LOW, 123456, "org/cam/frame.jpg"),
         "s3_upload_file(args=(), kwargs={'source': <123456 bytes>, 'destination_path': 'org/cam/frame.jpg', "
         "'content_type': 'image/jpeg'})"},
    };
    for (const auto& r : rows) {
        const auto text = call_text(r.t);
        EXPECT_EQ(text, r.expected);
        EXPECT_EQ(text.find("secret-token"), std::string::npos);
    }
}

TEST(TaskWire, ATaskTravelsWhole) {
    Task t = upload(P::MEDIUM, 70000, "k");
    t.kwargs["delete_source"] = true;
    // Buffers anywhere in the arguments, an empty one included, travel beside the record.
    t.args = Record::array({"2024-01-02 03:04:05.000006+00:00", 1.5,
                            Record{{"nested", {1, Record::binary({1, 2, 3})}}}, Record::binary({})});
    const TaskWire wire = encode_task(t);
    std::string message;
    for (auto part : wire.parts()) message += part;
    const Task back = decode_task(message);
    EXPECT_EQ(back.func.op, TaskOp::s3_upload_file);
    EXPECT_EQ(back.func.client, t.func.client);
    EXPECT_EQ(back.args, t.args);
    EXPECT_EQ(back.kwargs, t.kwargs);
    EXPECT_EQ(back.priority, P::MEDIUM);
    EXPECT_EQ(blob_bytes(back), 70003u);
    EXPECT_EQ(wire.blobs.size(), 3u);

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
    const auto u64 = [](std::uint64_t v) {
        std::string out;
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        return out;
    };
    const Task t = upload(P::LOW, 3, "k");  // one buffer
    const std::string good = joined(encode_task(t));
    std::uint64_t meta_size = 0;
    for (int i = 7; i >= 0; --i) meta_size = (meta_size << 8) | static_cast<unsigned char>(good[i]);
    ASSERT_LT(8 + meta_size, good.size());
    const std::string meta = good.substr(8, meta_size);
    const std::string rest = good.substr(8 + meta_size);  // buffer count, lengths, buffers
    ASSERT_EQ(rest, u64(1) + u64(3) + "\xff\xff\xff");
    // The same buffers under a changed record.
    const auto with_record = [&](const std::function<void(Record&)>& change) {
        Record r = Record::from_cbor(meta, true, true, Record::cbor_tag_handler_t::store);
        change(r);
        const auto cbor = Record::to_cbor(r);
        return u64(cbor.size()) + std::string(cbor.begin(), cbor.end()) + rest;
    };
    ASSERT_EQ(decode_task(with_record([](Record&) {})).kwargs, t.kwargs);  // the rebuilt form decodes

    struct Row {
        const char* name;
        std::string message;
        std::string says;
    };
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
    };
    for (const auto& row : rows) {
        try {
            decode_task(row.message);
            ADD_FAILURE() << row.name << ": decoded";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(row.says), std::string::npos) << row.name << ": " << e.what();
        }
    }
}

TEST(TaskCall, ArgumentsThatDoNotFitTheOperationFailBeforeAnyRequest) {
    // The snapshot points at a closed port: a bound call would fail with an HTTP error.
    const std::vector<Task> rows = {
        task(TaskOp::register_object_count, P::HIGH, Record::array({1, 2, 3})),           // one missing
        task(TaskOp::register_object_count, P::HIGH, Record::array({1, 2, 3, 4, 5})),     // one too many
        task(TaskOp::s3_upload_file, P::LOW, Record::array({"a"}), Record{{"source", "b"}}),  // twice
        task(TaskOp::s3_upload_file, P::LOW, Record::array(), Record{{"sauce", "b"}}),      // unknown name
        task(TaskOp::s3_upload_file, P::LOW, Record::array({"/tmp/x", 5, "video/mp4"})),    // key not a text
    };
    for (const auto& t : rows) EXPECT_THROW(run_task(t), ValueError) << call_text(t);
}

TEST(TaskQueues, FirstInFirstOutPerPriority) {
    TaskQueues q(1 << 30);
    for (int i = 0; i < 3; ++i) {
        q.push(task(TaskOp::register_object_count, P::HIGH, Record::array({i})));
        q.push(task(TaskOp::register_object_count, P::LOW, Record::array({10 + i})));
    }
    EXPECT_EQ(q.size(P::HIGH), 3u);
    EXPECT_EQ(q.size(P::MEDIUM), 0u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(q.take(P::HIGH)->args[0], i);
    EXPECT_FALSE(q.take(P::HIGH).has_value());
    EXPECT_EQ(q.take(P::LOW)->args[0], 10);
}

TEST(TaskQueues, OverTheBudgetOldestLowBlobsGoFirstThenMediumNeverHigh) {
    TaskQueues q(1000);
    q.push(upload(P::HIGH, 400, "h1"));
    q.push(upload(P::MEDIUM, 200, "m1"));
    q.push(task(TaskOp::s3_upload_file, P::LOW, Record::array({"/clip.mp4", "clip", "video/mp4"})));  // no blob
    q.push(upload(P::LOW, 200, "l1"));
    q.push(upload(P::LOW, 100, "l2"));
    EXPECT_EQ(q.held_bytes(), 900u);

    // 300 more is 200 over: the oldest LOW blob (200) goes; the clip path is no blob and stays.
    auto d = q.push(upload(P::MEDIUM, 300, "m2"));
    EXPECT_EQ(d.tasks, 1u);
    EXPECT_EQ(d.bytes, 200u);
    EXPECT_EQ(q.held_bytes(), 1000u);
    EXPECT_EQ(q.size(P::LOW), 2u);

    // 150 more: the last LOW blob is not enough, so MEDIUM's oldest goes too.
    d = q.push(upload(P::HIGH, 150, "h2"));
    EXPECT_EQ(d.tasks, 2u);
    EXPECT_EQ(d.bytes, 300u);
    EXPECT_EQ(q.held_bytes(), 850u);
    EXPECT_EQ(q.take(P::MEDIUM)->kwargs["destination_path"], "m2");

    // HIGH is never dropped, even alone over the budget.
    d = q.push(upload(P::HIGH, 5000, "h3"));
    EXPECT_EQ(d.tasks, 0u);
    EXPECT_EQ(q.size(P::HIGH), 3u);
    EXPECT_EQ(q.held_bytes(), 5550u);
    EXPECT_EQ(q.take(P::LOW)->args[1], "clip");
}

}  // namespace
}  // namespace tavik
