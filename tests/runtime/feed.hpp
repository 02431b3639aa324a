#pragma once
// A dashboard-side subscriber of the UI feed, for the tests.
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <string_view>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "tests/support/patience.hpp"

namespace tavik::testing {

class FeedSubscriber {
public:
    explicit FeedSubscriber(const std::string& endpoint) : sock_(ctx_, zmq::socket_type::sub) {
        sock_.set(zmq::sockopt::linger, 0);
        sock_.set(zmq::sockopt::subscribe, "");
        sock_.connect(endpoint);
    }

    // The next message, or nullopt after `limit` without one.
    std::optional<std::string> next(std::chrono::milliseconds limit = kPatience) {
        sock_.set(zmq::sockopt::rcvtimeo, static_cast<int>(limit.count()));
        zmq::message_t msg;
        if (!sock_.recv(msg)) return std::nullopt;
        EXPECT_FALSE(msg.more()) << "a feed message is a single part";
        return msg.to_string();
    }

    // A subscription reaches the publisher some time after connecting: send numbered probes
    // with `put` until one arrives, then read up to the last one sent. Messages keep their
    // order, so no probe can arrive after that one.
    template <typename Put>
    bool join(Put put, std::string_view probe = "print probe") {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int n = 1; std::chrono::steady_clock::now() < deadline; ++n) {
            const std::string last = std::string(probe) + " " + std::to_string(n);
            put(last);
            auto m = next(std::chrono::milliseconds(20));
            if (!m) continue;
            while (m && *m != last) m = next();
            return m.has_value();
        }
        return false;
    }

    // Watches for the publisher's connection to close; call while connected.
    void watch_disconnect() {
        const std::string addr = "inproc://feed-monitor";
        if (zmq_socket_monitor(sock_.handle(), addr.c_str(), ZMQ_EVENT_DISCONNECTED) != 0) {
            throw zmq::error_t();
        }
        monitor_ = zmq::socket_t(ctx_, zmq::socket_type::pair);
        monitor_.set(zmq::sockopt::linger, 0);
        monitor_.connect(addr);
    }

    // Waits until the watched connection has closed: by then everything the publisher sent
    // has been read off it, so the next `next()` returns what is left and nothing later.
    bool wait_disconnected(std::chrono::milliseconds limit = kPatience) {
        monitor_.set(zmq::sockopt::rcvtimeo, static_cast<int>(limit.count()));
        zmq::message_t event, address;
        if (!monitor_.recv(event)) return false;
        return monitor_.recv(address).has_value();
    }

private:
    zmq::context_t ctx_;
    zmq::socket_t sock_;
    zmq::socket_t monitor_;
};

// The process whose socket listens on 127.0.0.1:`port` in this network namespace (the feed's
// publisher, for a test that must read its own agent's feed), or -1.
inline pid_t listener_on(int port = 8123) {
    namespace fs = std::filesystem;
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
    std::ifstream table("/proc/net/tcp");
    std::string line, inode;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, node;
        fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
        if (address == local && state == "0A") inode = node;  // LISTEN
    }
    if (inode.empty()) return -1;
    const std::string socket = "socket:[" + inode + "]";
    std::error_code ec;
    for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
        const std::string name = proc->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code gone;  // processes come and go while we look
        for (fs::directory_iterator fd(proc->path() / "fd", gone); !gone && fd != end; fd.increment(gone)) {
            std::error_code unreadable;
            if (fs::read_symlink(fd->path(), unreadable).string() == socket) return static_cast<pid_t>(std::stol(name));
        }
    }
    return -1;
}

// Whether a connection to 127.0.0.1:`port` is established in this network namespace (which
// holds only the test's own processes): a subscriber has reached the feed's publisher.
inline bool connected_to(int port = 8123) {
    char remote[32];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", static_cast<unsigned>(port));
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state;
        fields >> slot >> local >> peer >> state;
        if (peer == remote && state == "01") return true;  // ESTABLISHED
    }
    return false;
}

// Keeps every frame of the feed, read on a thread of its own.
class FeedLog {
public:
    explicit FeedLog(std::string endpoint = "tcp://127.0.0.1:8123")
        : endpoint_(std::move(endpoint)), thread_([this] { run(); }) {}
    ~FeedLog() {
        stop_ = true;
        thread_.join();
    }
    bool has(const std::string& frame) {
        std::lock_guard lock(mutex_);
        return std::find(frames_.begin(), frames_.end(), frame) != frames_.end();
    }
    bool has_prefix(const std::string& prefix, const std::string& suffix = "") {
        std::lock_guard lock(mutex_);
        return std::any_of(frames_.begin(), frames_.end(), [&](const auto& f) {
            return f.rfind(prefix, 0) == 0 && f.size() >= prefix.size() + suffix.size() &&
                   f.compare(f.size() - suffix.size(), suffix.size(), suffix) == 0;
        });
    }
    std::string all() {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& f : frames_) out += "[" + f + "]\n";
        return out;
    }

private:
    void run() {
        FeedSubscriber sub(endpoint_);
        while (!stop_) {
            if (auto m = sub.next(std::chrono::milliseconds(100))) {
                std::lock_guard lock(mutex_);
                frames_.push_back(*m);
            }
        }
    }
    std::string endpoint_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> frames_;
    std::thread thread_;
};

}  // namespace tavik::testing
