#pragma once
// The queue between the push client's connection thread and its event thread. Events wait here
// while a handler runs (a weight download can take minutes), so it is bounded by count and by
// bytes. Past a bound it drops, oldest first, an event that a later queued event of the same
// key supersedes, then an event without a key; when only the newest events of their keys are
// left, the event just come is refused, so the bounds hold whatever the events are. Only the
// events marked to be kept may pass them: each replaces the one of its key still waiting.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tavik::pusher {

class EventQueue {
public:
    struct Item {
        std::string event;       // its name, for lines
        std::string key;         // what it is about; empty: nothing in particular
        std::size_t bytes = 0;   // what it holds
        bool keep = false;       // never dropped; the one of its key still queued goes (not counted)
        // Given `event`: the name is kept once, here, however long the service made it.
        std::function<void(const std::string& event)> run;
    };

    EventQueue(std::size_t max_items, std::size_t max_bytes);

    // Adds an item at the back; returns how many items went to keep the bounds (this one
    // included when it was refused).
    std::size_t push(Item item);
    // The oldest item, waiting for one; nullopt once closed.
    std::optional<Item> pop();
    // Wakes and ends every pop; later pushes are dropped.
    void close();

    std::size_t size() const;
    std::size_t bytes() const;

private:
    bool over() const { return items_.size() > max_items_ || bytes_ > max_bytes_; }
    bool drop_one();
    void forget(const Item& item);  // its bytes and key leave the counts
    void erase(std::deque<Item>::iterator it);

    const std::size_t max_items_;
    const std::size_t max_bytes_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Item> items_;
    std::map<std::string, std::size_t> per_key_;  // queued items of each non-empty key
    std::size_t bytes_ = 0;
    bool closed_ = false;
};

}  // namespace tavik::pusher
