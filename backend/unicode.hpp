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

// True for the C0 and C1 controls and DEL.
bool is_control(char32_t c);

// Removes the C0/C1 controls and DEL (escape sequences from a peer never reach the terminal);
// invalid UTF-8 bytes are dropped as well.
std::string strip_controls(std::string_view utf8);

}  // namespace tavik::unicode
