// The two bounds of every request (silence on the wire, and the whole exchange) against a test
// backend that trickles its replies or reads an upload slowly, and the process's stop, which
// ends a request on whichever thread it runs.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>

#include "backend/api.hpp"
#include "tests/backend/api_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ApiTest;

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    std::mt19937 gen(11);
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

// The process's checks as the test left them: unset again for the next test.
struct StopChecks {
    ~StopChecks() {
        API::set_stop_check({});
        API::set_abandon_check({});
    }
};

// A reply trickled a byte every 200 ms never goes silent for the 60-s silence bound; each kind of
// request ends at its own limit on the whole exchange instead.
TEST_F(ApiTest, TrickledExchangesEndAtTheirWholeExchangeLimit) {
    API api = signed_in();
    testing::TempDir dir;
    const auto clip = dir.write("clip.mp4", random_bytes(256 * 1024));
    struct Row {
        const char* name;
        const char* route;
        Record reply;
        std::function<void(API&)> call;
    };
    const Record trickle{{"drip_ms", 200}, {"drip_bytes", 1}};
    const std::vector<Row> rows = {
        {"record fetch", "GET /organizations/weights", trickle, [](API& a) { a.get_weights(); }},
        {"report", "POST /event-logs", Record{{"status", 200}, {"body", std::string(100, ' ')}, {"drip_ms", 200}},
         [](API& a) { a.register_event("org-1", "loc-1", "cam-1", "a.jpg", "b.jpg", Record::object(), "now"); }},
        {"log post", "POST /app-logs", Record{{"status", 200}, {"body", std::string(100, ' ')}, {"drip_ms", 200}},
         [](API& a) { a.send_log(Record{{"message", "m"}}); }},
        // Storage that takes a byte here and there: acknowledged bytes keep moving, never all.
        {"upload", "PUT /storage/{rest}", Record{{"read_rate", 2048}},
         [&](API& a) { a.s3_upload_file(clip.string(), "org-1/clips/slow.mp4", "video/mp4"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        backend.reset();
        backend.script(row.route, row.reply);
        ApiOptions options = testing::quick_options();
        options.request_limit = 1500ms;
        options.upload_limit = 1500ms;
        API bounded = API::from_snapshot(api.snapshot(), options);
        const auto start = Clock::now();
        try {
            row.call(bounded);
            ADD_FAILURE() << "the exchange ended normally";
        } catch (const HttpError& e) {
            EXPECT_NE(std::string(e.what()).find("exchange not done within 1500 ms"), std::string::npos) << e.what();
        }
        const auto took = Clock::now() - start;
        EXPECT_GE(took, 1500ms);
        EXPECT_LT(took, 20s);  // a hang would take the whole trickle: a minute and more
    }
}

// An upload to storage that reads slowly but steadily lasts many times the silence bound and
// completes, though its last part sits in the socket's buffers with nothing read for it; storage
// that stops reading fails it once nothing has moved on the wire for that long.
TEST_F(ApiTest, AnUploadEndsForSilenceOnTheWireNotForLackOfReads) {
    API api = signed_in();
    testing::TempDir dir;
    const std::string bytes = random_bytes(800 * 1024);
    const auto clip = dir.write("clip.mp4", bytes);
    ApiOptions options = testing::quick_options();
    options.request_timeout = 3s;
    API impatient = API::from_snapshot(api.snapshot(), options);

    // 800 KB at 80 KB a second: about 10 s, three times the silence bound (loopback acknowledges
    // in steps of up to 64 KB, under a second apart at this pace).
    backend.script("PUT /storage/{rest}", Record{{"read_rate", 80 * 1024}});
    const auto start = Clock::now();
    impatient.s3_upload_file(clip.string(), "org-1/clips/slow.mp4", "video/mp4", true);
    EXPECT_GT(Clock::now() - start, 6s);
    const auto stored = backend.storage("org-1/clips/slow.mp4");
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->bytes == bytes);
    EXPECT_FALSE(std::filesystem::exists(clip));

    // A byte a second: once the buffers are full nothing moves for far longer than 3 s.
    const auto again = dir.write("clip2.mp4", bytes);
    backend.script("PUT /storage/{rest}", Record{{"read_rate", 1}});
    try {
        impatient.s3_upload_file(again.string(), "org-1/clips/stuck.mp4", "video/mp4", true);
        ADD_FAILURE() << "stored";
    } catch (const HttpError& e) {
        EXPECT_NE(std::string(e.what()).find("read timed out (3000 ms): PUT "), std::string::npos) << e.what();
    }
    EXPECT_TRUE(std::filesystem::exists(again));
}

// The process's stop ends a request under way on another thread within moments: a backend
// request as Interrupted, a log post as an HttpError (whoever logged never receives a stop). A
// process with an abandon check of its own (the task queue) ends its requests by that alone.
TEST_F(ApiTest, TheProcessStopEndsARequestOnWhicheverThreadItRuns) {
    API api = signed_in();
    const StopChecks restore;
    std::atomic<bool> stopping{false};
    API::set_stop_check([&] { return stopping.load(); });
    // The weight list a byte every 2 s: minutes in all.
    backend.script("GET /organizations/weights", Record{{"drip_ms", 2000}, {"drip_bytes", 1}, {"times", -1}});
    backend.script("POST /app-logs", Record{{"hold", true}, {"times", -1}});

    auto weights = std::async(std::launch::async, [&] { api.get_weights(); });
    auto log = std::async(std::launch::async, [&] { api.send_log(Record{{"message", "m"}}); });
    ASSERT_EQ(backend.wait_for("GET /organizations/weights", 1).size(), 1u);
    ASSERT_EQ(backend.wait_for("POST /app-logs", 1).size(), 1u);
    const auto stop = Clock::now();
    stopping = true;
    ASSERT_EQ(weights.wait_for(testing::kPatience), std::future_status::ready);
    EXPECT_THROW(weights.get(), Interrupted);
    ASSERT_EQ(log.wait_for(testing::kPatience), std::future_status::ready);
    EXPECT_THROW(log.get(), HttpError);
    EXPECT_LT(Clock::now() - stop, 5s);  // polled every 20 ms; the bound only covers a busy machine

    // A stop check that holds does not end requests when the abandon check says otherwise.
    backend.release();
    backend.reset();
    std::atomic<bool> abandon{false};
    API::set_abandon_check([&] { return abandon.load(); });
    EXPECT_NO_THROW(api.get_weights());
    backend.script("GET /organizations/weights", Record{{"hold", true}});
    auto held = std::async(std::launch::async, [&] { api.get_weights(); });
    ASSERT_EQ(backend.wait_for("GET /organizations/weights", 2).size(), 2u);
    abandon = true;
    ASSERT_EQ(held.wait_for(testing::kPatience), std::future_status::ready);
    EXPECT_THROW(held.get(), Interrupted);
    backend.release();
}

}  // namespace
}  // namespace tavik
