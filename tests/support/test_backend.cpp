#include "tests/support/test_backend.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <httplib.h>

#include "tools/testbackend/codings.hpp"

namespace tavik::testing {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(5);

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("test backend: " + what);
}

// Reads the first line the backend prints, within the start-up time.
std::string read_first_line(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) fail("no PORT line within the start-up time");
        pollfd p{fd, POLLIN, 0};
        const int rc = poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) continue;
        char buf[128];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("the program ended before printing its port");
        line.append(buf, static_cast<std::size_t>(n));
    }
    return line.substr(0, line.find('\n'));
}

httplib::Params params_of(const RequestFilter& f) {
    httplib::Params p;
    if (!f.route.empty()) p.emplace("route", f.route);
    if (!f.path.empty()) p.emplace("path", f.path);
    if (!f.method.empty()) p.emplace("method", f.method);
    if (f.since > 0) p.emplace("since", std::to_string(f.since));
    return p;
}

}  // namespace

std::string TestBackend::program_path() {
    const char* bin = std::getenv("TAVIK_BIN_DIR");
    if (bin == nullptr || *bin == '\0') fail("TAVIK_BIN_DIR is not set (tests registered with tavik_test set it)");
    return std::string(bin) + "/tools/testbackend/tavik-testbackend";
}

Record TestBackend::default_seed() {
    return Record::parse(R"({
      "organization_id": "org-1",
      "users": [{"email": "agent@example.com", "password": "agent-password",
                 "record": {"id": "user-1", "name": "Test Agent", "email": "agent@example.com",
                            "organization_id": "org-1"}}],
      "weights": [{"id": "weight-1", "name": "Test detector", "type": "PyTorch",
                   "relative_path": "weights", "file_name": "test.onnx",
                   "download_url": "{base}/static/weights/test.onnx"}],
      "cameras": [{"id": "cam-1", "name": "Test camera", "organization_id": "org-1",
                   "location_id": "loc-1", "location": {"name": "Test site"}, "active": 1,
                   "stream_url": "http://127.0.0.1:9/stream.mjpg", "stream_username": "",
                   "stream_password": "", "stream_protocol": "tcp", "detection_min_confidence": 0.4,
                   "rules_sets": [{"id": "rs-1", "timezone": "UTC", "rules": [
                     {"name": "Person seen", "type": "object_detection", "status": true, "schedules": [],
                      "conditions": [{"what": ["obj-person"], "operator": "present"}],
                      "condition_logic": "and", "need_footage": false, "reporting_type": "event",
                      "wait_time": 10}]}]}],
      "objects": [{"id": "obj-person", "weight_id": "weight-1", "class_id": 0, "class_name": "person",
                   "label": "Person"},
                  {"id": "obj-car", "weight_id": "weight-1", "class_id": 2, "class_name": "car",
                   "label": "Car"}]
    })");
}

TestBackend::TestBackend() : TestBackend(TestBackendOptions{}) {}

TestBackend::TestBackend(TestBackendOptions options) {
    start(options);
    try {
        seed(options.seed ? *options.seed : default_seed());
    } catch (...) {
        stop();
        throw;
    }
}

TestBackend::~TestBackend() {
    stop();
}

void TestBackend::start(const TestBackendOptions& options) {
    const std::string program = program_path();
    if (access(program.c_str(), X_OK) != 0) fail("cannot run " + program);
    std::vector<std::string> args = {program, "--host", "127.0.0.1", "--port", std::to_string(options.port),
                                     "--watch-stdin"};
    if (!options.static_dir.empty()) {
        args.push_back("--static-dir");
        args.push_back(options.static_dir);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2], life[2];
    if (pipe2(out, O_CLOEXEC) != 0) fail(std::string("pipe: ") + std::strerror(errno));
    if (pipe2(life, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        fail(std::string("pipe: ") + std::strerror(errno));
    }
    const pid_t pid = fork();
    if (pid < 0) fail(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        dup2(life[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(life[0]);
    pid_ = pid;
    lifeline_ = life[1];
    std::string line;
    try {
        line = read_first_line(out[0]);
    } catch (...) {
        close(out[0]);
        stop();
        throw;
    }
    close(out[0]);  // the backend prints nothing more
    if (line.rfind("PORT ", 0) != 0) {
        stop();
        fail("unexpected first line '" + line + "'");
    }
    port_ = std::stoi(line.substr(5));
    url_ = fmt::format("http://127.0.0.1:{}", port_);
}

int TestBackend::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
        int status = 0;
        pid_t r = 0;
        while ((r = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (r == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        status_ = status;
        pid_ = -1;
    }
    if (lifeline_ >= 0) {
        close(lifeline_);
        lifeline_ = -1;
    }
    return status_;
}

Record TestBackend::control(const std::string& method, const std::string& path, const Record& body) const {
    if (pid_ <= 0) fail("not running");
    // One client per call, so tests may wait on one thread while another scripts.
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(std::chrono::seconds(5));
    client.set_read_timeout(std::chrono::seconds(120));
    const std::string text = body.is_null() ? std::string() : body.dump();
    auto res = [&] {
        if (method == "GET") return client.Get(path);
        if (method == "POST") return client.Post(path, text, "application/json");
        if (method == "PUT") return client.Put(path, text, "application/json");
        fail("unsupported control method " + method);
    }();
    if (!res) fail(fmt::format("{} {}: {}", method, path, httplib::to_string(res.error())));
    Record reply = Record::parse(res->body, nullptr, false);
    if (reply.is_discarded()) fail(fmt::format("{} {}: reply is not JSON: {}", method, path, res->body));
    // 404 (no stored object) and 408 (a wait that timed out) carry answers of their own.
    if (res->status >= 400 && res->status != 404 && res->status != 408)
        fail(fmt::format("{} {}: HTTP {}: {}", method, path, res->status, res->body));
    return reply;
}

void TestBackend::script(const std::string& route, const Record& replies) {
    control("POST", "/__control/script", Record{{"route", route}, {"replies", replies}});
}

Record TestBackend::requests(const RequestFilter& filter) const {
    return control("GET", httplib::append_query_params("/__control/requests", params_of(filter)));
}

Record TestBackend::wait_for(const RequestFilter& filter, std::size_t count, std::chrono::milliseconds timeout) const {
    auto params = params_of(filter);
    params.emplace("count", std::to_string(count));
    params.emplace("timeout_ms", std::to_string(timeout.count()));
    return control("GET", httplib::append_query_params("/__control/wait", params));
}

Record TestBackend::wait_for(const std::string& route, std::size_t count, std::chrono::milliseconds timeout) const {
    return wait_for(RequestFilter(route), count, timeout);
}

void TestBackend::reset() {
    control("POST", "/__control/reset");
}

std::optional<StoredObject> TestBackend::storage(const std::string& key) const {
    const Record r = control("GET", httplib::append_query_params("/__control/storage", {{"key", key}}));
    if (!r.contains("body")) return std::nullopt;
    StoredObject object;
    object.content_type = r.value("content_type", "");
    object.puts = r.value("puts", 0);
    object.bytes = testbackend::base64_decode(r.at("body").get<std::string>());
    return object;
}

void TestBackend::expire_token() {
    control("POST", "/__control/token/expire");
}

void TestBackend::seed(const Record& seed) {
    control("PUT", "/__control/seed", seed);
}

}  // namespace tavik::testing
