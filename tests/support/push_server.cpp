/*
 * Starts the Node push server as a child process and turns each method call into one HTTP request
 * to its control endpoints. The constructor has to finish first, since it learns the ports from
 * the line the server announces. After that, methods post an action and return the count from the
 * reply, or fetch the server's records as JSON.
 */
#include "tests/support/push_server.hpp"

#include <unistd.h>

#include <httplib.h>

#include "tests/support/source_dir.hpp"

namespace tavik::testing {

std::string TestPushServer::script_path() { return (source_dir() / "tools/pushserver/server.js").string(); }

TestPushServer::TestPushServer() : TestPushServer(TestPushServerOptions{}) {}

// The argument is moved into options_ first, so everything below reads options_ and not the
// emptied parameter.
TestPushServer::TestPushServer(TestPushServerOptions options) : options_(std::move(options)) {
    const std::string ws = (source_dir() / "tools/pushserver/node_modules/ws/package.json").string();
    // Checked before node is started, so that the failure names the missing package and the
    // command that installs it.
    if (::access(ws.c_str(), R_OK) != 0) {
        server_.fail("its npm package ws is not installed: run tools/install-deps.sh (npm ci in tools/pushserver)");
    }
    // Port 0 lets the system choose a free port, so the real one is known only after start().
    std::vector<std::string> args = {"/usr/bin/env", "node", script_path(), "--host", "127.0.0.1", "--port", "0",
                                     "--app-id", options_.app_id, "--key", options_.key, "--secret", options_.secret,
                                     "--activity-timeout", std::to_string(options_.activity_timeout_s),
                                     "--watch-stdin"};
    // The certificate alone decides whether TLS is switched on; the key path is passed along with
    // it.
    if (!options_.tls_cert.empty()) {
        for (const auto* a : {"--tls-cert", options_.tls_cert.c_str(), "--tls-key", options_.tls_key.c_str()})
            args.emplace_back(a);
    }
    server_.start(args);
    // "CONTROL <m>": a TLS server's control endpoints in plain HTTP.
    const auto& rest = server_.announced();
    // "CONTROL " is 8 characters long, so "CONTROL 5001" yields 5001. Without such a text the
    // control port is left as it was.
    if (rest.rfind("CONTROL ", 0) == 0) server_.set_control_port(std::stoi(rest.substr(8)));
}

// A reply without "delivered" makes at() throw, so a refused request cannot pass for zero
// deliveries.
int TestPushServer::send(const std::string& channel, const std::string& event, const std::string& data) {
    return server_.control("POST", "/__control/send", Record{{"channel", channel}, {"event", event}, {"data", data}})
        .at("delivered")
        .get<int>();
}

// Uses the same endpoint as send(); the field "data_each" in place of "data" is what marks a list
// of events.
int TestPushServer::send_each(const std::string& channel, const std::string& event, const std::vector<std::string>& data) {
    return server_.control("POST", "/__control/send", Record{{"channel", channel}, {"event", event}, {"data_each", data}})
        .at("delivered")
        .get<int>();
}

// The frame is the request body itself, so it is not wrapped in JSON and may be malformed on
// purpose. Count and channel therefore travel in the query, and an empty channel is left out.
int TestPushServer::send_raw(const std::string& frame, const std::string& channel, int count) {
    httplib::Params params{{"count", std::to_string(count)}};
    if (!channel.empty()) params.emplace("channel", channel);
    const std::string path = httplib::append_query_params("/__control/raw", params);
    return server_.control_text("POST", path, frame).at("delivered").get<int>();
}

int TestPushServer::drop() { return server_.control("POST", "/__control/drop").at("dropped").get<int>(); }

int TestPushServer::flood_pings(int seconds) {
    return server_.control("POST", "/__control/flood_pings", Record{{"seconds", seconds}}).at("flooded").get<int>();
}

int TestPushServer::close(int code, const std::string& reason) {
    return server_.control("POST", "/__control/close", Record{{"code", code}, {"reason", reason}}).at("closed").get<int>();
}

void TestPushServer::behave(const Record& behaviour) { server_.control("POST", "/__control/behaviour", behaviour); }

// Each entry of match becomes a query parameter beside kind. Params is a multimap, so a "kind"
// inside match would be sent as a second value, not replace the argument.
Record TestPushServer::log(const std::string& kind, const std::map<std::string, std::string>& match) const {
    httplib::Params p(match.begin(), match.end());
    p.emplace("kind", kind);
    return server_.control("GET", httplib::append_query_params("/__control/log", p));
}

Record TestPushServer::wait(const std::string& kind, const std::map<std::string, std::string>& match,
                            std::size_t count, std::chrono::milliseconds timeout) const {
    httplib::Params p(match.begin(), match.end());
    p.emplace("kind", kind);
    p.emplace("count", std::to_string(count));
    // The limit is given both to the server, in milliseconds (the default 60 s goes as 60000), and
    // to control() as its own time-out argument.
    p.emplace("timeout_ms", std::to_string(timeout.count()));
    return server_.control("GET", httplib::append_query_params("/__control/wait", p), nullptr, timeout);
}

Record TestPushServer::connections() const { return server_.control("GET", "/__control/connections"); }

void TestPushServer::reset() { server_.control("POST", "/__control/reset"); }

}  // namespace tavik::testing
