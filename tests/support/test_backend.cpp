/*
 * Starts the backend program with its seed in place, then turns the fixture's calls into HTTP
 * requests to the program's /__control endpoints. The constructor hands its options to start(),
 * which writes the seed to a temporary file, launches server_ and builds url_ from the port the
 * child announced. Later calls reach the child through server_, which throws when a call fails or
 * the program is no longer running. So scripting and reading requests work between construction
 * and stop().
 */
#include "tests/support/test_backend.hpp"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <stdexcept>
#include <vector>

#include <fmt/core.h>
#include <httplib.h>

#include "tools/testbackend/codings.hpp"

namespace tavik::testing {
namespace {

// Unset fields stay out of the query, so an empty filter adds no parameter at all. requests() and
// wait_for() share this and therefore match alike.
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
    // An empty value is refused like a missing one; it would otherwise give a path that starts at
    // the root, /tools/testbackend/tavik-testbackend.
    if (bin == nullptr || *bin == '\0')
        throw std::runtime_error("test backend: TAVIK_BIN_DIR is not set (tests registered with tavik_test set it)");
    return std::string(bin) + "/tools/testbackend/tavik-testbackend";
}

Record TestBackend::default_seed() {
    // The ids refer to one another: the rule of cam-1 looks for obj-person, and both objects
    // belong to weight-1. Change an id in every place it occurs. {base} stays as text here,
    // because the port is not known yet.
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
}

TestBackend::~TestBackend() {
    stop();
}

void TestBackend::start(const TestBackendOptions& options) {
    // The seed goes in at start, before the first request is served: a client already
    // knocking on a fixed port must never meet an empty backend.
    std::string path = (std::filesystem::temp_directory_path() / "tavik-seed-XXXXXX").string();
    // mkstemp writes the chosen name into path's own buffer, so path must stay alive and unchanged
    // as long as seed_path is used.
    char* seed_path = path.data();
    const int fd = ::mkstemp(seed_path);
    if (fd < 0) throw std::runtime_error("test backend: cannot write the seed file");
    const std::string text = (options.seed ? *options.seed : default_seed()).dump();
    // A short write counts as a failure. The result is acted on further down, once the descriptor
    // is closed and the file has its guard, so that a throw leaves neither behind.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    // Removes the file on every way out of start(), a throw from server_.start() included. The
    // child has to read it before it prints its port, since the file goes soon after that.
    struct Unlink {
        const char* path;
        ~Unlink() { ::unlink(path); }
    } unlink_seed{seed_path};
    if (!written) throw std::runtime_error("test backend: cannot write the seed file");
    std::vector<std::string> args = {program_path(), "--host", "127.0.0.1", "--port", std::to_string(options.port),
                                     "--seed", seed_path, "--watch-stdin"};
    if (!options.static_dir.empty()) {
        args.push_back("--static-dir");
        args.push_back(options.static_dir);
    }
    // Returns once the child has printed its port, so url_ can be built right after it, also when
    // options.port was 0.
    server_.start(args);
    url_ = fmt::format("http://127.0.0.1:{}", server_.port());
}

// A second call gives the stored status again, so the destructor may follow a test's own stop().
int TestBackend::stop() { return server_.stop(); }

Record TestBackend::control(const std::string& method, const std::string& path, const Record& body) const {
    return server_.control(method, path, body);
}

// A script the backend refuses comes back as an HTTP error, which control() throws as
// std::runtime_error.
void TestBackend::script(const std::string& route, const Record& replies) {
    control("POST", "/__control/script", Record{{"route", route}, {"replies", replies}});
}

Record TestBackend::requests(const RequestFilter& filter) const {
    return control("GET", httplib::append_query_params("/__control/requests", params_of(filter)));
}

// The time-out is used twice: as timeout_ms it bounds the backend's wait, and as the last argument
// it lengthens the client's read time-out, so that the HTTP call outlasts that wait.
Record TestBackend::wait_for(const RequestFilter& filter, std::size_t count, std::chrono::milliseconds timeout) const {
    auto params = params_of(filter);
    params.emplace("count", std::to_string(count));
    params.emplace("timeout_ms", std::to_string(timeout.count()));
    return server_.control("GET", httplib::append_query_params("/__control/wait", params), nullptr, timeout);
}

// Lets a test pass a string literal, which would need two conversions to become a RequestFilter.
// Naming the type in the call selects the other overload; a plain string would call this one again
// without end.
Record TestBackend::wait_for(const std::string& route, std::size_t count, std::chrono::milliseconds timeout) const {
    return wait_for(RequestFilter(route), count, timeout);
}

void TestBackend::reset() {
    control("POST", "/__control/reset");
}

int TestBackend::release() { return control("POST", "/__control/release").at("released").get<int>(); }

std::optional<StoredObject> TestBackend::storage(const std::string& key) const {
    const Record r = control("GET", httplib::append_query_params("/__control/storage", {{"key", key}}));
    // An unknown key is answered with 404, which control() returns instead of throwing; the absent
    // body tells it apart.
    if (!r.contains("body")) return std::nullopt;
    StoredObject object;
    object.content_type = r.value("content_type", "");
    object.puts = r.value("puts", 0);
    // The bytes travel as base64, because a JSON string cannot hold arbitrary ones.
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
