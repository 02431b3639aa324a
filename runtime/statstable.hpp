#pragma once
// The detector statistics table: camera id -> DetectorFpsRecord, written by the detection
// processes and read by the master for its camera summary. It lives in shared memory that
// every process it is handed to maps, guarded by a process-shared robust lock (a process
// that dies holding it does not wedge the others). Ids are compared by their JSON text, so
// the number 5 and the text "5" are different keys. Every read returns a copy.
#include <memory>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace tavik {

class Handoff;
class SharedRegion;

class StatsTable {
public:
    // A new, empty table that can be handed to children.
    static StatsTable create();
    // The in-process form (`debug`): the same table in private memory.
    static StatsTable create_local();
    // The table named in a hand-off record.
    static StatsTable adopt(const Record& rec);

    // Copy of the value under `key`, or `fallback` when there is none.
    Record get(const Record& key, const Record& fallback = nullptr) const;
    // The keys, in the order they were first written.
    std::vector<Record> keys() const;
    // Replaces the value of each key whole (adding keys that are new).
    void update(const std::vector<std::pair<Record, Record>>& entries);
    void update(const Record& key, const Record& value) { update({{key, value}}); }

    Record handoff(Handoff& h) const;

    // Capacity of the fixed table; an update beyond it throws Error.
    static constexpr std::size_t kSlots = 256;
    static constexpr std::size_t kKeyMax = 256;     // bytes of a key's JSON text
    static constexpr std::size_t kValueMax = 2048;  // bytes of a value's JSON text

private:
    explicit StatsTable(std::shared_ptr<SharedRegion> region) : region_(std::move(region)) {}
    static StatsTable make(bool shared);
    struct Layout;
    Layout& layout() const;
    std::shared_ptr<SharedRegion> region_;
};

}  // namespace tavik
