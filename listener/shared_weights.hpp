#pragma once
// The agent's one model registry across processes. The master builds the registry once
// (choosing the device and announcing it); every detection process started after that joins
// it: it builds its own copies of the models, but a weight that any process of the agent
// loaded before is loaded quietly, and one that gave no model is not tried again. Loads are
// serialised across the agent, so the first process to need a weight is the one that
// announces it.
#include <memory>
#include <string>

#include "common/text.hpp"
#include "sources/weightbank.hpp"

namespace tavik {

class Handoff;
class SharedRegion;

class SharedWeightLedger final : public WeightLedger {
public:
    // A new, empty ledger in shared memory.
    static std::shared_ptr<SharedWeightLedger> create();
    // The ledger named in a hand-off record.
    static std::shared_ptr<SharedWeightLedger> adopt(const Record& rec);

    void exclusive(const std::function<void()>& body) override;
    std::optional<bool> outcome(const Record& id) const override;
    // A full ledger, or an id too long for a slot, keeps nothing: that weight is then simply
    // not shared (each process loads it as if it were the first).
    void remember(const Record& id, bool has_model) override;

    Record handoff(Handoff& h) const;

    static constexpr std::size_t kSlots = 128;
    static constexpr std::size_t kIdMax = 256;  // bytes of an id's JSON text

    struct Layout;
    explicit SharedWeightLedger(std::shared_ptr<SharedRegion> region);

private:
    Layout& layout() const;
    std::shared_ptr<SharedRegion> region_;
};

namespace agent_models {

// In the master: builds the agent's registry (WeightBank::get_instance(), which announces
// itself) and makes it share its loads through a ledger that children inherit.
void share_from_master();
// Registers the hand-off of the registry to children: a child started after the master shared
// it gets, as its WeightBank::get_instance(), a registry that joins the agent's one (the
// master's device, the shared ledger, no line of its own). Call in every process, from main,
// before child invocations are dispatched.
void register_inheritable();

}  // namespace agent_models

}  // namespace tavik
