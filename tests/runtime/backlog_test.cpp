// A producer's backlog on its own: the order it sends in and how it stays bounded.
#include "runtime/backlog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace tavik
