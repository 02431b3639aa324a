#pragma once
// Small helpers that read backend records the way the agent's rules say: required keys by
// direct lookup (a missing key is an error that travels), optional keys with a default,
// truthiness of values, and present-but-null kept apart from absent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace tavik::record {

// How deep a record from outside may nest. Backend records nest a few levels, a rule set's
// condition tree some 150 at its own limit; copying, walking or writing a record recurses once
// per level, and 512 levels stay far inside any thread's stack.
inline constexpr int kMaxNesting = 512;

// A JSON text nested deeper than kMaxNesting.
struct NestingError : ValueError {
    using ValueError::ValueError;
};

// Parses JSON text that comes from outside (a backend reply, a pushed event, a file beside a
// downloaded weight). Throws nlohmann's parse error for text that is not JSON, and
// NestingError for a value nested deeper than kMaxNesting, refused while it is read, before
// anything deeper exists.
Record parse_json(std::string_view text);

// The value at `key`; throws LookupError("missing key '<key>'") when absent or when `rec`
// is not a record.
const Record& require(const Record& rec, std::string_view key);

// True when `rec` is a record that holds `key` (its value may be null).
bool has(const Record& rec, std::string_view key);

// The value at `key` when present and not null, else nullopt.
std::optional<Record> optional(const Record& rec, std::string_view key);

// The value at `key` when present (even null), else `fallback`.
// A value that is not a record holds no keys.
Record get(const Record& rec, std::string_view key, Record fallback = nullptr);

// Truthiness: null, false, 0, 0.0, "", [] and {} (and empty binary) are false, all else true.
bool truthy(const Record& v);

// The name of a value's type as messages and texts give it (Python's names): "NoneType",
// "bool", "int", "float", "str", "list", "dict" or "bytes".
std::string_view type_name(const Record& v);

// Equality of values: numbers by value whatever their kind (true and false
// count as 1 and 0), lists element by element, records by their keys and values regardless of
// key order. NaN equals nothing.
bool equals(const Record& a, const Record& b);

// Typed reads of a required key; throw LookupError when absent, ValueError on a wrong kind.
std::string require_text(const Record& rec, std::string_view key);
std::int64_t require_int(const Record& rec, std::string_view key);
double require_number(const Record& rec, std::string_view key);

// Kind checks of a value read at `key` (by whichever lookup): the value itself, or ValueError
// "key '<key>' holds <type> where <kind> is needed".
const Record& expect_text(std::string_view key, const Record& v);
// An identifier as the backend and the push channel give them: a text or a number (no flag).
const Record& expect_id(std::string_view key, const Record& v);

// The text under which an identifier is a key, agreeing with `equals`: a number by its value
// (1 and 1.0 are one key), anything else as its JSON text (the text "1" stays apart from 1).
std::string id_key(const Record& id);

// Typed reads with a default used when the key is absent or null.
std::string text_or(const Record& rec, std::string_view key, std::string fallback);
std::int64_t int_or(const Record& rec, std::string_view key, std::int64_t fallback);
double number_or(const Record& rec, std::string_view key, double fallback);
bool flag_or(const Record& rec, std::string_view key, bool fallback);  // by truthiness

// A camera record's rule configuration as every walk over it (zone filter, rule engine, the
// detector's model and footage tests) reads it: its rule sets ("rules_sets") and a rule set's
// rules ("rules"), each in record order, an absent list being empty. Throws ValueError for a
// camera or rule set that is not a record, and for either list that is not a list.
const Record& rule_sets(const Record& camera);
const Record& rules(const Record& rule_set);

}  // namespace tavik::record
