#pragma once
// A bounded set that forgets the item added longest ago once it is full. Re-adding a held
// item makes it the newest and evicts nothing.
#include <cstddef>
#include <list>
#include <stdexcept>
#include <unordered_map>

namespace tavik::rules_detail {

template <class T, class Hash = std::hash<T>>
class LimitedSet {
public:
    explicit LimitedSet(std::size_t limit) : limit_(limit) {
        if (limit < 1) throw std::invalid_argument("a limited set needs a limit of at least 1");
    }

    bool contains(const T& item) const { return index_.find(item) != index_.end(); }

    void add(const T& item) {
        if (auto it = index_.find(item); it != index_.end()) {
            order_.splice(order_.end(), order_, it->second);
            return;
        }
        if (index_.size() >= limit_) {
            index_.erase(order_.front());
            order_.pop_front();
        }
        order_.push_back(item);
        index_.emplace(item, std::prev(order_.end()));
    }

    std::size_t size() const { return index_.size(); }

private:
    std::size_t limit_;
    std::list<T> order_;  // oldest first
    std::unordered_map<T, typename std::list<T>::iterator, Hash> index_;
};

}  // namespace tavik::rules_detail
