#pragma once
// The model registry: loads detection models by weight id, once, and keeps them for the life of
// the process. Weight ids are the backend's JSON values, compared by JSON equality (1 and "1"
// differ).
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "sources/model.hpp"

namespace tavik {

using ModelPtr = std::shared_ptr<Model>;  // null: no model

// Weight id -> model (or null), in the order of the ids asked for.
using LoadedModels = std::vector<std::pair<Record, ModelPtr>>;

// What a detector asks of the model registry: the registry itself in its own process, or
// (later) a client of the agent's one registry served to the detection processes.
class ModelSource {
public:
    virtual ~ModelSource() = default;
    // `weights`: a list of WeightRecords; `required_weights`: a list of weight ids. `stopped`,
    // when given, is asked before anything loads and again once this process may load (after
    // waiting for other processes' loads): true loads nothing more.
    virtual LoadedModels load_models(const Record& weights, const Record& required_weights,
                                     const std::function<bool()>& stopped = {}) = 0;
};

// The agent-wide memory of one model registry serving several processes: which weights were
// loaded already and whether they gave a model. A registry with a ledger loads its own copy of
// a model quietly once any process of the agent has loaded (and announced) it.
class WeightLedger {
public:
    virtual ~WeightLedger() = default;
    // Runs `body` while no other process of the agent runs a body of the same ledger.
    virtual void exclusive(const std::function<void()>& body) = 0;
    // nullopt: never loaded; true: loaded into a model; false: gave no model.
    virtual std::optional<bool> outcome(const Record& id) const = 0;
    // Records a load's outcome; a ledger that cannot hold it keeps nothing (never throws for
    // that: the weight is then loaded by each process on its own).
    virtual void remember(const Record& id, bool has_model) = 0;
};

class WeightBank final : public ModelSource {
public:
    // The process's registry, created on first use (never destroyed).
    static WeightBank& get_instance();
    // The registry this process holds (created or set), or nullptr; creates none.
    static WeightBank* instance();
    // Makes `bank` the process's registry (a child that joins the agent's one registry sets it
    // before anything asks for one); never destroyed.
    static void set_instance(std::unique_ptr<WeightBank> bank);

    // Chooses the device once and prints "[+] Weight Bank Initialized".
    WeightBank();
    // A registry of a process that joins the agent's one registry: the device chosen there, the
    // shared ledger, and no line of its own.
    WeightBank(std::string device, std::shared_ptr<WeightLedger> ledger);
    WeightBank(const WeightBank&) = delete;
    WeightBank& operator=(const WeightBank&) = delete;

    // Loads every required weight not yet cached (first record of an id wins; other types than
    // "PyTorch" cache no model, with the "Unable to load model" line) and returns the cached
    // entries of the required ids, in their order. Load errors travel; nothing is cached for the
    // weight that failed. Overlapping calls are serialised, so a weight loads once. Weights or
    // ids that are not lists, and a weight that is not a record, are errors that travel too.
    LoadedModels load_models(const Record& weights, const Record& required_weights,
                             const std::function<bool()>& stopped = {}) override;

    // The loader for one record, by its type: a model for "PyTorch", else null.
    ModelPtr load_model(const Record& weight);

    const std::string& device() const { return device_; }
    // Shares this registry's loads with the agent's other processes from now on (the master's
    // registry, before any child joins it); and the ledger it shares them through, if any.
    void share(std::shared_ptr<WeightLedger> ledger);
    std::shared_ptr<WeightLedger> ledger() const;

    // The weight file of a record: relative_path joined with file_name (an absent one counts as
    // empty), relative to the working directory. Throws Error for a path that would leave it (an
    // absolute part, "..") or names no file, and ValueError for a part that is not a text (null).
    static std::filesystem::path weight_path(const Record& weight);

private:
    ModelPtr load_pytorch_model(const Record& weight, bool announce);
    ModelPtr load(const Record& weight, bool announce);
    void load_missing(const Record& weights, const Record& required_weights);
    const ModelPtr* cached(const Record& id) const;

    mutable std::mutex mutex_;
    LoadedModels models_;  // the cache; few entries
    std::string device_;
    std::shared_ptr<WeightLedger> ledger_;
};

}  // namespace tavik
