/*
 * Turns one event into a signed JSON POST and turns a refusal into an exception. trigger builds
 * the body and path, has them signed together with the current time, and sends the result to the
 * address base_url gives. It changes no member, so each call stands alone.
 */
#include "listener/pusher_rest.hpp"

#include <fmt/format.h>

#include "backend/http.hpp"
#include "common/text.hpp"
#include "listener/pusher_auth.hpp"

namespace tavik::pusher {

RestClient::RestClient(RestOptions options) : options_(std::move(options)) {}

std::string RestClient::base_url() const {
    return fmt::format("{}://{}:{}", options_.tls ? "https" : "http", options_.host, options_.port);
}

void RestClient::trigger(const std::string& channel, const std::string& event, const std::string& data) const {
    // Serialised once and kept, because the very text that is signed must also be the text that is
    // sent.
    const std::string body =
        text::json_text(Record{{"name", event}, {"channels", Record::array({channel})}, {"data", data}});
    const std::string path = "/apps/" + options_.app_id + "/events";
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    http::Request req;
    req.method = "POST";
    // The signature is given the path without scheme, host or port; base_url is only put in front
    // of it.
    req.url = base_url() + path + "?" + signed_query(options_.key, options_.secret, "POST", path, body, now);
    req.body = http::Body::json(body);
    req.timeout = options_.timeout;
    req.limit = options_.timeout;
    req.abandon = options_.abandon;
    const auto reply = http::perform(req);
    if (!reply.ok()) {
        // The reply names what was wrong; it never holds the secret.
        throw TriggerRefused(fmt::format("push service refused event {} on {}: HTTP {} {}", event, channel,
                                         reply.status, reply.body.substr(0, 200)),
                             reply.status);
    }
}

}  // namespace tavik::pusher
