#pragma once
// Written here apart from the agent's own writer, to check its report texts byte for byte: a
// JSON text as Python's json.dumps writes it with its default separators (", " and ": ") and
// escapes (ASCII only), floats in their shortest form that reads back the same ("0.5", "1e-05",
// "1e+16", "3.0").
#include <string>

#include "common/text.hpp"

namespace tavik::testing {

std::string python_json(const Record& value);

}  // namespace tavik::testing
