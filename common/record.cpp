/*
 * Builds records from JSON text and reads values out of them under one set of rules for missing,
 * null and wrongly typed keys. parse_json feeds the library's reader events into Builder, which
 * grows the tree in place and refuses excess depth. Lookups go through find, which tells absent
 * from present, or find_set, which treats null as absent too; the require functions rest on the
 * first and the functions with an `_or` suffix on the second. A reference returned here leads into
 * the caller's record, which must outlive it, or to a shared empty list.
 */
#include "common/record.hpp"

#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tavik::record {

namespace {

// Names the key and the type but not the value, so record content stays out of the message.
[[noreturn]] void wrong_kind(std::string_view key, const Record& v, std::string_view wanted) {
    throw ValueError(fmt::format("key '{}' holds {} where {} is needed", key, type_name(v), wanted));
}

// The value at `key`, or nullptr when `rec` is no record or lacks the key.
const Record* find(const Record& rec, std::string_view key) {
    if (!rec.is_object()) return nullptr;
    const auto it = rec.find(key);
    return it == rec.end() ? nullptr : &*it;
}

// The value at `key` when present and not null.
const Record* find_set(const Record& rec, std::string_view key) {
    const Record* v = find(rec, key);
    return (v == nullptr || v->is_null()) ? nullptr : v;
}

std::string as_text(std::string_view key, const Record& v) {
    if (!v.is_string()) wrong_kind(key, v, "a text");
    return v.get<std::string>();
}

std::int64_t as_int(std::string_view key, const Record& v) {
    // The library counts an unsigned value as an integer too, so this test comes first; otherwise
    // 9223372036854775808 would reach the signed read below and turn negative.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw ValueError(fmt::format("key '{}' holds an integer out of range", key));
        return static_cast<std::int64_t>(u);
    }
    if (!v.is_number_integer()) wrong_kind(key, v, "an integer");
    return v.get<std::int64_t>();
}

double as_number(std::string_view key, const Record& v) {
    // Whole numbers pass and are converted; flags do not, since the library does not count them as
    // numbers.
    if (!v.is_number()) wrong_kind(key, v, "a number");
    return v.get<double>();
}

// A flag or number as the number it compares as (true and false are 1 and 0).
bool numeric(const Record& v, double& out) {
    if (v.is_boolean()) {
        out = v.get<bool>() ? 1.0 : 0.0;
        return true;
    }
    if (v.is_number()) {
        out = v.get<double>();
        return true;
    }
    return false;
}

}  // namespace

namespace {

// Builds a value from the reader's events with a stack of the open containers. The library's
// own builder with a callback rescans a container after each member closes, and its ordered
// objects look every key up from the front; both are quadratic in what one container holds.
class Builder {
public:
    bool null() { return place(nullptr); }
    bool boolean(bool v) { return place(v); }
    bool number_integer(Record::number_integer_t v) { return place(v); }
    bool number_unsigned(Record::number_unsigned_t v) { return place(v); }
    bool number_float(Record::number_float_t v, const std::string&) { return place(v); }
    bool string(std::string& v) { return place(std::move(v)); }
    bool binary(Record::binary_t& v) { return place(std::move(v)); }

    bool start_object(std::size_t) { return open(Record::value_t::object); }
    bool start_array(std::size_t) { return open(Record::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& name) {
        // The reader calls this before each member's value, so an object is open here, and slot_
        // then marks the place that put fills.
        Open& top = open_.back();
        // Its members as the list they are underneath, in insertion order.
        auto& members = static_cast<Record::object_t::Container&>(top.value->get_ref<Record::object_t&>());
        // Small objects are searched; past a few keys an index keeps each lookup constant.
        if (top.index.empty() && members.size() >= kIndexFrom) {
            // Built once, when a key arrives at an object that already holds 16 members; from then
            // on the index is kept in step below.
            for (std::size_t i = 0; i < members.size(); ++i) top.index.emplace(members[i].first, i);
        }
        std::size_t at = members.size();
        if (top.index.empty()) {
            for (std::size_t i = 0; i < members.size(); ++i)
                if (members[i].first == name) at = i;
        } else if (const auto it = top.index.find(name); it != top.index.end()) {
            at = it->second;
        } else {
            // Must come before the move into `members` below, which leaves `name` without its
            // text.
            top.index.emplace(name, at);
        }
        // A repeated key keeps its first place and takes the last value, as the library does.
        if (at == members.size()) members.emplace_back(std::move(name), nullptr);
        // Valid until the next key of this object, whose insertion may move the members; by then
        // the value has been placed.
        slot_ = &members[at].second;
        return true;
    }

    template <typename Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        // The template keeps the exception's own type, so callers can catch the library's parse
        // error as such.
        throw e;
    }

