/*
 * Builds variants of a JSON message in which one field at a time holds a value of another kind,
 * each labelled with the field's path and the replacement. A recursive walk visits object members
 * and array elements at every depth, but doesn't replace the root itself. Where a string field
 * holds JSON text of its own, the same process runs on that inner document and its variants are
 * put back as strings.
 */
#include "tests/support/type_swap.hpp"

#include <cstddef>
#include <utility>

namespace tavik::test {

namespace {

using Json = nlohmann::ordered_json;

// Put in the field's place, then its quoted form in the dumped text is replaced by the variant's
// text: the huge and deep values never become a Json value.
constexpr const char* kMarker = "@@tavik-type-swap-marker@@";

struct Replacement {
    const char* name;
    std::string text;
};

// Each text is raw JSON, quotes included, because it is spliced into dumped output and not escaped
// again.
const std::vector<Replacement>& replacements() {
    static const std::vector<Replacement> all = [] {
        constexpr std::size_t kDepth = 100000;
        return std::vector<Replacement>{
            {"number", "5"},
            {"text", "\"x\""},
            {"object", "{\"a\":1}"},
            {"array", "[1]"},
            {"null", "null"},
            {"huge text", "\"" + std::string(std::size_t{1} << 20, 'a') + "\""},
            {"deep value", std::string(kDepth, '[') + std::string(kDepth, ']')},
        };
    }();
    return all;
}

// An index attaches directly and a key takes a dot: "a" with "[0]" gives "a[0]", "a" with "b"
// gives "a.b".
std::string join(const std::string& prefix, const std::string& rest) {
    if (prefix.empty()) return rest;
    if (!rest.empty() && rest.front() == '[') return prefix + rest;
    return prefix + "." + rest;
}

// A text that holds a JSON object or list, parsed; null otherwise.
Json encoded(const Json& node) {
    if (!node.is_string()) return nullptr;
    const auto& s = node.get_ref<const std::string&>();
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || (s[first] != '{' && s[first] != '[')) return nullptr;
    // With exceptions off, malformed text comes back as a discarded value, so an ordinary string
    // starting with a bracket just counts as not encoded.
    Json inner = Json::parse(s, nullptr, false);
    if (inner.is_discarded() || !inner.is_structured()) return nullptr;
    return inner;
}

void swap_field(const Json& message, const Json::json_pointer& at, const std::string& where,
                std::vector<TypeSwap>& out) {
    Json copy = message;
    copy[at] = kMarker;
    const std::string dumped = copy.dump();
    const std::string quoted = std::string("\"") + kMarker + "\"";
    const auto pos = dumped.find(quoted);
    for (const auto& r : replacements()) {
        // A fresh copy each time keeps pos valid, since the replacements differ in length.
        std::string text = dumped;
        text.replace(pos, quoted.size(), r.text);
        out.push_back({where + " <- " + r.name, std::move(text)});
    }
    const Json inner = encoded(message[at]);
    if (inner.is_null()) return;
    for (auto& swap : type_swaps(inner)) {
        Json variant = message;
        // Assigned as a string, so dump() escapes it and the field keeps its type; only the
        // document inside changes.
        variant[at] = std::move(swap.text);
        out.push_back({join(where, swap.where), variant.dump()});
    }
}

// The whole message travels along with the node, since at is a path from the root and each variant
// is a complete message. {"a":[1]} yields variants for a, then a[0].
void walk(const Json& message, const Json& node, const Json::json_pointer& at, const std::string& where,
          std::vector<TypeSwap>& out) {
    if (node.is_object()) {
        for (const auto& [key, value] : node.items()) {
            const auto child = at / key;
            const auto name = join(where, key);
            swap_field(message, child, name, out);
            walk(message, value, child, name, out);
        }
    } else if (node.is_array()) {
        for (std::size_t i = 0; i < node.size(); ++i) {
            const auto child = at / i;
            const auto name = where + "[" + std::to_string(i) + "]";
            swap_field(message, child, name, out);
            walk(message, node[i], child, name, out);
        }
    }
}

}  // namespace

std::vector<TypeSwap> type_swaps(const nlohmann::ordered_json& message) {
    std::vector<TypeSwap> out;
    walk(message, message, Json::json_pointer{}, "", out);
    return out;
}

}  // namespace tavik::test
