// The push client's event queue: its bounds in count and bytes, what goes first when one is
// passed (an event superseded by a later one of its key, then one without a key, then the
// newcomer) and what never goes (an event marked to be kept, which replaces its key's).
#include <thread>

#include <gtest/gtest.h>

#include "listener/event_queue.hpp"

namespace tavik::pusher {
namespace {

struct Push {
    const char* name;  // the event's name, to tell them apart
    const char* key;
    std::size_t bytes;
    bool keep = false;
};

std::vector<std::string> drain(EventQueue& q) {
    std::vector<std::string> names;
    while (q.size() > 0) names.push_back(q.pop()->event);
    return names;
}

TEST(EventQueue, DropsSupersededThenKeylessEventsThenRefusesTheNewcomer) {
    struct Row {
        const char* what;
        std::size_t max_items, max_bytes;
        std::vector<Push> pushes;
        std::vector<std::string> left;
        std::size_t dropped;
    };
    const std::vector<Row> rows = {
        {"within its bounds nothing goes", 3, 100, {{"a1", "a", 10}, {"a2", "a", 10}, {"x", "", 10}}, {"a1", "a2", "x"}, 0},
        {"the oldest superseded event goes first, before an older keyless one",
         3, 100, {{"x", "", 1}, {"b1", "b", 1}, {"a1", "a", 1}, {"b2", "b", 1}}, {"x", "a1", "b2"}, 1},
        {"superseded ones go oldest first, whatever their key",
         4, 100, {{"a1", "a", 1}, {"b1", "b", 1}, {"a2", "a", 1}, {"x", "", 1}, {"a3", "a", 1}, {"b2", "b", 1}},
         {"a2", "x", "a3", "b2"}, 2},
        {"then keyless events, oldest first", 2, 100, {{"x1", "", 1}, {"a1", "a", 1}, {"x2", "", 1}}, {"a1", "x2"}, 1},
        {"the byte bound, too", 10, 25, {{"x1", "", 10}, {"x2", "", 10}, {"a1", "a", 10}}, {"x2", "a1"}, 1},
        {"an event that alone passes the byte bound is refused", 10, 25, {{"a1", "a", 10}, {"a2", "a", 40}}, {}, 2},
        {"full of the newest events of their keys, the newcomer is refused",
         2, 100, {{"a1", "a", 1}, {"b1", "b", 1}, {"c1", "c", 1}, {"a2", "a", 1}}, {"b1", "a2"}, 2},
        {"kept events stay over the bound; the newcomer that is not kept is refused",
         2, 100, {{"k", "", 1, true}, {"a1", "a", 1}, {"b1", "b", 1}, {"k2", "", 1, true}}, {"k", "a1", "k2"}, 1},
        {"a kept event replaces the one of its key still waiting, uncounted",
         10, 100, {{"c1", "conn", 5, true}, {"x", "", 1}, {"c2", "conn", 7, true}}, {"x", "c2"}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EventQueue q(row.max_items, row.max_bytes);
        std::size_t dropped = 0;
        for (const auto& p : row.pushes) dropped += q.push({p.name, p.key, p.bytes, p.keep, {}});
        EXPECT_EQ(dropped, row.dropped);
        std::size_t bytes = 0;
        for (const auto& p : row.pushes)
            for (const auto& name : row.left) bytes += name == p.name ? p.bytes : 0;
        EXPECT_EQ(q.bytes(), bytes);
        EXPECT_EQ(drain(q), row.left);
        EXPECT_EQ(q.bytes(), 0u);
    }
}

TEST(EventQueue, PopWaitsForAnEventAndCloseEndsIt) {
    EventQueue q(4, 100);
    std::optional<EventQueue::Item> got;
    std::thread waiter([&] { got = q.pop(); });
    q.push({"a1", "a", 1, false, {}});
    waiter.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->event, "a1");
    // Popped events no longer count: the key's next event is the newest again.
    q.push({"a2", "a", 1, false, {}});
    EXPECT_EQ(q.push({"x", "", 1, false, {}}), 0u);

    std::thread closed([&] {
        q.pop();
        q.pop();
        got = q.pop();
    });
    q.close();
    closed.join();
    EXPECT_FALSE(got);
    EXPECT_EQ(q.push({"late", "", 1, false, {}}), 0u);
    EXPECT_EQ(q.size(), 0u);
}

}  // namespace
}  // namespace tavik::pusher
