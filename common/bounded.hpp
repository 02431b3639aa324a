#pragma once
// Bounded collections.
//
// LimitedList keeps the most recent items in the order of adding (duplicates kept);
// LimitedSet remembers which distinct items were added most recently, re-adding an item
// making it the newest. Neither is synchronised: each is used from one thread.
#include <algorithm>
#include <concepts>
#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <list>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace tavik {

namespace bounded_detail {

// Display form of one item of a collection's text form: numbers in their shortest form
// ("2.5", "3", "True"), texts quoted like Python's repr() ('abc'), records by py_repr.
template <class T>
std::string item_text(const T& item) {
    if constexpr (std::is_same_v<T, bool>) {
        return item ? "True" : "False";
    } else if constexpr (std::is_integral_v<T>) {
        return std::to_string(item);
    } else if constexpr (std::is_floating_point_v<T>) {
        return text::float_repr(static_cast<double>(item));
    } else if constexpr (std::is_same_v<T, Record>) {
        return text::py_repr(item);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return text::py_repr_text(std::string_view(item));
    } else {
        static_assert(!sizeof(T), "no display form for this item type");
    }
}

template <class Iter>
std::string bracketed(std::string_view name, Iter first, Iter last) {
    std::string out(name);
    out += "([";
    for (Iter it = first; it != last; ++it) {
        if (it != first) out += ", ";
        out += item_text(*it);
    }
    out += "])";
    return out;
}

[[noreturn]] inline void refuse_add(std::string_view name, long long limit) {
    // Nothing can be dropped to make room: the collection stays empty.
    throw LookupError(fmt::format("{} with limit {} cannot hold any item", name, limit));
}

}  // namespace bounded_detail

template <class T>
class LimitedList {
public:
    using const_iterator = typename std::deque<T>::const_iterator;

    explicit LimitedList(long long limit) : limit_(limit) {}

    // When full, drops exactly the oldest item, then appends. Throws LookupError when the
    // limit is 0 or less, before anything changes.
    void add(T item) {
        if (limit_ <= 0) bounded_detail::refuse_add("LimitedList", limit_);
        if (static_cast<long long>(data_.size()) >= limit_) data_.pop_front();
        data_.push_back(std::move(item));
    }

    bool contains(const T& item) const {
        return std::find(data_.begin(), data_.end(), item) != data_.end();
    }
    std::size_t size() const { return data_.size(); }
    bool empty() const { return data_.empty(); }
    long long limit() const { return limit_; }

    // Oldest first.
    const_iterator begin() const { return data_.begin(); }
    const_iterator end() const { return data_.end(); }

    // "LimitedList([1, 2])"
    std::string str() const { return bounded_detail::bracketed("LimitedList", begin(), end()); }

private:
    long long limit_;
    std::deque<T> data_;
};

template <class T, class Hash = std::hash<T>>
class LimitedSet {
public:
    using const_iterator = typename std::list<T>::const_iterator;

    explicit LimitedSet(long long limit) : limit_(limit) {}

    // A held item becomes the newest, nothing evicted; a new item added when full evicts the
    // item whose last add is oldest. Throws LookupError when the limit is 0 or less.
    void add(T item) {
        if (const auto it = index_.find(item); it != index_.end()) {
            order_.splice(order_.end(), order_, it->second);
            return;
        }
        if (limit_ <= 0) bounded_detail::refuse_add("LimitedSet", limit_);
        if (static_cast<long long>(index_.size()) >= limit_) {
            index_.erase(order_.front());
            order_.pop_front();
        }
        order_.push_back(std::move(item));
        index_.emplace(order_.back(), std::prev(order_.end()));
    }

    bool contains(const T& item) const { return index_.find(item) != index_.end(); }
    std::size_t size() const { return index_.size(); }
    bool empty() const { return index_.empty(); }
    long long limit() const { return limit_; }

    // In the order of the last add, oldest first (no caller relies on the order).
    const_iterator begin() const { return order_.begin(); }
    const_iterator end() const { return order_.end(); }

    // "LimitedSet(['a', 'b'])", in iteration order.
    std::string str() const { return bounded_detail::bracketed("LimitedSet", begin(), end()); }

private:
    long long limit_;
    std::list<T> order_;
    std::unordered_map<T, const_iterator, Hash> index_;
};

}  // namespace tavik
