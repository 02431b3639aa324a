/*
 * Keeps a small key-to-value table as JSON text in a fixed block of memory, which may be shared
 * between processes. One process makes the block and sets up its mutex and count; others adopt it
 * and must not set it up again. Reads and writes scan the used slots in order under the one mutex.
 * JSON is parsed and written outside the lock, so other processes wait only for scans and byte
 * copies.
 */
#include "runtime/statstable.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/record.hpp"
#include "runtime/shm.hpp"

namespace tavik {

// Lies in the mapped memory as it is, so it holds inline arrays and lengths but no pointers: each
// process may map the block at another address. Slots from 0 up to count are in use, and no slot
// is ever freed.
struct StatsTable::Layout {
    struct Slot {
        std::uint32_t key_len;
        std::uint32_t value_len;
        char key[kKeyMax];
        char value[kValueMax];
    };
    SharedMutex mutex;  // a holder that died leaves at worst one half-written entry of statistics
    std::uint32_t count;
    Slot slots[kSlots];
};

namespace {

// As the listener keys its cameras: ids equal as values share their statistics.
std::string key_text(const Record& key) { return record::id_key(key); }

}  // namespace

StatsTable StatsTable::make(bool shared) {
    auto region = std::make_shared<SharedRegion>(SharedRegion::create(sizeof(Layout), shared));
    auto* l = new (region->data()) Layout;
    l->mutex.init();
    l->count = 0;
    return StatsTable(std::move(region));
}

StatsTable StatsTable::create() { return make(true); }
StatsTable StatsTable::create_local() { return make(false); }

StatsTable StatsTable::adopt(const Record& rec) {
    auto region = std::make_shared<SharedRegion>(SharedRegion::adopt(rec));
    // Checked before layout() casts the bytes, since a smaller mapping would put the last slots
    // out of bounds.
    if (region->size() < sizeof(Layout)) throw Error("statistics table hand-off is too small");
    return StatsTable(std::move(region));
}

StatsTable::Layout& StatsTable::layout() const { return *static_cast<Layout*>(region_->data()); }

Record StatsTable::get(const Record& key, const Record& fallback) const {
    const std::string k = key_text(key);
    // Empty doubles as "not found". A stored value cannot be mistaken for it, because JSON text
    // has at least one character; even an empty string is written as two quotes.
    std::string value;
    {
        Layout& l = layout();
        SharedLock g(l.mutex);
        for (std::uint32_t i = 0; i < l.count; ++i) {
            const auto& s = l.slots[i];
            if (std::string_view(s.key, s.key_len) == k) {
                value.assign(s.value, s.value_len);
                break;
            }
        }
    }
    if (value.empty()) return fallback;
    return Record::parse(value);
}

std::vector<Record> StatsTable::keys() const {
    // Only the texts are copied under the lock. They are parsed after it is released, so a parse
    // error cannot happen while others wait.
    std::vector<std::string> texts;
    {
        Layout& l = layout();
        SharedLock g(l.mutex);
        for (std::uint32_t i = 0; i < l.count; ++i) texts.emplace_back(l.slots[i].key, l.slots[i].key_len);
    }
    std::vector<Record> out;
    out.reserve(texts.size());
    for (const auto& t : texts) out.push_back(Record::parse(t));
    return out;
}

void StatsTable::update(const std::vector<std::pair<Record, Record>>& entries) {
    // All entries are turned to text and measured before the lock is taken, so one that is too
    // long throws with the table untouched.
    std::vector<std::pair<std::string, std::string>> texts;
    for (const auto& [key, value] : entries) {
        auto k = key_text(key);
        auto v = value.dump();
        if (k.size() > kKeyMax) throw Error(fmt::format("statistics key too long: {}", k));
        if (v.size() > kValueMax) throw Error(fmt::format("statistics value too long for key {}", k));
        texts.emplace_back(std::move(k), std::move(v));
    }
    Layout& l = layout();
    SharedLock g(l.mutex);
    for (const auto& [k, v] : texts) {
        std::uint32_t i = 0;
        while (i < l.count && std::string_view(l.slots[i].key, l.slots[i].key_len) != k) ++i;
        // A new key. When all 256 slots are used this throws, and entries handled earlier in the
        // same call stay written.
        if (i == l.count) {
            if (l.count == kSlots) throw Error("statistics table is full");
            auto& s = l.slots[i];
            std::memcpy(s.key, k.data(), k.size());
            s.key_len = static_cast<std::uint32_t>(k.size());
            // The key is complete and the value empty before count makes the slot visible. If the
            // process dies right after the increment, get() finds an empty value and returns its
            // fallback.
            s.value_len = 0;
            ++l.count;
        }
        auto& s = l.slots[i];
        std::memcpy(s.value, v.data(), v.size());
        s.value_len = static_cast<std::uint32_t>(v.size());
    }
}

Record StatsTable::handoff(Handoff& h) const { return region_->handoff(h); }

}  // namespace tavik
