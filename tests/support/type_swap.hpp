#pragma once
// Hostile variants of an outside message: every field in turn given a value of another shape, to
// check that whoever reads the message refuses or accepts it and nothing escapes.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavik::test {

struct TypeSwap {
    std::string where;  // the field's path and what replaced it, e.g. "data.socket_id <- null"
    std::string text;   // the whole message's JSON text with that one field replaced
};

// Every field of `message` (nested objects and list elements too) replaced in turn by a number, a
// text, an object, an array, null, a huge text (1 MiB) and a deep value (100000 nested lists,
// written as text): the message's JSON text for each case. A text field that itself holds a JSON
// object or list (a push frame's "data") is swapped inside too, each variant written back as text.
std::vector<TypeSwap> type_swaps(const nlohmann::ordered_json& message);

}  // namespace tavik::test
