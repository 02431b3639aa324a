#pragma once
// TestBackend: runs the project's test backend (tools/testbackend) as a child process on an
// ephemeral loopback port for one test, and drives it through its control endpoints.
//
//   tavik::testing::TestBackend backend;             // default seed, see default_seed()
//   backend.script("GET /objects/{id}", R"([{"status": 404, "json": {"error": "not found"}}])"_json);
//   ... point the code under test at backend.url() ...
//   auto posts = backend.wait_for("POST /event-logs", 1);
//
// Route names are a method and a path pattern as the backend lists them ("GET /health",
// "POST /admin/token/generate", "GET /cameras/{id}", "PUT /storage/{rest}", ...); a script
// may also name one raw path ("GET /objects/7"), which wins over the route's script.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/text.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/served_program.hpp"

namespace tavik::testing {

// Which recorded requests to return; empty fields match anything.
struct RequestFilter {
    RequestFilter(std::string route_ = {}, std::string path_ = {}, std::string method_ = {}, std::int64_t since_ = 0)
        : route(std::move(route_)), path(std::move(path_)), method(std::move(method_)), since(since_) {}

    std::string route;   // route name, e.g. "POST /event-logs"
    std::string path;    // prefix of the raw request target, e.g. "/cameras/a%2Fb"
    std::string method;  // e.g. "PUT"
    std::int64_t since = 0;  // only records whose seq is larger
};

// An object stored through a presigned PUT.
struct StoredObject {
    std::string content_type;
    std::string bytes;
    int puts = 0;  // how many PUTs wrote it
};

struct TestBackendOptions {
    std::optional<Record> seed;  // none: TestBackend::default_seed()
    std::string static_dir;      // served under /static/
    int port = 0;                // 0: an ephemeral port
};

class TestBackend {
public:
    TestBackend();
    explicit TestBackend(TestBackendOptions options);
    ~TestBackend();
    TestBackend(const TestBackend&) = delete;
    TestBackend& operator=(const TestBackend&) = delete;

    // A small organisation: the user default_email()/default_password() of organisation
    // "org-1", one "PyTorch" weight, one camera "cam-1" with a rule set, two objects.
    static Record default_seed();
    static const char* default_email() { return "agent@example.com"; }
    static const char* default_password() { return "agent-password"; }

    const std::string& url() const { return url_; }  // "http://127.0.0.1:<port>"
    int port() const { return server_.port(); }
    pid_t pid() const { return server_.pid(); }

    // Queues replies (one reply object or an array) for a route name or a raw path.
    void script(const std::string& route, const Record& replies);
    // The recorded requests, oldest first (each as the control API describes it).
    Record requests(const RequestFilter& filter = {}) const;
    // Waits until `count` requests match or the time-out passes; returns the matches (fewer
    // than `count` after a time-out).
    Record wait_for(const RequestFilter& filter, std::size_t count, std::chrono::milliseconds timeout = kPatience) const;
    Record wait_for(const std::string& route, std::size_t count, std::chrono::milliseconds timeout = kPatience) const;
    // Forgets requests, scripts and stored objects (the seed and tokens stay).
    void reset();
    // Answers every request held by a {"hold": true} reply; returns how many there were.
    int release();
    std::optional<StoredObject> storage(const std::string& key) const;
    // Invalidates every token issued so far; the next sign-in issues a new one.
    void expire_token();
    // Replaces the seed ("{base}" in its texts becomes url()).
    void seed(const Record& seed);
    // A control call of the backend's own: method, path with query, JSON body.
    Record control(const std::string& method, const std::string& path, const Record& body = nullptr) const;

    // Stops the backend (SIGTERM, then waits); returns its exit status as waitpid gives it.
    // The destructor does this when the test has not.
    int stop();

    // Path of the built backend program: ${TAVIK_BIN_DIR}/tools/testbackend/tavik-testbackend.
    static std::string program_path();

private:
    void start(const TestBackendOptions& options);

    ServedProgram server_{"test backend"};
    std::string url_;
};

}  // namespace tavik::testing
