#pragma once
// The runtime services' helpers: the bounded collections (common/bounded.hpp, where every
// library can reach them) and debugging utilities on Record values.
#include <cstddef>
#include <string>
#include <unordered_set>
#include <variant>

#include "common/bounded.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"

namespace tavik {

// ---------------------------------------------------------------------------------------------
// Debugging utilities, defined on Record values.
//
// Shallow size of a value: sizeof(Record) for its node, plus, for a text, list, record or
// binary value, the container object the node points to and that container's own heap
// storage (its capacity, not only its size). A record key's own size is its text's heap
// buffer alone (its inline part lies in the record's storage, already counted). Identity of a
// value is the address of its node (of its key text for a key). A Record is a tree, so a value
// is never shared within one measurement; a `seen` set passed by the caller still keeps a
// second measurement from counting the same nodes again.

// "1.2 KB": one decimal, ties of the stored value to even, units B to YB by 1024.
std::string sizeof_fmt(double num);

using SeenSet = std::unordered_set<const void*>;
// The integer count of bytes, or its sizeof_fmt text when `human_readable` is set; the
// integer 0 when `obj` is already in `seen`, whatever `human_readable`. A null `seen` means
// a fresh set for this measurement.
std::variant<std::size_t, std::string> get_size(const Record& obj, SeenSet* seen = nullptr,
                                                bool human_readable = false);

// One plain console line "key: <class 'kind'>" per key, in order, nested records' lines
// right after their key's. Throws ValueError when `data` is not a record.
void print_nested_types(const Record& data);

// The first item of the list `items` whose entry at `key` (a record key, or a list position
// where a negative one counts from the end) equals `value` by record::equals; else
// `fallback`. An item without that entry throws LookupError, an item that cannot be looked
// up that way (or `items` not a list) ValueError, and no later item is examined.
const Record* get_item_by_key_value(const Record& items, const Record& key, const Record& value,
                                    const Record* fallback = nullptr);
Record* get_item_by_key_value(Record& items, const Record& key, const Record& value,
                              Record* fallback = nullptr);

}  // namespace tavik
