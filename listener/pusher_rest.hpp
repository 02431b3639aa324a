#pragma once
// The REST client of the Pusher Channels service: triggers one event on one channel with a
// signed POST /apps/<app id>/events.
#include <chrono>
#include <functional>
#include <string>

#include "common/errors.hpp"
#include "listener/pusher_service.hpp"

namespace tavik::pusher {

// The push service answered the trigger with a status outside 2xx.
struct TriggerRefused : Error {
    TriggerRefused(const std::string& what, long status) : Error(what), status(status) {}
    long status;
};

// The service (its secret signs every request), the time-out of a trigger (connecting, each
// silence and the whole exchange) and when to give one up (a stop).
struct RestOptions : Service {
    std::chrono::milliseconds timeout{5000};
    std::function<bool()> abandon{};
};

class RestClient {
public:
    explicit RestClient(RestOptions options);

    // Publishes `event` with `data` (sent as the event's text unchanged) on `channel`.
    // Throws http::HttpError when no reply was obtained (no connection, a broken one, a
    // time-out, abandoned) and TriggerRefused when the service refused the event.
    void trigger(const std::string& channel, const std::string& event, const std::string& data) const;

    // "http[s]://host:port"
    std::string base_url() const;

private:
    RestOptions options_;
};

}  // namespace tavik::pusher
