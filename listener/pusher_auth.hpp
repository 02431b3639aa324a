#pragma once
// Signatures of the Pusher Channels protocol: the private-channel subscription auth of the
// websocket client and the signed query of the REST trigger.
#include <cstdint>
#include <string>
#include <string_view>

namespace tavik::pusher {

// Lower-case hex of HMAC-SHA256(secret, message).
std::string hmac_sha256_hex(std::string_view secret, std::string_view message);
// Lower-case hex of MD5(data).
std::string md5_hex(std::string_view data);

// The "auth" of a private or presence subscription: "<key>:<hex HMAC-SHA256(secret,
// "<socket_id>:<channel>[:<channel_data>]")>".
std::string channel_auth(std::string_view key, std::string_view secret, std::string_view socket_id,
                         std::string_view channel, std::string_view channel_data = {});

// True for channels that need a signed subscription.
bool needs_auth(std::string_view channel);

// The query of a signed REST request, signature last:
// "auth_key=..&auth_timestamp=..&auth_version=1.0&body_md5=..&auth_signature=.." where the
// signature is HMAC-SHA256 over "<method>\n<path>\n<the query before it>".
std::string signed_query(std::string_view key, std::string_view secret, std::string_view method,
                         std::string_view path, std::string_view body, std::int64_t timestamp);

}  // namespace tavik::pusher
