#pragma once
// Required-key reads of zone records, with messages that name the key and the record.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace tavik::spatial_detail {

inline const Record& required(const Record& obj, std::string_view key, std::string_view what) {
    if (!obj.is_object()) throw ValueError(fmt::format("{} is not a key-value object", what));
    auto it = obj.find(key);
    if (it == obj.end()) throw LookupError(fmt::format("missing key '{}' in {}", key, what));
    return *it;
}

inline double required_number(const Record& obj, std::string_view key, std::string_view what) {
    const Record& v = required(obj, key, what);
    if (!v.is_number()) throw ValueError(fmt::format("'{}' of {} is not a number", key, what));
    return v.get<double>();
}

}  // namespace tavik::spatial_detail
