#pragma once
// TestPushServer: runs the project's Pusher-protocol test server (tools/pushserver, Node) on an
// ephemeral loopback port for one test, and drives it through its control endpoints.
//
//   tavik::testing::TestPushServer push;
//   ... point the client at push.host()/push.port() with push.key() and push.secret() ...
//   push.wait("subscribe", {{"channel", "private-x"}});
//   push.send("private-x", "App\\Events\\CameraEvent", R"({"cameraId": 5})");
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/served_program.hpp"

namespace tavik::testing {

struct TestPushServerOptions {
    std::string app_id = "app-1";
    std::string key = "push-key";
    std::string secret = "push-secret";
    int activity_timeout_s = 120;  // what connection_established announces
    std::string tls_cert;  // both set: wss/https with this certificate
    std::string tls_key;
};

class TestPushServer {
public:
    TestPushServer();
    explicit TestPushServer(TestPushServerOptions options);
    TestPushServer(const TestPushServer&) = delete;
    TestPushServer& operator=(const TestPushServer&) = delete;

    const TestPushServerOptions& options() const { return options_; }
    const std::string& key() const { return options_.key; }
    const std::string& secret() const { return options_.secret; }
    const std::string& app_id() const { return options_.app_id; }
    std::string host() const { return "127.0.0.1"; }
    int port() const { return server_.port(); }
    pid_t pid() const { return server_.pid(); }

    // Delivers an event to every subscriber of `channel`; returns how many got it.
    int send(const std::string& channel, const std::string& event, const std::string& data);
    // Delivers one event per text of `data`, in order, in one call; returns how many events went.
    int send_each(const std::string& channel, const std::string& event, const std::vector<std::string>& data);
    // Sends `frame` as a text frame exactly as given, `count` times in a row, to the subscribers
    // of `channel` (every connection when empty); returns how many connections got it.
    int send_raw(const std::string& frame, const std::string& channel = "", int count = 1);
    // Cuts every connection; returns how many there were.
    int drop();
    // Stops reading every open connection and floods it with pings for `seconds` (a
    // "ping_flood" record when each ends); returns how many connections.
    int flood_pings(int seconds);
    // Refuses every connection as the service does (pusher:error, then close with `code`);
    // returns how many there were.
    int close(int code, const std::string& reason = "closed by the test");
    // Changes how the server behaves: {"accept_connections": false}, {"answer_pings": false},
    // {"trigger_failures": [500]}.
    void behave(const Record& behaviour);
    // Records of what happened, filtered by kind and exact fields (channel, event, socket_id,
    // since); see tools/pushserver/README.md.
    Record log(const std::string& kind, const std::map<std::string, std::string>& match = {}) const;
    // Waits until `count` records match; returns them (fewer after the time-out).
    Record wait(const std::string& kind, const std::map<std::string, std::string>& match = {},
                std::size_t count = 1, std::chrono::milliseconds timeout = kPatience) const;
    Record connections() const;
    void reset();
    int stop() { return server_.stop(); }

    // tools/pushserver/server.js in the source tree.
    static std::string script_path();

private:
    TestPushServerOptions options_;
    ServedProgram server_{"push test server"};
};

}  // namespace tavik::testing
