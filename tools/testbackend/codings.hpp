#pragma once
// Byte-level codings the test backend needs: content codings for replies, base64 for the
// request record, and the URL and form codings of incoming requests.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik::testbackend {

// Content codings of HTTP: "gzip", "deflate" (a zlib stream, as HTTP means it) and "br".
// Throws std::invalid_argument for any other name.
std::string content_encode(std::string_view body, std::string_view coding);
bool known_coding(std::string_view coding);

std::string base64_encode(std::string_view bytes);
// Throws std::invalid_argument on characters outside the alphabet.
std::string base64_decode(std::string_view text);

// "%XX" → byte; with plus_as_space a "+" becomes a space (form bodies and queries).
std::string percent_decode(std::string_view s, bool plus_as_space);
// Keeps ASCII letters, digits, "-._~" and the `safe` characters; the rest as upper-case %XX.
std::string percent_encode(std::string_view s, std::string_view safe = "");

using Pairs = std::vector<std::pair<std::string, std::string>>;
// An application/x-www-form-urlencoded body (or a query) as its pairs, in order, repeats kept.
Pairs parse_form(std::string_view body);

}  // namespace tavik::testbackend
