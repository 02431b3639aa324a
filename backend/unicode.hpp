#pragma once
// Code-point level helpers for UTF-8 texts that the identifier and console lines need.
#include <string>
#include <string_view>
#include <vector>

namespace tavik::unicode {

// Strict UTF-8 decoding (no overlong forms, no surrogates); throws ValueError otherwise.
std::u32string decode(std::string_view utf8);
std::string encode(std::u32string_view cps);

// Full upper-case mapping (one character may become several, "ß" -> "SS").
std::string upper(std::string_view utf8);

// CR LF and then lone CR become LF, as a text-mode read does.
std::string normalise_newlines(std::string_view s);

}  // namespace tavik::unicode