    Record take() { return std::move(root_); }

private:
    static constexpr std::size_t kIndexFrom = 16;

    struct Open {
        // Points into the parent container or at root_. It stays valid because a parent gets no
        // new element while its child is open.
        Record* value;
        // Stays empty until a key arrives at an object with kIndexFrom members; arrays do not use
        // it.
        std::unordered_map<std::string, std::size_t> index;
    };

    template <typename Value>
    Record* put(Value&& v) {
        if (open_.empty()) {
            root_ = Record(std::forward<Value>(v));
            return &root_;
        }
        Record& top = *open_.back().value;
        if (top.is_array()) {
            auto& items = top.get_ref<Record::array_t&>();
            items.emplace_back(std::forward<Value>(v));
            return &items.back();
        }
        *slot_ = Record(std::forward<Value>(v));
        return slot_;
    }

    template <typename Value>
    bool place(Value&& v) {
        put(std::forward<Value>(v));
        return true;
    }

    // Places an empty container and makes it the target of what follows. 512 containers may be
    // open at once and the 513th throws, while plain values inside the deepest one still pass.
    bool open(Record::value_t kind) {
        // Counted as it opens: nothing deeper than the limit is ever built.
        if (open_.size() >= static_cast<std::size_t>(kMaxNesting))
            throw NestingError(fmt::format("JSON nested deeper than {} levels", kMaxNesting));
        Record* made = put(kind);
        open_.push_back(Open{made, {}});
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    Record root_;
    std::vector<Open> open_;
    Record* slot_ = nullptr;
};

}  // namespace

Record parse_json(std::string_view text) {
    Builder builder;
    // The result can be ignored: the handlers return true or throw, so a failed parse leaves as an
    // exception.
    Record::sax_parse(text.begin(), text.end(), &builder);
    return builder.take();
}

std::string_view type_name(const Record& v) {
    switch (v.type()) {
        case Record::value_t::boolean:
            return "bool";
        case Record::value_t::number_integer:
        case Record::value_t::number_unsigned:
            return "int";
        case Record::value_t::number_float:
            return "float";
        case Record::value_t::string:
            return "str";
        case Record::value_t::array:
            return "list";
        case Record::value_t::object:
            return "dict";
        case Record::value_t::binary:
            return "bytes";
        case Record::value_t::null:
        case Record::value_t::discarded:
            break;
    }
    return "NoneType";
}

const Record& require(const Record& rec, std::string_view key) {
    const Record* v = find(rec, key);
    // A key that is present with null passes here; the typed reads then report it as a wrong kind.
    if (v == nullptr) throw LookupError(fmt::format("missing key '{}'", key));
    return *v;
}

bool has(const Record& rec, std::string_view key) { return find(rec, key) != nullptr; }

std::optional<Record> optional(const Record& rec, std::string_view key) {
    const Record* v = find_set(rec, key);
    if (v == nullptr) return std::nullopt;
    return *v;
}

Record get(const Record& rec, std::string_view key, Record fallback) {
    const Record* v = find(rec, key);
    // Null counts as present: a record that holds null at the key gives null, not the fallback.
    return v == nullptr ? std::move(fallback) : *v;
}

bool truthy(const Record& v) {
    switch (v.type()) {
        case Record::value_t::null:
        case Record::value_t::discarded:
            return false;
        case Record::value_t::boolean:
            return v.get<bool>();
        case Record::value_t::number_integer:
            return v.get<std::int64_t>() != 0;
        case Record::value_t::number_unsigned:
            return v.get<std::uint64_t>() != 0;
        case Record::value_t::number_float:
            return v.get<double>() != 0.0;  // NaN is true: it is not zero
        case Record::value_t::string:
            return !v.get_ref<const std::string&>().empty();
        case Record::value_t::array:
        case Record::value_t::object:
            return !v.empty();
        case Record::value_t::binary:
            return !v.get_binary().empty();
    }
    return false;
}

bool equals(const Record& a, const Record& b) {
    double x = 0;
    double y = 0;
    // Flags take this path too, so true equals 1 and 1.0. A flag or a float on either side makes
    // the comparison one of doubles.
    if (numeric(a, x) && numeric(b, y)) {
        // Exact for integers beyond 2^53 too, where doubles would merge neighbours.
        if ((a.is_number_integer() || a.is_number_unsigned()) &&
            (b.is_number_integer() || b.is_number_unsigned()))
            return a == b;
        return x == y;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!equals(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object() && b.is_object()) {
        // With equal sizes, finding each key of `a` in `b` is enough: neither can hold an extra
        // one.
        if (a.size() != b.size()) return false;
        for (const auto& [key, value] : a.items()) {
            const auto it = b.find(key);
            if (it == b.end() || !equals(value, *it)) return false;
        }
        return true;
    }
    // What remains is texts, nulls, binaries and mixed kinds: the number 1 against the text "1"
    // ends here as unequal.
    if (a.type() != b.type()) return false;
    return a == b;
}

const Record& expect_text(std::string_view key, const Record& v) {
    if (!v.is_string()) wrong_kind(key, v, "a text");
    return v;
}

const Record& expect_id(std::string_view key, const Record& v) {
    if (!v.is_string() && !v.is_number()) wrong_kind(key, v, "a text or a number");
    return v;
}

std::string id_key(const Record& id) {
    // Without this branch 7.0 would be written as 7.0 and miss the key 7 of the equal integer.
    if (id.is_number_float()) {
        const double v = id.get<double>();
        // Whole values within the integers' range are written as the integer they equal.
        if (std::isfinite(v) && std::trunc(v) == v) {
            // The upper bounds are exclusive because 2^63 and 2^64 are exact doubles just past
            // each range, and casting them would be undefined. 2^63 itself takes the unsigned
            // branch and gives 9223372036854775808.
            if (v >= -9223372036854775808.0 && v < 9223372036854775808.0)
                return fmt::format("{}", static_cast<std::int64_t>(v));
            if (v >= 0 && v < 18446744073709551616.0) return fmt::format("{}", static_cast<std::uint64_t>(v));
        }
    }
    // Fractions such as 1.5 and whole values past the 64-bit ranges keep the library's own
    // notation.
    return id.dump();
}

std::string require_text(const Record& rec, std::string_view key) {
    return as_text(key, require(rec, key));
}

std::int64_t require_int(const Record& rec, std::string_view key) {
    return as_int(key, require(rec, key));
}

double require_number(const Record& rec, std::string_view key) {
    return as_number(key, require(rec, key));
}

std::string text_or(const Record& rec, std::string_view key, std::string fallback) {
    const Record* v = find_set(rec, key);
    // The fallback covers only absence and null; a value of another kind still throws.
    return v == nullptr ? std::move(fallback) : as_text(key, *v);
}

std::int64_t int_or(const Record& rec, std::string_view key, std::int64_t fallback) {
    const Record* v = find_set(rec, key);
    return v == nullptr ? fallback : as_int(key, *v);
}

double number_or(const Record& rec, std::string_view key, double fallback) {
    const Record* v = find_set(rec, key);
    return v == nullptr ? fallback : as_number(key, *v);
}

bool flag_or(const Record& rec, std::string_view key, bool fallback) {
    const Record* v = find_set(rec, key);
    // Any kind is accepted: the text "false" counts as true because it is not empty.
    return v == nullptr ? fallback : truthy(*v);
}

namespace {

const Record& list_at(const Record& rec, std::string_view key, std::string_view owner) {
    // Static, because the function returns a reference and an absent list needs an object that
    // outlives the call.
    static const Record kNone = Record::array();
    if (!rec.is_object()) throw ValueError(fmt::format("the {} is not a key-value record", owner));
    const Record* list = find(rec, key);
    if (list == nullptr) return kNone;
    // A list present as null is refused here too, since only absence counts as empty.
    if (!list->is_array()) throw ValueError(fmt::format("'{}' of the {} is not a list", key, owner));
    return *list;
}

}  // namespace

const Record& rule_sets(const Record& camera) { return list_at(camera, "rules_sets", "camera"); }
const Record& rules(const Record& rule_set) { return list_at(rule_set, "rules", "rule set"); }

}  // namespace tavik::record
