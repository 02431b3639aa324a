#include "tests/support/served_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fmt/core.h>
#include <httplib.h>

#include "tests/support/patience.hpp"

namespace tavik::testing {
namespace {

// Generous: the loopback camera encodes its pictures before it listens, and a busy machine
// can take tens of seconds for that; a program that is up answers at once. A program ends
// on SIGTERM by itself (its own tests check that it does, with status 0), however long a busy
// machine takes to let it; only one that does not is killed.
constexpr auto kStartTimeout = kPatience;
constexpr auto kStopTimeout = kPatience;

}  // namespace

void ServedProgram::fail(const std::string& why) const { throw std::runtime_error(what_ + ": " + why); }

void ServedProgram::start(const std::vector<std::string>& args) {
    if (access(args.at(0).c_str(), X_OK) != 0) fail("cannot run " + args[0]);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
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

    // The first line, within the start-up time.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    try {
        while (line.find('\n') == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) fail("no PORT line within the start-up time");
            pollfd p{out[0], POLLIN, 0};
            const int rc = poll(&p, 1, static_cast<int>(left.count()));
            if (rc <= 0) continue;
            char buf[128];
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail("the program ended before printing its port");
            line.append(buf, static_cast<std::size_t>(n));
        }
    } catch (...) {
        close(out[0]);
        stop();
        throw;
    }
    close(out[0]);  // nothing more is read from it
    line = line.substr(0, line.find('\n'));
    if (line.rfind("PORT ", 0) != 0) {
        stop();
        fail("unexpected first line '" + line + "'");
    }
    std::size_t used = 0;
    port_ = std::stoi(line.substr(5), &used);
    announced_ = line.substr(5 + used);
    while (!announced_.empty() && announced_.front() == ' ') announced_.erase(0, 1);
    control_port_ = port_;
}

int ServedProgram::stop() {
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

Record ServedProgram::control(const std::string& method, const std::string& path, const Record& body,
                              std::chrono::milliseconds waits) const {
    return control_text(method, path, body.is_null() ? std::string() : body.dump(), waits);
}

Record ServedProgram::control_text(const std::string& method, const std::string& path, const std::string& text,
                                   std::chrono::milliseconds waits) const {
    if (pid_ <= 0) fail("not running");
    // One client per call, so tests may wait on one thread while another scripts.
    httplib::Client client("127.0.0.1", control_port_);
    client.set_connection_timeout(kPatience);
    client.set_read_timeout(waits + 2 * kPatience);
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

}  // namespace tavik::testing
