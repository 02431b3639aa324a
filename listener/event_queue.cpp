/*
 * Passes events from pushing threads to popping ones in arrival order, under limits on count and
 * bytes. push() adds the event first and then sheds others until the queue fits or nothing more
 * may go, while pop() blocks until there is an event or close() is called. The byte total and the
 * per-key counts mirror the queued items, so every removal must update them under the same mutex.
 */
#include "listener/event_queue.hpp"

#include <algorithm>

namespace tavik::pusher {

// A count limit of 0 is raised to 1; the byte limit is taken as given.
EventQueue::EventQueue(std::size_t max_items, std::size_t max_bytes)
    : max_items_(std::max<std::size_t>(max_items, 1)), max_bytes_(max_bytes) {}

std::size_t EventQueue::push(Item item) {
    std::size_t dropped = 0;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return 0;
        if (item.keep && !item.key.empty()) {
            // A kept event stands for its key: the one it replaces is no longer needed.
            const auto old = std::find_if(items_.begin(), items_.end(),
                                          [&](const Item& i) { return i.keep && i.key == item.key; });
            // This replacement is not counted in the returned number of drops.
            if (old != items_.end()) erase(old);
        }
        bytes_ += item.bytes;
        // The key is counted before the move below, which may empty it.
        if (!item.key.empty()) ++per_key_[item.key];
        items_.push_back(std::move(item));
        while (over() && drop_one()) ++dropped;
        if (over() && !items_.back().keep) {
            // Nothing else may go: the newcomer is refused.
            erase(std::prev(items_.end()));
            ++dropped;
        }
    }
    ready_.notify_one();
    return dropped;
}

bool EventQueue::drop_one() {
    // An event superseded by a later one of its key first, then one about nothing in particular.
    for (auto it = items_.begin(); it != items_.end(); ++it) {
        // With two unkept events of key A queued, the count is 2 and the older one goes; the count
        // is then 1, so the other stays.
        if (!it->keep && !it->key.empty() && per_key_[it->key] > 1) {
            erase(it);
            return true;
        }
    }
    for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (!it->keep && it->key.empty()) {
            erase(it);
            return true;
        }
    }
    return false;
}

// Undoes the bookkeeping of push() for one item. A key whose count reaches zero leaves the map, so
// the map does not grow with keys no longer queued.
void EventQueue::forget(const Item& item) {
    bytes_ -= item.bytes;
    if (!item.key.empty() && --per_key_[item.key] == 0) per_key_.erase(item.key);
}

void EventQueue::erase(std::deque<Item>::iterator it) {
    forget(*it);
    items_.erase(it);
}

std::optional<EventQueue::Item> EventQueue::pop() {
    std::unique_lock lock(mutex_);
    // The condition is checked before sleeping and after each wake-up, so an earlier push is not
    // missed and a spurious wake-up does no harm.
    ready_.wait(lock, [this] { return closed_ || !items_.empty(); });
    if (closed_) return std::nullopt;
    // Must run before the move, since it reads the item's key and size.
    forget(items_.front());
    Item item = std::move(items_.front());
    items_.pop_front();
    return item;
}

void EventQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        items_.clear();
        per_key_.clear();
        bytes_ = 0;
    }
    // Wakes all waiting poppers, since each has to see the closed flag and return nullopt.
    ready_.notify_all();
}

std::size_t EventQueue::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

std::size_t EventQueue::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

}  // namespace tavik::pusher
