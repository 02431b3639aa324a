// The logging set-up against the project's test backend: what is printed on standard error,
// what is shipped to /app-logs, and in which form.
#include "runtime/logging.hpp"

#include <unistd.h>

#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/api.hpp"
#include "backend/guid.hpp"
#include "runtime/processtree.hpp"
#include "tests/runtime/support.hpp"
#include "tests/support/test_backend.hpp"

namespace tavik::logging {
namespace {

using testing::path_in;
using testing::read_file;

// The form pairs of every shipped record, in arrival order.
std::vector<Record> shipped(const testing::TestBackend& backend) {
    std::vector<Record> out;
    for (const auto& r : backend.requests(testing::RequestFilter("POST /app-logs"))) out.push_back(r["form"]);
    return out;
}

std::optional<std::string> field(const Record& form, const std::string& key) {
    for (const auto& pair : form) {
        if (pair[0] == key) return pair[1].get<std::string>();
    }
    return std::nullopt;
}

bool shipped_message(const testing::TestBackend& backend, const std::string& message) {
    for (const auto& form : shipped(backend)) {
        if (field(form, "message") == message) return true;
    }
    return false;
}

class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("API_ENDPOINT", backend_.url().c_str(), 1);
        ::setenv("API_USERNAME", testing::TestBackend::default_email(), 1);
        ::setenv("API_PASSWORD", testing::TestBackend::default_password(), 1);
    }
    // The set-up is per process; leave none behind for the next test of this program.
    void TearDown() override { Logger::root().clear_handlers(); }
    std::string err() const { return read_file(path_in(dir_, "stderr")); }

    testing::TestBackend backend_;
    testing::TempDir dir_;
};

TEST_F(LoggingTest, RoutesByLevelLoggerAndSourceFile) {
    struct Row {
        std::string logger;
        int level;
        bool debug_setting;
        std::string source;  // the file the record comes from
        bool printed;
        bool shipped;
    };
    // Told apart by a letter: lines that differ only in their numbers are one line to the
    // shipping rate.
    const auto row_text = [](std::size_t i) { return "row " + std::string(1, static_cast<char>('a' + i)); };
    const std::string here = "/src/lib/client.cpp";
    const std::string pool = "/usr/src/tavik/backend/" + std::string(http::connection_source_file());
    const std::vector<Row> rows = {
        {"some.lib", DEBUG, false, here, false, false},
        {"some.lib", INFO, false, here, true, false},
        {"some.lib", WARNING, false, here, true, false},
        {"some.lib", ERROR, false, here, true, true},
        {"some.lib", CRITICAL, false, here, true, true},
        {"websocket", INFO, false, here, false, false},
        {"websocket", WARNING, false, here, false, false},
        {"websocket", ERROR, false, here, true, true},
        {"websocket", INFO, true, here, true, false},
        {"websocket.frames", INFO, true, here, true, false},
        // the HTTP client's connection handling: printed, never shipped
        {"http", ERROR, false, pool, true, false},
        // names that only resemble it are shipped
        {"http", ERROR, false, "/x/x" + std::string(http::connection_source_file()), true, true},
        {"http", ERROR, false, "/x/HTTP.CPP", true, true},
    };
    {
        testing::RedirectFd to_file(STDERR_FILENO, path_in(dir_, "stderr"));
        bool debug = false;
        ::setenv("DEBUG", "false", 1);
        configure_logging();
        // Records go out on the handler's own thread, in order; a new set-up drops what the old
        // handler still holds, so each waits for the ones shipped before it.
        std::size_t to_ship = 0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto& r = rows[i];
            if (r.debug_setting != debug) {
                ASSERT_EQ(backend_.wait_for("POST /app-logs", to_ship).size(), to_ship);
                debug = r.debug_setting;
                ::setenv("DEBUG", debug ? "true" : "false", 1);
                configure_logging();
            }
            Logger::get(r.logger).log(r.level, row_text(i), Origin{r.source, 7, "f"});
            to_ship += r.shipped ? 1 : 0;
        }
        ASSERT_EQ(backend_.wait_for("POST /app-logs", to_ship).size(), to_ship);
    }
    ::unsetenv("DEBUG");
    const std::string printed = err();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string msg = row_text(i);
        EXPECT_EQ(printed.find(msg + "\n") != std::string::npos, rows[i].printed) << msg;
        EXPECT_EQ(shipped_message(backend_, msg), rows[i].shipped) << msg;
    }
    // Applied three times, the root holds exactly the two handlers of the set-up.
    EXPECT_EQ(Logger::root().handlers().size(), 2u);
    EXPECT_EQ(Logger::root().level(), DEBUG);
    EXPECT_TRUE(logging_configured());
}

