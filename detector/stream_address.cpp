/*
 * Turns a camera record into its stream address. The URL text first gets the credentials, when
 * URL, user name and password are all truthy, and then goes to add_transport, which splits it into
 * scheme, network location, path, query and fragment, sets the transport in the query and joins
 * the parts again. rtsp_transport starts from the same built address, so its scheme test normally
 * sees the lower-case form. No state is kept between calls.
 */
#include "detector/stream_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "common/record.hpp"

namespace tavik::stream_address {

namespace {

// Strings are taken bare; a value of another type, such as a numeric password, is turned into text
// by py_str.
std::string value_text(const Record& v) { return v.is_string() ? v.get<std::string>() : text::py_str(v); }

// The null test is separate from the default given to record::get, so a protocol stored as null
// becomes tcp too.
std::string protocol_of(const Record& camera) {
    const Record p = record::get(camera, "stream_protocol", "tcp");
    return p.is_null() ? std::string("tcp") : value_text(p);
}

// The cast matters: std::isalnum is undefined for a negative char, which a non-ASCII byte can be.
bool is_scheme_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '+' || c == '-' || c == '.';
}

// Gives 0 to 15, or -1 for a character that is no hex digit, so form_decoded can leave a broken
// escape such as %G1 as written.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A query name as a form decoder reads it: '+' is a space, %XX a byte.
std::string form_decoded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
                   hex_value(s[i + 2]) >= 0) {
            // For %74 this gives 7 * 16 + 4 = 116, the letter t, so a piece named rtsp%74ransport
            // is recognised as the transport's.
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Brackets in the network location must enclose an IPv6 address (or a future IP literal).
bool valid_netloc(std::string_view netloc) {
    const auto open = netloc.find('[');
    const auto close = netloc.find(']');
    if (open == std::string_view::npos && close == std::string_view::npos) return true;
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
    const std::string host(netloc.substr(open + 1, close - open - 1));
    // The future form, as in [v1.x], is only checked for a dot.
    if (!host.empty() && (host[0] == 'v' || host[0] == 'V')) return host.find('.') != std::string::npos;
    // Without a percent sign find gives npos and substr keeps the whole host; fe80::1%eth0 is
    // checked as fe80::1, since inet_pton takes no zone id.
    const std::string address = host.substr(0, host.find('%'));  // a zone id may follow
    in6_addr parsed{};
    return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

}  // namespace

std::string add_transport(std::string_view url, std::string_view transport) {
    // Leading controls and spaces go, and tabs and line breaks anywhere.
    std::string s;
    std::size_t start = 0;
    while (start < url.size() && static_cast<unsigned char>(url[start]) <= ' ') ++start;
    for (char c : url.substr(start))
        if (c != '\t' && c != '\r' && c != '\n') s += c;

    std::string scheme;
    // rest and the views cut from it below point into s, so s must not change from here on.
    std::string_view rest = s;
    // A scheme must start with a letter and hold only scheme characters up to the colon;
    // 10cam:554/live fails on its first character, so the whole text is treated as the path.
    if (const auto colon = rest.find(':'); colon != std::string_view::npos && colon > 0 &&
                                           std::isalpha(static_cast<unsigned char>(rest[0])) &&
                                           std::all_of(rest.begin(), rest.begin() + colon, is_scheme_char)) {
        scheme = text::ascii_lower(rest.substr(0, colon));
        rest.remove_prefix(colon + 1);
    }
    bool authority = false;
    std::string_view netloc;
    if (rest.substr(0, 2) == "//") {
        authority = true;
        const auto end = rest.find_first_of("/?#", 2);
        netloc = rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        // The caller's text goes back as it came, with the characters stripped above still in it
        // and no transport set.
        if (!valid_netloc(netloc)) return std::string(url);
    }
    std::string_view fragment;
    // The fragment is cut off before the query is looked for, so a question mark after the # stays
    // in the fragment.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    std::string_view query;
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    const std::string_view path = rest;

    // The query's pieces as written; only the transport's piece is replaced.
    const std::string piece = "rtsptransport=" + text::quote(transport, "");
    std::string rebuilt;
    bool placed = false;
    std::size_t pos = 0;
    // An empty query still makes one pass, and the last piece leaves pos one past the size, which
    // ends the loop. With tcp, a=1&&rtsptransport=udp&b=2 becomes a=1&rtsptransport=tcp&b=2.
    while (pos <= query.size()) {
        auto amp = query.find('&', pos);
        if (amp == std::string_view::npos) amp = query.size();
        const auto item = query.substr(pos, amp - pos);
        pos = amp + 1;
        if (item.empty()) continue;
        const bool transport_item = form_decoded(item.substr(0, item.find('='))) == "rtsptransport";
        if (transport_item && placed) continue;
        if (!rebuilt.empty()) rebuilt += '&';
        if (transport_item) {
            rebuilt += piece;
            placed = true;
        } else {
            rebuilt += item;
        }
    }
    if (!placed) {
        if (!rebuilt.empty()) rebuilt += '&';
        rebuilt += piece;
    }

    std::string out;
    if (!scheme.empty()) out += scheme + ":";
    if (authority) {
        out += "//";
        out += netloc;
        if (!path.empty() && path[0] != '/') out += '/';
    }
    out += path;
    // rebuilt holds at least the transport piece by now, so the question mark never stands alone.
    out += '?';
    out += rebuilt;
    if (!fragment.empty()) {
        out += '#';
        out += fragment;
    }
    return out;
}

std::string build(const Record& camera) {
    const Record url = record::get(camera, "stream_url", "");
    const Record user = record::get(camera, "stream_username");
    const Record password = record::get(camera, "stream_password");
    std::string address = url.is_null() ? std::string() : value_text(url);
    if (record::truthy(url) && record::truthy(user) && record::truthy(password)) {
        const auto first = address.find("://");
        if (first != std::string::npos && address.find("://", first + 3) == std::string::npos) {
            address = address.substr(0, first) + "://" + text::quote(value_text(user), "") + ":" +
                      text::quote(value_text(password), "") + "@" + address.substr(first + 3);
        }
    }
    return add_transport(address, protocol_of(camera));
}

std::optional<std::string> rtsp_transport(const Record& camera) {
    static constexpr std::array<std::string_view, 5> kKnown = {"udp", "tcp", "udp_multicast", "http", "https"};
    const std::string address = build(camera);
    const auto colon = address.find(':');
    const std::string scheme = colon == std::string::npos ? "" : address.substr(0, colon);
    if (scheme != "rtsp" && scheme != "rtsps") return std::nullopt;
    const std::string protocol = protocol_of(camera);
    // The comparison is exact, so TCP in capitals gives none, although the address still carries
    // it.
    if (std::find(kKnown.begin(), kKnown.end(), protocol) == kKnown.end()) return std::nullopt;
    return protocol;
}

}  // namespace tavik::stream_address
