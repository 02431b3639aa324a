// The push channel's clients against the Pusher-protocol test server on loopback: signatures,
// subscriptions, delivery exactly once across reconnections, pings while a handler is busy,
// handler errors, TLS verification, and the signed REST trigger.
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/http.hpp"
#include "common/errors.hpp"
#include "listener/pusher_auth.hpp"
#include "listener/pusher_client.hpp"
#include "listener/pusher_rest.hpp"
#include "runtime/logging.hpp"
#include "tests/listener/support.hpp"
#include "tests/support/push_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/type_swap.hpp"

namespace tavik {
namespace {

using testing::TestPushServer;
using testing::TestPushServerOptions;
using testing::wait_until;

// Expected values computed with the openssl command line (dgst -sha256 -hmac, md5sum), the
// first one also the worked example of the protocol's documentation.
TEST(PusherSignatures, MatchIndependentDigests) {
    EXPECT_EQ(pusher::channel_auth("278d425bdf160c739803", "7ad3773142a6692b25b8", "1234.1234", "private-foobar"),
              "278d425bdf160c739803:58df8b0c36d6982b82c3ecf6b4662e34fe8c25bba48f5369f135bf843651c3a4");
    EXPECT_EQ(pusher::channel_auth("278d425bdf160c739803", "7ad3773142a6692b25b8", "1234.1234", "presence-foobar",
                                   R"({"user_id":10,"user_info":{"name":"Mr. Channels"}})"),
              "278d425bdf160c739803:31935e7d86dba64c2a90aed31fdc61869f9b22ba9d8863bba239c03ca481bc80");
    const std::string body = R"({"name": "foo", "channels": ["project-3"], "data": "{\"some\":\"data\"}"})";
    EXPECT_EQ(pusher::md5_hex(body), "fc3b09a10b64bfbae6a3fe62247c2535");
    EXPECT_EQ(pusher::signed_query("278d425bdf160c739803", "7ad3773142a6692b25b8", "POST", "/apps/3/events", body,
                                   1353088179),
              "auth_key=278d425bdf160c739803&auth_timestamp=1353088179&auth_version=1.0"
              "&body_md5=fc3b09a10b64bfbae6a3fe62247c2535"
              "&auth_signature=6ca021b21608bbd9ab698da5cda6b718041fc48fd5a8018e2dd0255cf00b659e");
    EXPECT_TRUE(pusher::needs_auth("private-organization-1-instance-x"));
    EXPECT_TRUE(pusher::needs_auth("presence-room"));
    EXPECT_FALSE(pusher::needs_auth("public-private-"));
}

// Collects what a channel's handler receives.
struct Received {
    std::mutex mutex;
    std::vector<std::string> items;
    void add(const std::string& s) {
        std::lock_guard lock(mutex);
        items.push_back(s);
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return items;
    }
    std::size_t size() { return get().size(); }
};

// How long a subscription lasts before its connection counts as good, in these tests.
constexpr std::chrono::milliseconds kHeld{1000};

// Lets a subscribed connection hold: the pauses start afresh after it.
void hold() { std::this_thread::sleep_for(2 * kHeld); }

pusher::ClientOptions options_for(const TestPushServer& server) {
    pusher::ClientOptions o;
    o.key = server.key();
    o.secret = server.secret();
    o.host = server.host();
    o.port = server.port();
    o.tls = false;
    o.reconnect_min = std::chrono::milliseconds(50);
    o.reconnect_max = std::chrono::milliseconds(400);
    o.held_after = kHeld;
    return o;
}

const std::string kChannel = "private-organization-org-1-instance-abc";
const std::string kEvent = "App\\Events\\CameraEvent";

// A client whose connection handler subscribes kChannel and binds kEvent, as the listener's does.
struct Subscriber {
    explicit Subscriber(pusher::ClientOptions o, std::function<void(const std::string&)> on_event = {})
        : client(std::move(o)) {
        client.bind("pusher:connection_established", [this, on_event](const std::string&) {
            auto channel = client.subscribe(kChannel);
            channel->bind(kEvent, [this, on_event](const std::string& data) {
                received.add(data);
                if (on_event) on_event(data);
            });
        });
    }
    // Declared first, so it outlives the client whose event thread writes into it.
    Received received;
    pusher::Client client;
};

TEST(PusherClient, SubscribesSignedAndReceivesEachEventOnceAcrossReconnections) {
    TestPushServer server;
    Subscriber sub(options_for(server));
    sub.client.connect();
    ASSERT_EQ(server.wait("subscribe", {{"channel", kChannel}}).size(), 1u);
    EXPECT_TRUE(server.log("subscription_refused").empty());
    EXPECT_FALSE(sub.client.socket_id().empty());
    // The handshake announced the protocol version.
    EXPECT_NE(server.log("connect").at(0).at("query").get<std::string>().find("protocol=7"), std::string::npos);

    ASSERT_EQ(server.send(kChannel, kEvent, R"({"cameraId": 5, "eventType": "added"})"), 1);
    ASSERT_TRUE(wait_until([&] { return sub.received.size() == 1; }));
    EXPECT_EQ(sub.received.get()[0], R"({"cameraId": 5, "eventType": "added"})");

    // Two drops: each new connection subscribes once more, and each event still arrives once.
    for (int round = 2; round <= 3; ++round) {
        const auto first_socket = sub.client.socket_id();
        ASSERT_EQ(server.drop(), 1);
        ASSERT_EQ(server.wait("subscribe", {{"channel", kChannel}}, round).size(), static_cast<std::size_t>(round));
        ASSERT_TRUE(wait_until([&] { return !sub.client.socket_id().empty() && sub.client.socket_id() != first_socket; }));
        ASSERT_EQ(server.send(kChannel, kEvent, "event " + std::to_string(round)), 1);
        ASSERT_TRUE(wait_until([&] { return sub.received.size() == static_cast<std::size_t>(round); }));
    }
    // Another event after the last delivery: had any binding doubled, the count would jump by two.
    ASSERT_EQ(server.send(kChannel, kEvent, "last"), 1);
    ASSERT_TRUE(wait_until([&] { return sub.received.size() >= 4; }));
    const auto got = sub.received.get();
    EXPECT_EQ(got, (std::vector<std::string>{R"({"cameraId": 5, "eventType": "added"})", "event 2", "event 3", "last"}));
    EXPECT_EQ(server.connections().size(), 1u);
}

// A handler busy for longer than the activity timeout: the connection thread still pings and
// the server never drops us, so events sent meanwhile are not lost.
TEST(PusherClient, PingsWhileAHandlerRunsAndEventsWaitTheirTurn) {
    TestPushServerOptions so;
    so.activity_timeout_s = 1;
    TestPushServer server(so);
    std::atomic<bool> release{false};
    Subscriber sub(options_for(server), [&](const std::string& data) {
        if (data == "slow") wait_until([&] { return release.load(); }, testing::kPatience);
    });
    sub.client.set_ping_interval(std::chrono::seconds(50));  // the server's 1 s wins
    sub.client.connect();
    server.wait("subscribe", {{"channel", kChannel}});
    server.send(kChannel, kEvent, "slow");
    ASSERT_TRUE(wait_until([&] { return sub.received.size() == 1; }));
    server.send(kChannel, kEvent, "after");
    // At least two pings (each after a second of silence) while the handler is still busy.
    EXPECT_GE(server.wait("client", {{"event", "pusher:ping"}}, 2).size(), 2u);
    EXPECT_EQ(sub.received.size(), 1u);
    release = true;
    ASSERT_TRUE(wait_until([&] { return sub.received.size() == 2; }));
    EXPECT_EQ(sub.received.get()[1], "after");
    EXPECT_EQ(server.log("connect").size(), 1u);
    EXPECT_TRUE(server.log("disconnect").empty());
}

// Events that pile up behind a busy handler: each waits in the form the client was given, and
// past the queue's bound an event goes for a later one of its key, with a counted line.
TEST(PusherClient, EventsWaitingBehindABusyHandlerAreBoundedByKey) {
    TestPushServer server;
    auto o = options_for(server);
    o.queue_max_events = 3;
    std::atomic<bool> release{false};
    Subscriber sub(o, [&](const std::string& data) {
        if (data == "SLOW") wait_until([&] { return release.load(); }, testing::kPatience);
    });
    // The key is the text before the colon; the handler gets the data in capitals.
    sub.client.set_queue_form([](const std::string& channel, const std::string& event, const std::string& data) {
        EXPECT_EQ(channel, kChannel);
        EXPECT_EQ(event, kEvent);
        std::string upper = data;
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const auto colon = data.find(':');
        return pusher::QueuedEvent{upper, colon == std::string::npos ? "" : data.substr(0, colon)};
    });
    testing::TempDir dir("tavik-push-queue");
    const auto out = (dir.path() / "out.txt").string();
    {
        testing::RedirectFd capture(STDOUT_FILENO, out);
        sub.client.connect();
        server.wait("subscribe", {{"channel", kChannel}});
        server.send(kChannel, kEvent, "slow");
        ASSERT_TRUE(wait_until([&] { return sub.received.size() == 1; }));
        for (const char* data : {"a:1", "b:1", "a:2", "b:2", "x", "b:3"}) ASSERT_EQ(server.send(kChannel, kEvent, data), 1);
        ASSERT_TRUE(wait_until([&] { return testing::read_file(out).find("in all") != std::string::npos; }));
        release = true;
        ASSERT_TRUE(wait_until([&] { return sub.received.size() == 4; }));
        sub.client.disconnect();
    }
    EXPECT_EQ(sub.received.get(), (std::vector<std::string>{"SLOW", "A:2", "X", "B:3"}));
    EXPECT_NE(testing::read_file(out).find("\x1b[93m[!] Push events arrive faster than they are handled: "),
              std::string::npos)
        << testing::read_file(out);
}

TEST(PusherClient, ReconnectsWhenPongsStopComing) {
    TestPushServerOptions so;
    so.activity_timeout_s = 1;
    TestPushServer server(so);
    auto o = options_for(server);
    o.pong_timeout = std::chrono::milliseconds(300);
    Subscriber sub(o);
    sub.client.connect();
    server.wait("subscribe", {{"channel", kChannel}});
    server.behave({{"answer_pings", false}});
    ASSERT_EQ(server.wait("subscribe", {{"channel", kChannel}}, 2).size(), 2u);
    EXPECT_GE(server.log("connect").size(), 2u);
    server.behave({{"answer_pings", true}});
    server.send(kChannel, kEvent, "still here");
    ASSERT_TRUE(wait_until([&] { return sub.received.size() == 1; }));
}

// Records what reaches the "websocket" logger.
class CaptureHandler : public logging::Handler {
public:
    CaptureHandler() : logging::Handler(logging::DEBUG) {}
    std::vector<std::string> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    bool contains(const std::string& part) {
        for (const auto& m : messages())
            if (m.find(part) != std::string::npos) return true;
        return false;
    }

protected:
    void emit(const logging::LogRecord& r) override {
        std::lock_guard lock(mutex_);
        messages_.push_back(r.message);
    }

private:
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

struct CaptureWebsocketLog {
    CaptureWebsocketLog() { logging::Logger::get("websocket").add_handler(capture); }
    ~CaptureWebsocketLog() { logging::Logger::get("websocket").clear_handlers(); }
    std::shared_ptr<CaptureHandler> capture = std::make_shared<CaptureHandler>();
};

TEST(PusherClient, AHandlerErrorIsLoggedAndLaterEventsStillArrive) {
    CaptureWebsocketLog log;
    TestPushServer server;
    Subscriber sub(options_for(server), [](const std::string& data) {
        if (data == "bad") throw Error("camera record unusable");
    });
    sub.client.connect();
    server.wait("subscribe", {{"channel", kChannel}});
    server.send(kChannel, kEvent, "bad");
    server.send(kChannel, kEvent, "good");
    ASSERT_TRUE(wait_until([&] { return sub.received.size() == 2; }));
    ASSERT_TRUE(wait_until([&] { return log.capture->contains("camera record unusable"); }));
    EXPECT_TRUE(log.capture->contains(kEvent));
}

// A service that refuses this client for good (4000-4099: not to be retried as it was) leaves it
// neither reconnecting at once nor deaf: it asks again after a pause that doubles while it is
// refused, says when, and once let in it hears its channel again.
TEST(PusherClient, ARefusalForGoodIsTriedAgainAfterAGrowingPause) {
    TestPushServer server;
    {
        // An unknown key: refused at every attempt, at least 1 s, then 2 s apart (less the
        // jitter of a fifth), where a dropped connection is tried again after 50 ms.
        CaptureWebsocketLog log;
        auto o = options_for(server);
        o.key = "not-the-key";
        o.refused_retry_min = std::chrono::milliseconds(1000);
        o.refused_retry_max = std::chrono::milliseconds(8000);
        Subscriber refused(o);
        refused.client.connect();
        const auto tries = server.wait("connection_refused", {}, 3);
        ASSERT_EQ(tries.size(), 3u);
        const auto at = [&](std::size_t i) { return tries.at(i).at("time_ms").get<std::int64_t>(); };
        EXPECT_GE(at(1) - at(0), 800);
        EXPECT_GE(at(2) - at(1), 1600);
        EXPECT_TRUE(log.capture->contains("code 4001); trying again in 1 s")) << ::testing::PrintToString(log.capture->messages());
        EXPECT_TRUE(log.capture->contains("code 4001); trying again in 2 s"));
    }
    server.reset();

    // A live client refused: back after the pause, subscribed again, hearing its channel.
    auto o = options_for(server);
    o.refused_retry_min = std::chrono::milliseconds(1000);
    Subscriber sub(o);
    sub.client.connect();
    ASSERT_EQ(server.wait("subscribe", {{"channel", kChannel}}).size(), 1u);
    ASSERT_EQ(server.close(4009, "not authorised"), 1);
    ASSERT_EQ(server.wait("subscribe", {{"channel", kChannel}}, 2).size(), 2u);
    const auto closed = server.log("disconnect").at(0).at("time_ms").get<std::int64_t>();
    const auto back = server.log("connect").at(1).at("time_ms").get<std::int64_t>();
    EXPECT_GE(back - closed, 800);
    ASSERT_EQ(server.send(kChannel, kEvent, "heard again"), 1);
    ASSERT_TRUE(wait_until([&] { return sub.received.size() == 1; }));
    EXPECT_EQ(sub.received.get()[0], "heard again");
}

// A handler that asks to end the process (a refused sign-in) hands the status to the client's
// owner, on whose own thread the process then ends (so this test goes on).
TEST(PusherClient, AHandlersRequestToEndTheProcessGoesToItsOwner) {
    TestPushServer server;
    Subscriber sub(options_for(server), [](const std::string& data) {
        if (data == "refused") throw ProcessExit{1};
    });
    std::atomic<int> status{-1};
    sub.client.on_process_exit([&](int s) { status = s; });
    sub.client.connect();
    server.wait("subscribe", {{"channel", kChannel}});
    server.send(kChannel, kEvent, "refused");
    ASSERT_TRUE(wait_until([&] { return status.load() == 1; }));
    EXPECT_EQ(sub.received.get(), std::vector<std::string>{"refused"});
}

// Refused attempts are tried again, further apart each time up to the cap; a connection that
// held starts the pauses afresh, so a drop after it is followed by about the shortest pause again.
TEST(PusherClient, RetriesRefusedAttemptsAndBacksOffAfreshAfterAGoodConnection) {
    CaptureWebsocketLog log;
    TestPushServer server;
    server.behave({{"accept_connections", false}});
    auto o = options_for(server);  // pauses from 50 ms, doubling, to 400 ms at most
    o.log_level = logging::INFO;   // a failure after the first is a warning
    Subscriber sub(o);
    sub.client.connect();
    // Five refusals: the pause before the fifth attempt has doubled past the cap.
    ASSERT_EQ(server.wait("connection_refused", {}, 5).size(), 5u);
    server.behave({{"accept_connections", true}});
    ASSERT_EQ(server.wait("subscribe", {{"channel", kChannel}}, 1).size(), 1u);
    hold();
    const auto pauses = [&](const std::string& kind) {
        std::vector<long> out;
        const std::regex line("Push connection " + kind + ": .*; reconnecting in (\\d+) ms");
        for (const auto& m : log.capture->messages())
            if (std::smatch found; std::regex_match(m, found, line)) out.push_back(std::stol(found[1]));
        return out;
    };
    const auto refused = pauses("not established");
    ASSERT_GE(refused.size(), 4u);
    EXPECT_GE(refused[3], o.reconnect_max.count() / 2) << "the pauses grow";
    EXPECT_LE(refused.back(), o.reconnect_max.count() * 3 / 2) << "up to the cap";

    ASSERT_EQ(server.drop(), 1);
    ASSERT_EQ(server.wait("subscribe", {{"channel", kChannel}}, 2).size(), 2u);
    const auto lost = pauses("lost");
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_LE(lost[0], 2 * o.reconnect_min.count()) << "the connection before was good";
}

// Connection notices that come while a handler is busy: of each, the handler gets only the
// fields the client reads, and of several only the newest waits.
TEST(PusherClient, ConnectionNoticesWaitAsTheirUsedFieldsAndOnlyTheNewest) {
    CaptureWebsocketLog log;
    TestPushServer server;
    std::atomic<bool> release{false};
    Subscriber sub(options_for(server), [&](const std::string& data) {
        if (data == "slow") wait_until([&] { return release.load(); }, testing::kPatience);
    });
    Received notices;
    sub.client.bind("pusher:connection_established", [&](const std::string& data) { notices.add(data); });
    sub.client.connect();
    ASSERT_EQ(server.wait("subscribe", {{"channel", kChannel}}).size(), 1u);
    const std::string sid = sub.client.socket_id();
    server.send(kChannel, kEvent, "slow");
    ASSERT_TRUE(wait_until([&] { return sub.received.size() == 1; }));
    for (int timeout : {60, 70, 80}) {
        const Record data{{"socket_id", sid}, {"pad", std::string(1 << 20, 'p')}, {"activity_timeout", timeout}};
        ASSERT_EQ(server.send_raw(Record{{"event", "pusher:connection_established"}, {"data", data.dump()}}.dump()), 1);
    }
    ASSERT_EQ(server.send_raw(R"({"event": null})"), 1);  // read after them
    ASSERT_TRUE(wait_until([&] { return log.capture->contains("key 'event' holds NoneType"); }));
    release = true;
    ASSERT_EQ(server.wait("subscribe", {{"channel", kChannel}}, 2).size(), 2u);
    ASSERT_TRUE(wait_until([&] { return notices.size() == 2; }));
    EXPECT_EQ(notices.get()[1], R"({"socket_id": ")" + sid + R"(", "activity_timeout": 80})");
    server.send(kChannel, kEvent, "after");
    ASSERT_TRUE(wait_until([&] { return sub.received.size() == 2; }));
    EXPECT_EQ(notices.size(), 2u);
    EXPECT_EQ(server.log("subscribe").size(), 2u);
}

// A connection the service never announces, or announces with a socket id of the wrong kind,
// is of no use: it fails after the connect time-out as any other and is tried again.
TEST(PusherClient, AConnectionNotAnnouncedInTimeFailsAndIsTriedAgain) {
    CaptureWebsocketLog log;
    TestPushServer server;
    server.behave({{"announce", false},
                   {"frame_after_connect", R"({"event":"pusher:connection_established","data":"{\"socket_id\":5}"})"}});
    auto o = options_for(server);
    o.connect_timeout = std::chrono::milliseconds(500);
    Subscriber sub(o);
    sub.client.connect();
    ASSERT_EQ(server.wait("connect", {}, 2).size(), 2u);
    EXPECT_TRUE(log.capture->contains("Refused a message from the push service: key 'socket_id' holds int"));
    EXPECT_TRUE(log.capture->contains("Push connection not established: connection failed: not announced in time"))
        << ::testing::PrintToString(log.capture->messages());
    server.behave({{"announce", true}, {"frame_after_connect", ""}});
    ASSERT_EQ(server.wait("subscribe", {{"channel", kChannel}}).size(), 1u);
    server.send(kChannel, kEvent, "heard");
    ASSERT_TRUE(wait_until([&] { return sub.received.size() == 1; }));
}

// A connection closed soon after its subscription was answered did not hold: the pauses go on
// growing, so a service that closes every connection as it opens gets no loop of them.
TEST(PusherClient, AConnectionThatDidNotHoldBacksOffFurther) {
    CaptureWebsocketLog log;
    TestPushServer server;
    server.behave({{"close_after_connect", 4200}, {"close_after_connect_ms", 100}});
    auto o = options_for(server);  // pauses from 50 ms, doubling, to 400 ms at most
    o.log_level = logging::INFO;
    Subscriber sub(o);
    sub.client.connect();
    ASSERT_EQ(server.wait("subscribe", {{"channel", kChannel}}, 5).size(), 5u);
    std::vector<long> pauses;
    const std::regex line("Push connection lost: protocol failed: .*; reconnecting in (\\d+) ms");
    for (const auto& m : log.capture->messages())
        if (std::smatch found; std::regex_match(m, found, line)) pauses.push_back(std::stol(found[1]));
    ASSERT_GE(pauses.size(), 4u) << ::testing::PrintToString(log.capture->messages());
    EXPECT_LE(pauses[0], 60);
    EXPECT_GE(pauses[3], 320) << "each connection closed before it held: the pauses grow to the cap";
    EXPECT_TRUE(log.capture->contains("Push service error 4200: closed after connecting"));
}

// The slow retry after a refusal for good (4000-4099) starts afresh only after a connection
// held: refused right after each subscription it doubles, refused after holding it is the
// shortest again.
TEST(PusherClient, TheRefusedRetryStartsAfreshOnlyAfterAConnectionHeld) {
    CaptureWebsocketLog log;
    TestPushServer server;
    auto o = options_for(server);
    o.refused_retry_min = std::chrono::milliseconds(1000);
    Subscriber sub(o);
    sub.client.connect();
    const auto refused_in = [&] {
        std::vector<long> out;
        const std::regex line("Push connection refused \\(.*, code 4009\\); trying again in (\\d+) s");
        for (const auto& m : log.capture->messages())
            if (std::smatch found; std::regex_match(m, found, line)) out.push_back(std::stol(found[1]));
        return out;
    };
    ASSERT_EQ(server.wait("subscribe", {{"channel", kChannel}}, 1).size(), 1u);
    ASSERT_EQ(server.close(4009, "not authorised"), 1);  // at once: not held
    ASSERT_EQ(server.wait("subscribe", {{"channel", kChannel}}, 2).size(), 2u);
    ASSERT_EQ(server.close(4009, "not authorised"), 1);  // at once again
    ASSERT_EQ(server.wait("subscribe", {{"channel", kChannel}}, 3).size(), 3u);
    hold();
    ASSERT_EQ(server.close(4009, "not authorised"), 1);  // after holding
    ASSERT_EQ(server.wait("subscribe", {{"channel", kChannel}}, 4).size(), 4u);
    EXPECT_EQ(refused_in(), (std::vector<long>{1, 2, 1})) << ::testing::PrintToString(log.capture->messages());
}

// Every message shape the client reads, with each field in turn of another kind (a number, a
// text, an object, a list, null, a huge text, a deep value), sent raw by the server: each is
// refused with a line or accepted, nothing ends the client, and the channel is still heard.
TEST(PusherClient, AFieldOfAnyKindInAnyMessageIsRefusedOrAcceptedAndTheClientGoesOn) {
    CaptureWebsocketLog log;
    TestPushServer server;
    auto o = options_for(server);
    o.refused_retry_min = std::chrono::milliseconds(50);
    o.refused_retry_max = std::chrono::milliseconds(100);
    Subscriber sub(o);
    sub.client.connect();
    ASSERT_EQ(server.wait("subscribe", {{"channel", kChannel}}).size(), 1u);
    const auto frame = [](const char* text) { return Record::parse(text); };
    const std::vector<std::pair<std::string, Record>> shapes = {
        {"error", frame(R"({"event": "pusher:error", "data": "{\"code\": null, \"message\": \"over quota\"}"})")},
        {"error with data as JSON", frame(R"({"event": "pusher:error", "data": {"code": 4301, "message": "m"}})")},
        {"ping", frame(R"({"event": "pusher:ping", "data": "{}"})")},
        {"pong", frame(R"({"event": "pusher:pong", "data": {}})")},
        {"subscription reply", frame((R"({"event": "pusher_internal:subscription_succeeded", "channel": ")" + kChannel +
                                      R"(", "data": "{}"})").c_str())},
        {"channel event", frame((R"({"event": "App\\Events\\CameraEvent", "channel": ")" + kChannel +
                                 R"(", "data": "{\"cameraId\": 5, \"eventType\": \"added\", \"cameraStatus\": true}"})").c_str())},
        // Last: an establishment with another socket id gets its connection refused (below) a
        // round trip later, which a following shape's messages would meet.
        {"connection_established",
         frame(R"({"event": "pusher:connection_established", "data": "{\"socket_id\": \"9.9\", \"activity_timeout\": 120}"})")},
    };
    int probes = 0;
    for (const auto& [shape, message] : shapes) {
        SCOPED_TRACE(shape);
        const auto swaps = test::type_swaps(message);
        ASSERT_GE(swaps.size(), 14u);
        // Each to the connection open then: one refused just before is open again a moment later.
        for (const auto& swap : swaps)
            ASSERT_TRUE(wait_until([&] { return server.send_raw(swap.text) >= 1; })) << swap.where;
        // Still heard on the channel (a case that re-established the connection subscribed again).
        const std::string probe = "probe " + std::to_string(++probes);
        ASSERT_TRUE(wait_until([&] {
            server.send(kChannel, kEvent, probe);
            const auto got = sub.received.get();
            return std::find(got.begin(), got.end(), probe) != got.end();
        })) << ::testing::PrintToString(log.capture->messages());
    }
    EXPECT_TRUE(log.capture->contains("Refused a message from the push service: key 'socket_id' holds int where a text is needed"));
    EXPECT_TRUE(log.capture->contains("Refused a message from the push service: key 'code' holds str where an integer is needed"));
    EXPECT_TRUE(log.capture->contains("Refused a message from the push service: key 'event' holds"));
    EXPECT_TRUE(log.capture->contains("JSON nested deeper than 512 levels"));
    // A message drops no connection. An establishment with another socket id has the client sign
    // its subscription for that id, which the server refuses: that refusal (and only it) gives the
    // connection up, with its line, as any refused subscription is.
    const auto refused = [&] {
        std::size_t n = 0;
        for (const auto& m : log.capture->messages())
            if (m.starts_with("Push connection refused (subscription failed: Invalid signature")) ++n;
        return n;
    };
    // (A refusal's reconnect follows it after a pause.)
    EXPECT_TRUE(wait_until([&] { return server.log("connect").size() == 1u + refused(); }))
        << "no message dropped the connection: " << server.log("connect").size() << " connections, " << refused()
        << " refused";
}

// A subscription refused (a wrong secret) would leave the connection deaf: it is given up and
// tried again at the slow pace of a refusal for good, with its line each time.
TEST(PusherClient, ARefusedSubscriptionIsTriedAgainAtTheRefusedPaceWithItsLine) {
    CaptureWebsocketLog log;
    TestPushServer server;
    auto o = options_for(server);
    o.secret = "not-the-secret";
    o.refused_retry_min = std::chrono::milliseconds(1000);
    o.refused_retry_max = std::chrono::milliseconds(2000);
    Subscriber sub(o);
    sub.client.connect();
    const auto refused = server.wait("subscription_refused", {{"channel", kChannel}}, 3, std::chrono::seconds(60));
    ASSERT_EQ(refused.size(), 3u) << ::testing::PrintToString(log.capture->messages());
    EXPECT_EQ(server.log("subscribe").size(), 0u);
    const auto connects = server.log("connect");
    ASSERT_GE(connects.size(), 3u);
    for (std::size_t i = 1; i < 3; ++i) {
        // The refused pace (at least 0.8 of a second, with its jitter), not the 50 ms reconnect.
        EXPECT_GE(connects[i].at("time_ms").get<std::int64_t>() - refused[i - 1].at("time_ms").get<std::int64_t>(), 790);
    }
    ASSERT_TRUE(wait_until([&] {
        int lines = 0;
        for (const auto& m : log.capture->messages())
            lines += m.rfind("Push connection refused (subscription failed: Invalid signature", 0) == 0 ? 1 : 0;
        return lines >= 3;
    })) << ::testing::PrintToString(log.capture->messages());
}

TEST(PusherClient, VerifiesTheServersCertificateAndName) {
    testing::TempDir dir("tavik-push-tls");
    const auto cert = (dir.path() / "cert.pem").string();
    const auto key = (dir.path() / "key.pem").string();
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=tavik-test-peer"
                            " -addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert +
                            "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    TestPushServerOptions so;
    so.tls_cert = cert;
    so.tls_key = key;
    TestPushServer server(so);
    auto o = options_for(server);
    o.tls = true;

    {
        // Not trusted: the system's CAs do not know the test certificate.
        CaptureWebsocketLog log;
        Subscriber sub(o);
        sub.client.connect();
        ASSERT_TRUE(wait_until([&] { return log.capture->contains("TLS handshake failed"); }));
        EXPECT_TRUE(server.log("connect").empty());
    }
    testing::ScopedEnv trust("SSL_CERT_FILE", cert);
    Subscriber sub(o);
    sub.client.connect();
    ASSERT_EQ(server.wait("subscribe", {{"channel", kChannel}}).size(), 1u);
    server.send(kChannel, kEvent, "over TLS");
    ASSERT_TRUE(wait_until([&] { return sub.received.size() == 1; }));

    // Trusted, but issued for another name.
    o.host = "localhost";
    CaptureWebsocketLog log;
    Subscriber wrong_name(o);
    wrong_name.client.connect();
    ASSERT_TRUE(wait_until([&] { return log.capture->contains("TLS handshake failed"); })) << ::testing::PrintToString(log.capture->messages());
}

TEST(PusherRest, TriggersSignedEventsAndReportsRefusalsAndOutages) {
    TestPushServer server;
    pusher::RestOptions o{server.app_id(), server.key(), server.secret(), server.host(), server.port(), false};
    pusher::RestClient rest(o);
    Subscriber sub(options_for(server));
    sub.client.connect();
    server.wait("subscribe", {{"channel", kChannel}});

    const std::string snapshot = R"({"cpu": {"load": "3%", "temp": "0 \u00b0C"}})";
    rest.trigger(kChannel, kEvent, snapshot);
    const auto triggers = server.wait("trigger", {{"channel", kChannel}});
    ASSERT_EQ(triggers.size(), 1u);
    EXPECT_EQ(triggers[0].at("event"), kEvent);
    EXPECT_EQ(triggers[0].at("data"), snapshot);
    ASSERT_TRUE(wait_until([&] { return sub.received.size() == 1; }));
    EXPECT_EQ(sub.received.get()[0], snapshot);

    server.behave({{"trigger_failures", {500}}});
    try {
        rest.trigger(kChannel, kEvent, "x");
        FAIL() << "a refused trigger must throw";
    } catch (const pusher::TriggerRefused& e) {
        EXPECT_EQ(e.status, 500);
    }

    auto forged = o;
    forged.secret = "forged";
    try {
        pusher::RestClient(forged).trigger(kChannel, kEvent, "x");
        FAIL() << "a forged signature must be refused";
    } catch (const pusher::TriggerRefused& e) {
        EXPECT_EQ(e.status, 401);
    }
    EXPECT_EQ(server.log("trigger").size(), 1u);

    server.stop();
    EXPECT_THROW(rest.trigger(kChannel, kEvent, "x"), http::HttpError);
}

}  // namespace
}  // namespace tavik
