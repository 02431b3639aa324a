/*
 * Keeps, in memory shared between processes, a small table of which weight ids were tried and
 * whether each gave a model. One process creates the region and sets up its locks; others adopt it
 * through a hand-off record and use it as it stands. Loads run under one lock and table access
 * under another. The functions at the end attach the ledger to the master's registry and rebuild
 * that registry in a child.
 */
#include "listener/shared_weights.hpp"

#include <cstring>
#include <mutex>
#include <new>

#include "common/errors.hpp"
#include "runtime/processtree.hpp"
#include "runtime/shm.hpp"

namespace tavik {

struct SharedWeightLedger::Layout {
    // The id is stored by value with its length and no terminator, since a pointer would mean
    // nothing in another process.
    struct Slot {
        std::uint32_t id_len;
        std::int32_t has_model;
        char id[kIdMax];
    };
    SharedMutex entries_lock;  // guards the slots
    SharedMutex load_lock;     // held while a process loads (exclusive)
    std::uint32_t count;
    Slot slots[kSlots];
};

namespace {

// Ids match as JSON text, so the number 7 and the string "7" are different entries.
std::string id_text(const Record& id) { return id.dump(); }

}  // namespace

SharedWeightLedger::SharedWeightLedger(std::shared_ptr<SharedRegion> region) : region_(std::move(region)) {}

std::shared_ptr<SharedWeightLedger> SharedWeightLedger::create() {
    auto region = std::make_shared<SharedRegion>(SharedRegion::create(sizeof(Layout)));
    // Slots stay unset here; readers stop at count, which starts at 0. The locks must be
    // initialised before the ledger is handed out, and adopt must not repeat this.
    auto* l = new (region->data()) Layout;
    l->entries_lock.init();
    l->load_lock.init();
    l->count = 0;
    return std::make_shared<SharedWeightLedger>(std::move(region));
}

std::shared_ptr<SharedWeightLedger> SharedWeightLedger::adopt(const Record& rec) {
    auto region = std::make_shared<SharedRegion>(SharedRegion::adopt(rec));
    if (region->size() < sizeof(Layout)) throw Error("weight ledger hand-off is too small");
    return std::make_shared<SharedWeightLedger>(std::move(region));
}

SharedWeightLedger::Layout& SharedWeightLedger::layout() const {
    return *static_cast<Layout*>(region_->data());
}

Record SharedWeightLedger::handoff(Handoff& h) const { return region_->handoff(h); }

void SharedWeightLedger::exclusive(const std::function<void()>& body) {
    // Separate from entries_lock, so body can call outcome and remember while other loads wait.
    SharedLock lock(layout().load_lock);
    body();
}

std::optional<bool> SharedWeightLedger::outcome(const Record& id) const {
    const std::string key = id_text(id);
    Layout& l = layout();
    SharedLock lock(l.entries_lock);
    for (std::uint32_t i = 0; i < l.count && i < kSlots; ++i) {
        const auto& slot = l.slots[i];
        if (std::string_view(slot.id, slot.id_len) == key) return slot.has_model != 0;
    }
    // Not known yet, which differs from false: tried, but no model came of it.
    return std::nullopt;
}

void SharedWeightLedger::remember(const Record& id, bool has_model) {
    const std::string key = id_text(id);
    // A text of exactly 256 bytes still fits; 257 is dropped.
    if (key.size() > kIdMax) return;
    Layout& l = layout();
    SharedLock lock(l.entries_lock);
    for (std::uint32_t i = 0; i < l.count && i < kSlots; ++i) {
        auto& slot = l.slots[i];
        if (std::string_view(slot.id, slot.id_len) == key) {
            slot.has_model = has_model ? 1 : 0;
            return;
        }
    }
    // Checked after the search, so a full table still updates the ids it holds. At count 127 the
    // last slot, slots[127], is filled; at 128 a new id is dropped.
    if (l.count >= kSlots) return;
    auto& slot = l.slots[l.count];
    std::memcpy(slot.id, key.data(), key.size());
    slot.id_len = static_cast<std::uint32_t>(key.size());
    slot.has_model = has_model ? 1 : 0;
    ++l.count;
}

namespace agent_models {

void share_from_master() {
    WeightBank& bank = WeightBank::get_instance();
    if (!bank.ledger()) bank.share(SharedWeightLedger::create());
}

void register_inheritable() {
    static std::once_flag once;
    std::call_once(once, [] {
        tavik::register_inheritable(
            {"weight_bank",
             [](Handoff& h) -> std::optional<Record> {
                 const WeightBank* bank = WeightBank::instance();
                 const auto ledger = bank ? std::dynamic_pointer_cast<SharedWeightLedger>(bank->ledger()) : nullptr;
                 // Without a registry that has a shared ledger there is nothing to hand over.
                 if (!ledger) return std::nullopt;
                 return Record{{"device", bank->device()}, {"ledger", ledger->handoff(h)}};
             },
             [](const Record& r) {
                 WeightBank::set_instance(std::make_unique<WeightBank>(r.at("device").get<std::string>(),
                                                                       SharedWeightLedger::adopt(r.at("ledger"))));
             }});
    });
}

}  // namespace agent_models
}  // namespace tavik
