#pragma once
// Value conversions the rule records need.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.hpp"

namespace tavik::rules_values {

// A whole number from a configuration value: an integer (or flag) as it is, a floating
// number truncated toward zero, a text holding a decimal integer (surrounding blanks, a sign
// and single underscores between digits allowed) parsed. Anything else, and anything outside
// the 64-bit range (NaN and infinities included), is a ValueError naming `what`.
std::int64_t whole_number(const Record& v, std::string_view what);

// A random version-4 UUID in canonical form: 8-4-4-4-12 lower-case hex digits.
std::string uuid4();

}  // namespace tavik::rules_values
