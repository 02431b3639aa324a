#pragma once
// A test peer run as a child program on an ephemeral loopback port: it prints "PORT <n>" as
// its first line, serves until SIGTERM and ends by itself when its standard input closes
// (so a test process that dies takes it along). JSON control calls go to it over HTTP.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/text.hpp"

namespace tavik::testing {

class ServedProgram {
public:
    // `what` names the peer in error messages.
    explicit ServedProgram(std::string what) : what_(std::move(what)) {}
    ~ServedProgram() { stop(); }
    ServedProgram(const ServedProgram&) = delete;
    ServedProgram& operator=(const ServedProgram&) = delete;

    // Runs argv (argv[0] a path) and reads its port; throws std::runtime_error on failure.
    void start(const std::vector<std::string>& argv);
    // SIGTERM, then waits (SIGKILL after a bound); returns the status waitpid gave.
    int stop();

    int port() const { return port_; }
    // The rest of the first line after "PORT <n>" (empty for most peers).
    const std::string& announced() const { return announced_; }
    // Where control calls go (default: port()).
    void set_control_port(int port) { control_port_ = port; }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

    // One control call: method, path with query, JSON body. Replies of status 404 and 408 are
    // returned like 2xx ones (they carry answers of their own); other errors throw. A call that
    // asks the peer to wait (up to `waits`) has that long for its reply besides the usual limit.
    Record control(const std::string& method, const std::string& path, const Record& body = nullptr,
                   std::chrono::milliseconds waits = {}) const;
    // The same with a body sent as given (not JSON).
    Record control_text(const std::string& method, const std::string& path, const std::string& body,
                        std::chrono::milliseconds waits = {}) const;

    [[noreturn]] void fail(const std::string& why) const;

private:
    std::string what_;
    pid_t pid_ = -1;
    int port_ = 0;
    int control_port_ = 0;
    std::string announced_;
    int lifeline_ = -1;  // write end of its standard input
    int status_ = 0;
};

}  // namespace tavik::testing
