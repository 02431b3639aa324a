// A producer's backlog on its own: the order it sends in and how it stays bounded; and the
// sender that holds it, against a real queue whose consumer is this test.
#include "runtime/backlog.hpp"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <string>
#include <vector>

#include "runtime/ipcqueue.hpp"
#include "runtime/shm.hpp"
#include "runtime/task.hpp"
#include "tests/runtime/support.hpp"

namespace tavik {
namespace {

constexpr auto H = TaskPriority::HIGH;
constexpr auto M = TaskPriority::MEDIUM;
constexpr auto L = TaskPriority::LOW;

struct Put {
    std::string name;
    TaskPriority priority;
    std::size_t bytes;
};

std::vector<std::string> drain(TaskBacklog& b) {
    std::vector<std::string> out;
    while (auto m = b.take_oldest()) out.push_back(*m);
    return out;
}

TEST(TaskBacklog, SendsInTheOrderPutWhateverThePriority) {
    TaskBacklog b(1 << 20, 100);
    for (const auto& [name, p] : std::vector<std::pair<std::string, TaskPriority>>{
             {"a", H}, {"b", L}, {"c", M}, {"d", H}, {"e", L}}) {
        b.push(name, p, 10);
    }
    EXPECT_EQ(b.size(), 5u);
    EXPECT_EQ(b.held_bytes(), 50u);
    EXPECT_EQ(drain(b), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(b.held_bytes(), 0u);
}

TEST(TaskBacklog, StaysWithinItsBudgetAndItsCount) {
    struct Row {
        const char* what;
        std::uint64_t budget;
        std::size_t max_tasks;
        std::vector<Put> puts;
        std::size_t over_budget;  // uploads dropped for bytes
        std::size_t over_count;   // tasks dropped for the count
        std::vector<std::string> left;
    };
    const std::vector<Row> rows = {
        {"bytes: the oldest LOW upload goes first",
         1000, 100,
         {{"l1", L, 600}, {"m1", M, 300}, {"h1", H, 0}, {"l2", L, 300}},
         1, 0, {"m1", "h1", "l2"}},
        {"bytes: then MEDIUM; uploads without bytes and HIGH stay",
         1000, 100,
         {{"clip", L, 0}, {"m1", M, 500}, {"m2", M, 400}, {"h1", H, 300}},
         1, 0, {"clip", "m2", "h1"}},
        {"bytes: HIGH alone may pass the budget",
         100, 100,
         {{"h1", H, 80}, {"h2", H, 80}},
         0, 0, {"h1", "h2"}},
        {"count: the oldest LOW, then the oldest MEDIUM makes room",
         1 << 20, 3,
         {{"h1", H, 0}, {"l1", L, 5}, {"m1", M, 5}, {"l2", L, 5}, {"h2", H, 0}, {"h3", H, 0}},
         0, 3, {"h1", "h2", "h3"}},
        {"count: with only HIGH held, the newest task is refused",
         1 << 20, 2,
         {{"h1", H, 0}, {"h2", H, 0}, {"h3", H, 0}, {"l1", L, 5}},
         0, 2, {"h1", "h2"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TaskBacklog b(row.budget, row.max_tasks);
        std::size_t over_budget = 0, over_count = 0;
        for (const auto& p : row.puts) {
            const auto d = b.push(p.name, p.priority, p.bytes);
            over_budget += d.over_budget.tasks;
            over_count += d.over_count;
        }
        EXPECT_EQ(over_budget, row.over_budget);
        EXPECT_EQ(over_count, row.over_count);
        EXPECT_EQ(drain(b), row.left);
    }
}

// Tasks put while held ones are still going out queue up behind them, even when the socket
// would take them at once: the consumer gets a producer's tasks in the order they were put.
TEST(TaskSender, TasksPutWhileTheBacklogDrainsStayBehindIt) {
    IpcQueue queue;
    SharedFlag stop;
    TaskSender sender(queue, stop);
    int put = 0;
    const auto put_one = [&] {
        sender.send(Task{ClientSnapshot{"http://127.0.0.1:9", "", {}},
                         calls::RegisterObjectCount{put++, "loc-1", "cam-1", Record::object()}});
    };
    std::vector<int> got;
    // Takes up to `at_most` messages once one is waiting; how many it took.
    const auto take = [&](int at_most) {
        pollfd ready{queue.consumer_fd(), POLLIN, 0};
        if (::poll(&ready, 1, 1000) != 1) return 0;
        int n = 0;
        for (; n < at_most; ++n) {
            const auto m = queue.take();
            if (!m) break;
            got.push_back(std::get<calls::RegisterObjectCount>(decode_task(*m).call).organization_id.get<int>());
        }
        return n;
    };
    while (sender.held() == 0 && put < 1000000) put_one();  // until the socket is full
    ASSERT_GT(sender.held(), 0u);
    for (int i = 0; i < 200; ++i) put_one();
    // The consumer makes room for two at a time and the producer puts one more each time, until
    // nothing is held any more: on the way the last held task waits alone for room.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (sender.held() > 0 && std::chrono::steady_clock::now() < deadline) {
        if (take(2) > 0) put_one();
    }
    ASSERT_EQ(sender.held(), 0u);
    while (got.size() < static_cast<std::size_t>(put) && std::chrono::steady_clock::now() < deadline) take(put);
    std::vector<int> expected(static_cast<std::size_t>(put));
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(got, expected);
}

// A producer whose queue no process reads any more (its agent is gone) drops what it puts, with
// one notice however many it drops; once the queue has stopped, silently.
TEST(TaskSender, AQueueNobodyReadsDropsWithOneNoticeAndAStoppedOneSilently) {
    testing::TempDir dir;
    const std::string console = testing::path_in(dir, "console");
    IpcQueue queue;
    queue.close_consumer_end();
    SharedFlag stop;
    const auto put_three = [&] {
        TaskSender sender(queue, stop);
        testing::RedirectFd to_file(STDOUT_FILENO, console);
        for (int i = 0; i < 3; ++i)
            sender.send(Task{ClientSnapshot{"http://127.0.0.1:9", "", {}},
                             calls::RegisterObjectCount{i, "loc-1", "cam-1", Record::object()}});
        EXPECT_EQ(sender.held(), 0u);
    };
    put_three();
    EXPECT_EQ(testing::read_file(console), "\x1b[91m[X] Task queue worker is gone; dropping tasks\x1b[0m\n");
    stop.set();
    put_three();
    EXPECT_EQ(testing::read_file(console), "\x1b[91m[X] Task queue worker is gone; dropping tasks\x1b[0m\n");
}

}  // namespace
}  // namespace tavik
