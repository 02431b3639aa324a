/*
 * Computes keyed signatures as text, without shared state, so calls may come in any order. Both
 * signers first build the exact text to sign, hash it through OpenSSL and append the hex result to
 * what they return; a digest that cannot be computed throws instead of yielding an empty
 * signature.
 */
#include "listener/pusher_auth.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "common/errors.hpp"

namespace tavik::pusher {
namespace {

std::string hex(const unsigned char* data, unsigned int len) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    // High half first, leading zero kept: byte 0x0a gives "0a", so a 32-byte digest is 64
    // characters.
    for (unsigned int i = 0; i < len; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0xf];
    }
    return out;
}

}  // namespace

std::string hmac_sha256_hex(std::string_view secret, std::string_view message) {
    // Sized for the longest OpenSSL digest; len then says how many bytes were written, and only
    // those are encoded.
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &len)) {
        throw Error("HMAC-SHA256 failed");
    }
    return hex(mac.data(), len);
}

std::string md5_hex(std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_md5(), nullptr) != 1) throw Error("MD5 failed");
    return hex(digest.data(), len);
}

std::string channel_auth(std::string_view key, std::string_view secret, std::string_view socket_id,
                         std::string_view channel, std::string_view channel_data) {
    std::string signed_text(socket_id);
    signed_text += ':';
    signed_text += channel;
    // Without channel data its colon goes too, since a trailing ':' would change the signature.
    if (!channel_data.empty()) {
        signed_text += ':';
        signed_text += channel_data;
    }
    return std::string(key) + ":" + hmac_sha256_hex(secret, signed_text);
}

bool needs_auth(std::string_view channel) {
    return channel.starts_with("private-") || channel.starts_with("presence-");
}

std::string signed_query(std::string_view key, std::string_view secret, std::string_view method,
                         std::string_view path, std::string_view body, std::int64_t timestamp) {
    // Already in key order: auth_key, auth_timestamp, auth_version, body_md5.
    std::string query = "auth_key=" + std::string(key) + "&auth_timestamp=" + std::to_string(timestamp) +
                        "&auth_version=1.0&body_md5=" + md5_hex(body);
    // The body is signed only through body_md5 in the query, so the request must carry exactly
    // these body bytes.
    std::string to_sign(method);
    to_sign += '\n';
    to_sign += path;
    to_sign += '\n';
    to_sign += query;
    return query + "&auth_signature=" + hmac_sha256_hex(secret, to_sign);
}

}  // namespace tavik::pusher