TEST_F(LoggingTest, AShippedRecordIsAnAppLogFormInItsKeyOrder) {
    API api;
    Logger& logger = Logger::get("form.test");
    logger.add_handler(std::make_shared<HTTPHandler>(api, ERROR));
    const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const int line = __LINE__ + 1;
    logger.error(fmt::format("camera {} lost after {} tries", "cam-1", 3));

    ASSERT_EQ(backend_.wait_for("POST /app-logs", 1).size(), 1u);
    const auto forms = shipped(backend_);
    ASSERT_EQ(forms.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& pair : forms[0]) keys.push_back(pair[0]);
    const std::vector<std::string> expected = {"instance_id", "when", "created", "level_no", "level_name",
                                               "process",     "process_name", "module", "path", "file",
                                               "line",        "function", "message"};
    EXPECT_EQ(keys, expected);
    const Record& f = forms[0];
    EXPECT_EQ(field(f, "instance_id"), GUID::get_instance().id());
    EXPECT_TRUE(std::regex_match(*field(f, "when"), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?)")));
    const std::string created = *field(f, "created");
    EXPECT_TRUE(std::regex_match(created, std::regex(R"(\d+\.\d+)"))) << created;  // never an exponent
    EXPECT_GE(std::stod(created), before - 1);
    EXPECT_EQ(field(f, "level_no"), "40");
    EXPECT_EQ(field(f, "level_name"), "ERROR");
    EXPECT_EQ(field(f, "process"), std::to_string(::getpid()));
    EXPECT_EQ(field(f, "process_name"), "MainProcess");
    EXPECT_EQ(field(f, "path"), __FILE__);
    EXPECT_EQ(field(f, "file"), "logging_test.cpp");
    EXPECT_EQ(field(f, "module"), "logging_test");
    EXPECT_EQ(field(f, "line"), std::to_string(line));
    EXPECT_EQ(field(f, "function"), "TestBody");
    EXPECT_EQ(field(f, "message"), "camera cam-1 lost after 3 tries");
}

TEST_F(LoggingTest, AFailedPostNeverReachesWhoeverLogged) {
    // A client of a backend that is gone: every post fails to connect.
    API gone = API::from_snapshot(ClientSnapshot{"http://127.0.0.1:1", "Bearer T", {}});
    Logger& logger = Logger::get("unreachable");
    logger.add_handler(std::make_shared<StreamHandler>(INFO));
    logger.add_handler(std::make_shared<HTTPHandler>(gone, ERROR));
    {
        testing::RedirectFd to_file(STDERR_FILENO, path_in(dir_, "stderr"));
        EXPECT_NO_THROW(logger.error("disk full"));
        EXPECT_NO_THROW(logger.critical("still logging"));
        // Each failed post is said on standard error, by the shipping thread.
        EXPECT_TRUE(testing::wait_until([&] {
            const std::string out = err();
            const auto first = out.find("--- Logging error ---");
            return first != std::string::npos && out.find("--- Logging error ---", first + 1) != std::string::npos;
        })) << err();
    }
    const std::string out = err();
    const auto line = out.find("disk full\n");
    ASSERT_NE(line, std::string::npos);  // the console line comes first
    EXPECT_LT(line, out.find("--- Logging error ---"));
    EXPECT_NE(out.find("still logging\n"), std::string::npos);
}

TEST_F(LoggingTest, AddressCredentialsArePrintedHereButNeverShipped) {
    API api;
    Logger& logger = Logger::get("stream.reader");
    logger.add_handler(std::make_shared<StreamHandler>(INFO));
    logger.add_handler(std::make_shared<HTTPHandler>(api, ERROR));
    {
        testing::RedirectFd to_file(STDERR_FILENO, path_in(dir_, "stderr"));
        logger.error("cannot open rtsp://admin:hunter2@10.0.0.5:554/live");
    }
    ASSERT_EQ(backend_.wait_for("POST /app-logs", 1).size(), 1u);
    EXPECT_NE(err().find("cannot open rtsp://admin:hunter2@10.0.0.5:554/live\n"), std::string::npos);
    EXPECT_TRUE(shipped_message(backend_, "cannot open rtsp://***@10.0.0.5:554/live"));
    EXPECT_FALSE(shipped_message(backend_, "cannot open rtsp://admin:hunter2@10.0.0.5:554/live"));
}

// While the backend holds a post, whoever logs goes on: records wait for the handler's own
// thread, the oldest of them dropped past the queue's bound (two here) and counted in the next
// one shipped; a stop abandons a held post instead of waiting for its 30 s time-out.
TEST_F(LoggingTest, AHeldPostHoldsOnlyTheShippingThreadAndAStopDoesNotWaitForIt) {
    backend_.script("POST /app-logs", Record::parse(R"([{"hold": true}])"));
    API api;
    Logger& logger = Logger::get("held.route");
    auto handler = std::make_shared<HTTPHandler>(api, ERROR, 2);
    logger.add_handler(handler);
    logger.error("first");
    ASSERT_EQ(backend_.wait_for("POST /app-logs", 1).size(), 1u);  // taken off the queue, held

    // Five records of distinct forms, within the rate (ten a second): the queue keeps the newest two.
    const auto start = std::chrono::steady_clock::now();
    for (char c = 'a'; c < 'a' + 5; ++c) logger.error(std::string(1, c) + " went wrong");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "the post is held for 30 s";
    EXPECT_EQ(backend_.release(), 1);
    ASSERT_EQ(backend_.wait_for("POST /app-logs", 3).size(), 3u);
    std::vector<std::string> messages;
    for (const auto& form : shipped(backend_)) messages.push_back(field(form, "message").value_or(""));
    const std::vector<std::string> expected = {"first", "d went wrong [held back: 0 like this, 3 others]", "e went wrong"};
    EXPECT_EQ(messages, expected);

    backend_.script("POST /app-logs", Record::parse(R"([{"hold": true}])"));
    logger.error("last");
    ASSERT_EQ(backend_.wait_for("POST /app-logs", 4).size(), 4u);
    const auto stop_start = std::chrono::steady_clock::now();
    {
        testing::RedirectFd to_file(STDERR_FILENO, path_in(dir_, "stderr"));
        handler->stop();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - stop_start, std::chrono::seconds(10)) << "the post is held for 30 s";
    EXPECT_NE(err().find("--- Logging error --- log record not shipped"), std::string::npos) << err();
    logger.clear_handlers();
    backend_.release();
}

// What goes to the backend of records logged in a burst: a line of one form (its numbers aside)
// once a second, at most ten records a second in all, and the next one shipped counts the rest.
TEST(ShipRate, ALineRepeatedManyTimesASecondIsShippedOnceASecondWithTheCountHeldBack) {
    struct Step {
        const char* logger;
        std::string message;
        int at_ms;
        std::optional<std::string> shipped;  // nullopt: held back
    };
    std::vector<Step> steps = {
        {"websocket", "Push service error 4200: closed", 0, "Push service error 4200: closed"},
        {"websocket", "Push service error 4201: closed", 100, std::nullopt},  // the same form
        {"websocket", "Push service error 4200: closed", 900, std::nullopt},
        {"http", "Push service error 4200: closed", 900, "Push service error 4200: closed"},  // another logger
        {"websocket", "Refused a message", 950, "Refused a message"},
        {"websocket", "Push service error 4202: closed", 1000,
         "Push service error 4202: closed [held back: 2 like this, 0 others]"},
        {"websocket", "Push service error 4200: closed", 1500, std::nullopt},
    };
    // Past ten records in a second, even of distinct forms, the rest wait.
    for (int i = 0; i < 12; ++i)
        steps.push_back({"flood", "line " + std::string(1, static_cast<char>('a' + i)), 3000,
                         i < 10 ? std::optional<std::string>("line " + std::string(1, static_cast<char>('a' + i))) : std::nullopt});
    steps.push_back({"flood", "line a", 4000, "line a [held back: 0 like this, 2 others]"});
    ShipRate rate;
    const auto t0 = ShipRate::Clock::now();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.message + " at " + std::to_string(step.at_ms));
        EXPECT_EQ(rate.admit(step.logger, step.message, t0 + std::chrono::milliseconds(step.at_ms)), step.shipped);
    }
}

