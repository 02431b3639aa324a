#pragma once
// The push service this agent follows and reports to: where it is and the keys it signs with,
// as the PUSHER_* settings give them. Both push clients (websocket and REST) start from it.
#include <string>

namespace tavik::pusher {

struct Service {
    std::string app_id;
    std::string key;
    std::string secret;  // signs subscriptions and REST requests; never printed
    std::string host;
    long long port = 443;
    bool tls = true;  // verified against the system's CAs and the host name

    // Read from the settings now.
    static Service from_settings();
};

}  // namespace tavik::pusher
