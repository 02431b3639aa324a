// The console lines and exit status of building a process's client, watched on a real child
// program: backend up, down then up, refused, and interrupted while waiting.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "tests/backend/api_fixture.hpp"
#include "tests/backend/child.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::TestBackend;

const std::string kFetching = "\x1b[92m[*] Fetching auth token...\x1b[0m\n";
const std::string kGot = "\x1b[92m[*] Got auth token.\x1b[0m\n";
const std::string kInitiated = "\x1b[94m[+] API initiated.\x1b[0m\n";
const std::string kDown = "\x1b[91m[-] Server is down! waiting for server to up...\x1b[0m\n";
const std::string kUp = "\x1b[92m[+] Server is up.\x1b[0m\n";

std::string driver() { return std::string(std::getenv("TAVIK_BIN_DIR")) + "/tests/backend/backend_api_driver"; }

std::map<std::string, std::string> settings(const std::string& url, int retry_ms = 10000) {
    return {{"API_ENDPOINT", url},
            {"API_USERNAME", TestBackend::default_email()},
            {"API_PASSWORD", TestBackend::default_password()},
            {"TAVIK_TEST_HEALTH_RETRY_MS", std::to_string(retry_ms)}};
}

// A loopback port held for a test: bound (so no other program's bind or outgoing connection
// takes it) but not listening (so connections to it are refused). The test backend binds it
// beside this socket: both set SO_REUSEPORT, as the backend's HTTP library does.
class HeldPort {
public:
    HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int yes = 1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes) != 0 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            throw std::runtime_error("cannot hold a loopback port");
        }
        port_ = ntohs(a.sin_port);
    }
    ~HeldPort() { ::close(fd_); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

std::vector<std::int64_t> arrival_ms(const Record& requests) {
    std::vector<std::int64_t> out;
    for (const auto& r : requests) out.push_back(r.at("time_ms").get<std::int64_t>());
    return out;
}

TEST(ApiConsole, BackendUp) {
    TestBackend backend;
    Child child({driver()}, settings(backend.url()));
    EXPECT_EQ(child.wait(testing::kPatience), 0);
    EXPECT_EQ(child.output(), kFetching + kGot + kInitiated);
    EXPECT_EQ(testing::request_lines(backend.requests()),
              (std::vector<std::string>{"GET /health", "POST /admin/token/generate"}));
}

TEST(ApiConsole, BackendDownThenUp) {
    TestBackend backend;
    backend.script("GET /health", R"({"status": 503, "json": {}, "times": 3})"_json);
    constexpr int kPauseMs = 2000;
    Child child({driver()}, settings(backend.url(), kPauseMs));
    EXPECT_EQ(child.wait(testing::kPatience), 0);
    EXPECT_EQ(child.output(), kFetching + kDown + kUp + kGot + kInitiated);
    // The second probe follows the first at once (a pause between them would part them by at
    // least the pause, however idle the machine), then one per pause.
    const auto t = arrival_ms(backend.requests({"GET /health"}));
    ASSERT_EQ(t.size(), 4u);
    EXPECT_LT(t[1] - t[0], kPauseMs);
    EXPECT_GE(t[2] - t[1], kPauseMs - 10);
    EXPECT_GE(t[3] - t[2], kPauseMs - 10);
}

TEST(ApiConsole, ConnectionRefusedUntilTheBackendStarts) {
    const HeldPort held;
    const int port = held.port();
    Child child({driver()}, settings("http://127.0.0.1:" + std::to_string(port), 100));
    ASSERT_TRUE(child.wait_for_output(kDown, testing::kPatience));
    std::this_thread::sleep_for(300ms);  // a few refused probes
    testing::TestBackendOptions options;
    options.port = port;
    TestBackend backend(options);
    EXPECT_EQ(child.wait(testing::kPatience), 0);
    EXPECT_EQ(child.output(), kFetching + kDown + kUp + kGot + kInitiated);
}

TEST(ApiConsole, RefusedSignInEndsWithStatusOne) {
    struct Row {
        const char* name;
        Record reply;  // of the sign-in; null: wrong password against the backend's own check
        int status;
        std::string last_line;
    };
    const Row rows[] = {
        {"refusal with a message", R"({"status": 401, "json": {"message": "Account disabled"}})"_json, 1,
         "\x1b[91m[-] Error: Account disabled\x1b[0m\n"},
        {"refusal without a message", R"({"status": 403, "json": {"error": "x"}})"_json, 1,
         "\x1b[91m[-] Error: Unknown error\x1b[0m\n"},
        {"accepted status other than 200", R"({"status": 201, "json": {"token": "t"}})"_json, 1,
         "\x1b[91m[-] Error: Unknown error\x1b[0m\n"},
        {"wrong password", nullptr, 1, "\x1b[91m[-] Error: Invalid credentials\x1b[0m\n"},
        // Not JSON: the parse error travels, no error line and no exit of its own.
        {"refusal that is not JSON", R"({"status": 401, "body": "<html>", "content_type": "text/html"})"_json, 4, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TestBackend backend;
        auto env = settings(backend.url());
        if (row.reply.is_null()) {
            env["API_PASSWORD"] = "wrong";
        } else {
            backend.script("POST /admin/token/generate", row.reply);
        }
        Child child({driver()}, env);
        EXPECT_EQ(child.wait(testing::kPatience), row.status);
        EXPECT_EQ(child.output(), kFetching + row.last_line);
    }
}

// A stop signal during the wait for the backend ends the wait and the process, as interrupted:
// nothing signs in, whether the signal comes in the pause between probes or during a probe.
TEST(ApiConsole, AStopSignalEndsTheHealthWaitAndNothingSignsIn) {
    struct Row {
        int sig;
        int health_delay_ms;  // 0: the signal comes in the pause; else during a probe held this long
    };
    for (const Row row : {Row{SIGINT, 0}, Row{SIGTERM, 0}, Row{SIGTERM, 4000}}) {
        SCOPED_TRACE(::testing::Message() << "signal " << row.sig << ", probe held " << row.health_delay_ms << " ms");
        TestBackend backend;
        backend.script("GET /health", Record{{"status", 503}, {"json", Record::object()}, {"times", 2}});
        if (row.health_delay_ms > 0) {
            backend.script("GET /health", Record{{"status", 503}, {"json", Record::object()}, {"delay_ms", row.health_delay_ms}, {"times", -1}});
        } else {
            backend.script("GET /health", R"({"status": 503, "json": {}, "times": -1})"_json);
        }
        Child child({driver()}, settings(backend.url(), row.health_delay_ms > 0 ? 10 : 10000));
        ASSERT_TRUE(child.wait_for_output(kDown, testing::kPatience));
        // The third probe is the held one: it is under way once the backend has seen it.
        backend.wait_for("GET /health", row.health_delay_ms > 0 ? 3 : 2);
        child.signal(row.sig);
        // Without the stop the wait would never end (the backend stays down).
        EXPECT_EQ(child.wait(testing::kPatience), 130);
        EXPECT_EQ(child.output(), kFetching + kDown);
        EXPECT_TRUE(backend.requests({"POST /admin/token/generate"}).empty());
    }
}

TEST(ApiConsole, AdoptedClientGoesOnWithoutSigningIn) {
    TestBackend backend;
    testing::point_settings_at(backend.url());
    API parent(testing::quick_options());
    backend.reset();
    auto env = settings(backend.url());
    env["TAVIK_TEST_SNAPSHOT"] = parent.snapshot().to_record().dump();
    Child child({driver()}, env);
    EXPECT_EQ(child.wait(testing::kPatience), 0);
    EXPECT_EQ(child.output(), "");
    const Record seen = backend.requests();
    EXPECT_EQ(testing::request_lines(seen), (std::vector<std::string>{"GET /user"}));
    EXPECT_EQ(testing::header_of(seen.at(0), "Authorization"), parent.auth_token());
}

}  // namespace
}  // namespace tavik