// The held-back suffix a record gets, and the counts added to one it has.
TEST(ShipRate, CountsHeldBackAreAddedToTheSuffixALineAlreadyHas) {
    struct Row {
        std::string message;
        std::size_t like, others;
        std::string out;
    };
    const std::vector<Row> rows = {
        {"m", 0, 0, "m"},
        {"m", 2, 3, "m [held back: 2 like this, 3 others]"},
        {"m [held back: 2 like this, 3 others]", 0, 4, "m [held back: 2 like this, 7 others]"},
        {"m [held back: 2 like this, 3 others]", 1, 0, "m [held back: 3 like this, 3 others]"},
        // not a suffix of the rule's own: left as text
        {"m [held back: x like this, 3 others]", 0, 1, "m [held back: x like this, 3 others] [held back: 0 like this, 1 others]"},
        {"m [held back: 2 like this, 3 others]!", 0, 1, "m [held back: 2 like this, 3 others]! [held back: 0 like this, 1 others]"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.message);
        EXPECT_EQ(ShipRate::with_held(r.message, r.like, r.others), r.out);
    }
    EXPECT_EQ(ShipRate::held_in("m [held back: 12 like this, 3 others]"), std::make_pair(std::size_t(12), std::size_t(3)));
    EXPECT_EQ(ShipRate::held_in("m"), std::make_pair(std::size_t(0), std::size_t(0)));
}

TEST(LoggerTree, LevelsComeFromTheNearestAncestorThatHasOne) {
    Logger& deep = Logger::get("tree.a.b.c");  // made before its ancestors
    Logger& a = Logger::get("tree.a");
    Logger::get("tree").set_level(ERROR);
    EXPECT_EQ(deep.effective_level(), ERROR);
    a.set_level(INFO);
    EXPECT_EQ(deep.effective_level(), INFO);
    EXPECT_EQ(Logger::get("tree.a.b").effective_level(), INFO);
    EXPECT_EQ(Logger::get("tree.ab").effective_level(), ERROR);  // a sibling by prefix only
    EXPECT_EQ(&Logger::get("tree.a"), &a);

    EXPECT_EQ(Origin::bare_function_name("void tavik::Listener::on_event(const Record&)"), "on_event");
    EXPECT_EQ(Origin::bare_function_name("int main()"), "main");
    EXPECT_EQ(level_name(35), "Level 35");
}

}  // namespace
}  // namespace tavik::logging
