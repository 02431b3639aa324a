/*
 * Measures, prints and searches Record values for debugging. get_size walks the tree with its own
 * stack, adds shallow_size for each node and, on request, turns the sum into text through
 * sizeof_fmt; print_nested_types walks records with a stack of iterator pairs. Both public lookups
 * run the one find_item template, so the const and the mutable form agree in results and errors.
 * Nothing is kept between calls except the `seen` set a caller may pass to get_size.
 */
#include "runtime/helpers.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "common/console.hpp"
#include "common/record.hpp"

namespace tavik {

// Divides by 1024 until the magnitude drops below it or the units run out: 1536 becomes "1.5 KB",
// and an infinity ends as "inf YB".
std::string sizeof_fmt(double num) {
    static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    std::size_t unit = 0;
    while (std::fabs(num) >= 1024.0 && unit + 1 < std::size(kUnits)) {
        num /= 1024.0;
        ++unit;
    }
    // A NaN compares false, so the loop never ran and the unit is B. Printing it apart keeps out
    // the sign printf may add.
    if (std::isnan(num)) return fmt::format("nan {}", kUnits[unit]);
    // Fixed notation spells out every digit: the largest double still has about 285 of them after
    // eight divisions, which fits here.
    std::array<char, 400> buf{};
    std::snprintf(buf.data(), buf.size(), "%.1f %s", num, kUnits[unit]);
    return buf.data();
}

namespace {

// Bytes of a text's own heap buffer: none while it fits in the object itself.
std::size_t text_heap(const std::string& s) {
    // A text held in the inline buffer has its data pointer inside the object itself. The byte
    // added to the capacity is the terminator, which capacity() leaves out.
    const auto* self = reinterpret_cast<const char*>(&s);
    const bool inline_buffer = s.data() >= self && s.data() < self + sizeof(s);
    return inline_buffer ? 0 : s.capacity() + 1;
}

std::size_t shallow_size(const Record& v) {
    std::size_t size = sizeof(Record);
    switch (v.type()) {
        case Record::value_t::string: {
            const auto& s = v.get_ref<const Record::string_t&>();
            size += sizeof(Record::string_t) + text_heap(s);
            break;
        }
        case Record::value_t::array:
            size += sizeof(Record::array_t) +
                    v.get_ref<const Record::array_t&>().capacity() * sizeof(Record);
            break;
        case Record::value_t::object:
            size += sizeof(Record::object_t) + v.get_ref<const Record::object_t&>().capacity() *
                                                   sizeof(Record::object_t::value_type);
            break;
        case Record::value_t::binary:
            size += sizeof(Record::binary_t) + v.get_binary().capacity();
            break;
        // Numbers, booleans and null live inside the node and add nothing.
        default:
            break;
    }
    return size;
}

// R is Record or const Record, so the result has the caller's constness. It points into `items`
// and holds only while that list is unchanged.
template <class R>
R* find_item(R& items, const Record& key, const Record& value, R* fallback) {
    if (!items.is_array()) throw ValueError("items must be a list");
    for (auto& item : items) {
        const Record* entry = nullptr;
        if (item.is_object()) {
            if (key.is_string()) {
                const auto it = item.find(key.get_ref<const std::string&>());
                if (it != item.end()) entry = &*it;
            }
            // A key that is not a text ends here too, since it was never looked up.
            if (entry == nullptr) throw LookupError(fmt::format("missing key {}", text::py_repr(key)));
        } else if (item.is_array()) {
            if (!key.is_number_integer() && !key.is_number_unsigned())
                throw ValueError(fmt::format("list positions must be integers, not {}",
                                             text::py_repr(key)));
            const auto n = static_cast<long long>(item.size());
            long long pos = n;  // beyond the end unless the key says otherwise
            // Compared before the cast: an unsigned key above the signed range could turn negative
            // and pass for a position from the end.
            if (key.is_number_unsigned()) {
                const auto u = key.get<std::uint64_t>();
                if (u < static_cast<std::uint64_t>(n)) pos = static_cast<long long>(u);
            } else {
                pos = key.get<long long>();
            }
            // In a list of 3, -1 becomes 2 and is accepted, while -4 becomes -1 and is refused.
            if (pos < 0) pos += n;
            if (pos < 0 || pos >= n) throw LookupError("list index out of range");
            entry = &item[static_cast<std::size_t>(pos)];
        } else {
            throw ValueError(fmt::format("{} cannot be looked up by {}", text::py_repr(item),
                                         text::py_repr(key)));
        }
        if (record::equals(*entry, value)) return &item;
    }
    return fallback;
}

}  // namespace

// Identity is an address, so a `seen` set means something only while the values measured with it
// stay alive and in place.
std::variant<std::size_t, std::string> get_size(const Record& obj, SeenSet* seen,
                                                bool human_readable) {
    SeenSet own;
    if (seen == nullptr) seen = &own;
    // Only looked up, not inserted: the loop inserts each node as it takes it and would skip the
    // root if it were already there.
    if (seen->count(&obj) != 0) return std::size_t{0};

    // A tree walk with an explicit stack, so deep values cannot exhaust the call stack; the
    // total does not depend on the order of the visit.
    std::size_t total = 0;
    std::vector<const Record*> pending{&obj};
    while (!pending.empty()) {
        const Record* v = pending.back();
        pending.pop_back();
        if (!seen->insert(v).second) continue;
        total += shallow_size(*v);
        if (v->is_object()) {
            for (const auto& [key, value] : v->get_ref<const Record::object_t&>()) {
                pending.push_back(&value);
                if (seen->insert(&key).second) total += text_heap(key);
            }
        } else if (v->is_array()) {
            for (const auto& item : *v) pending.push_back(&item);
        }
    }
    if (human_readable) return sizeof_fmt(static_cast<double>(total));
    return total;
}

void print_nested_types(const Record& data) {
    if (!data.is_object())
        throw ValueError(fmt::format("{} is not a record", text::py_repr(data)));
    using Iter = Record::const_iterator;
    // Each entry is the place reached in one open record and that record's end. For {a: {b: 1}, c:
    // 2} the lines come out as a, b, c.
    std::vector<std::pair<Iter, Iter>> stack{{data.cbegin(), data.cend()}};
    while (!stack.empty()) {
        auto& [it, end] = stack.back();
        if (it == end) {
            stack.pop_back();
            continue;
        }
        const std::string& key = it.key();
        const Record& value = it.value();
        // Advanced before the push below, which may move the stack's storage and leave `it`
        // dangling; `key` and `value` refer into `data` and stay valid.
        ++it;
        console::print(fmt::format("{}: <class '{}'>", key, record::type_name(value)));
        if (value.is_object()) stack.emplace_back(value.cbegin(), value.cend());
    }
}

const Record* get_item_by_key_value(const Record& items, const Record& key, const Record& value,
                                    const Record* fallback) {
    return find_item(items, key, value, fallback);
}

Record* get_item_by_key_value(Record& items, const Record& key, const Record& value,
                              Record* fallback) {
    return find_item(items, key, value, fallback);
}

}  // namespace tavik
