#include "runtime/ipcqueue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "runtime/statstable.hpp"

namespace tavik {
namespace {

std::string pattern(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
    return s;
}

TEST(IpcQueue, MessagesArriveWholeAndInOrderWhateverTheirSize) {
    IpcQueue q;
    // Empty, inline, at the inline limit, just past it, and several MB (an image or a clip).
    const std::vector<std::string> msgs = {"",
                                           "print hello world",
                                           pattern(IpcQueue::kInlineLimit, 'a'),
                                           pattern(IpcQueue::kInlineLimit + 1, 'b'),
                                           pattern(3 * 1024 * 1024, 'c'),
                                           std::string("with\0nul", 8)};
    for (const auto& m : msgs) ASSERT_EQ(q.put(m), IpcQueue::PutResult::Sent);
    for (const auto& m : msgs) {
        auto got = q.take();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, m);
    }
    EXPECT_FALSE(q.take().has_value());
}

TEST(IpcQueue, ManyProducerThreadsKeepTheirOwnOrder) {
    IpcQueue q;
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&q, t] {
            for (int i = 0; i < kEach; ++i) {
                while (q.put(std::to_string(t) + ":" + std::to_string(i)) != IpcQueue::PutResult::Sent) {
                    std::this_thread::yield();
                }
            }
        });
    }
    std::vector<int> next(kThreads, 0);
    int received = 0;
    while (received < kThreads * kEach) {
        auto m = q.take();
        if (!m) continue;
        const auto colon = m->find(':');
        const int t = std::stoi(m->substr(0, colon));
        EXPECT_EQ(std::stoi(m->substr(colon + 1)), next[t]++);
        ++received;
    }
    for (auto& p : producers) p.join();
}

TEST(IpcQueue, AFullQueueRefusesInsteadOfWaiting) {
    IpcQueue q;
    const std::string chunk = pattern(IpcQueue::kInlineLimit, 'x');
    IpcQueue::PutResult r = IpcQueue::PutResult::Sent;
    int sent = 0;
    const auto start = std::chrono::steady_clock::now();
    while (sent < 100000 && (r = q.put(chunk)) == IpcQueue::PutResult::Sent) ++sent;
    EXPECT_EQ(r, IpcQueue::PutResult::Full);
    EXPECT_GT(sent, 0);
    // A put that waited for room would never return: filling takes moments even on a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // Draining makes room again.
    ASSERT_TRUE(q.take().has_value());
    EXPECT_EQ(q.put("again"), IpcQueue::PutResult::Sent);
}

TEST(IpcQueue, AGoneConsumerIsReportedToProducers) {
    IpcQueue q;
    ASSERT_EQ(q.put("before"), IpcQueue::PutResult::Sent);
    q.close_consumer_end();
    EXPECT_EQ(q.put("after"), IpcQueue::PutResult::Gone);
    EXPECT_EQ(q.put(pattern(IpcQueue::kInlineLimit * 4, 'z')), IpcQueue::PutResult::Gone);
}

TEST(StatsTable, GetKeysAndUpdateWithIdsComparedByTheirJsonText) {
    for (bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "shared" : "in-process");
        auto t = shared ? StatsTable::create() : StatsTable::create_local();
        EXPECT_EQ(t.get(5, Record::object()), Record::object());
        EXPECT_TRUE(t.keys().empty());

        t.update(5, Record{{"fps", 10.0}, {"original_fps", 25.0}});
        t.update("5", Record{{"fps", 5.0}});
        EXPECT_EQ(t.get(5)["original_fps"], 25.0);
        EXPECT_EQ(t.get("5"), (Record{{"fps", 5.0}}));

        // update replaces a value whole and keeps the key's place.
        t.update({{5, Record{{"processing_fps", 9}}}, {"cam-b", Record{{"fps", 1.5}}}});
        EXPECT_EQ(t.get(5), (Record{{"processing_fps", 9}}));
        const std::vector<Record> keys = {5, "5", "cam-b"};
        EXPECT_EQ(t.keys(), keys);
        EXPECT_EQ(t.get("missing"), nullptr);
    }
}

TEST(StatsTable, RefusesWhatDoesNotFit) {
    auto t = StatsTable::create_local();
    EXPECT_THROW(t.update(std::string(StatsTable::kKeyMax + 1, 'k'), 1), Error);
    EXPECT_THROW(t.update("k", std::string(StatsTable::kValueMax, 'v')), Error);
    for (std::size_t i = 0; i < StatsTable::kSlots; ++i) t.update(static_cast<int>(i), 0);
    EXPECT_THROW(t.update("one-more", 0), Error);
    t.update(7, 1);  // an existing key still updates
    EXPECT_EQ(t.get(7), 1);
}

}  // namespace
}  // namespace tavik
