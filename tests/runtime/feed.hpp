#pragma once
// A dashboard-side subscriber of the UI feed, for the tests.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <zmq.hpp>

namespace tavik::testing {

class FeedSubscriber {
public:
    explicit FeedSubscriber(const std::string& endpoint) : sock_(ctx_, zmq::socket_type::sub) {
        sock_.set(zmq::sockopt::linger, 0);
        sock_.set(zmq::sockopt::subscribe, "");
        sock_.connect(endpoint);
    }

    // The next message, or nullopt after `limit` without one.
    std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        sock_.set(zmq::sockopt::rcvtimeo, static_cast<int>(limit.count()));
        zmq::message_t msg;
        if (!sock_.recv(msg)) return std::nullopt;
        EXPECT_FALSE(msg.more()) << "a feed message is a single part";
        return msg.to_string();
    }

    // A subscription reaches the publisher some time after connecting: send `probe` with
    // `put` until one arrives, then drain whatever further probes come.
    template <typename Put>
    bool join(Put put, std::string_view probe = "print probe") {
        for (int i = 0; i < 500; ++i) {
            put(probe);
            if (auto m = next(std::chrono::milliseconds(20)); m && *m == probe) {
                while (next(std::chrono::milliseconds(100))) {
                }
                return true;
            }
        }
        return false;
    }

private:
    zmq::context_t ctx_;
    zmq::socket_t sock_;
};

}  // namespace tavik::testing
