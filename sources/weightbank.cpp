#include "sources/weightbank.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/record.hpp"

namespace tavik {

namespace {

bool contains(const Record& list, const Record& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// A weight's name as lines show it: the backend's text, its control characters escaped.
std::string name_text(const Record& weight) { return text::printable(text::py_str(record::get(weight, "name"))); }

// A path part: the empty text when absent; present, it must be a text (null is no path).
std::string path_part(const Record& weight, std::string_view key) {
    return record::has(weight, key) ? record::require_text(weight, key) : std::string();
}

void require_list(const Record& v, std::string_view what) {
    if (!v.is_array()) throw ValueError(fmt::format("{} must be a list, not {}", what, record::type_name(v)));
}

}  // namespace

namespace {
std::mutex g_instance_mutex;
WeightBank* g_instance = nullptr;  // never destroyed: models may be in use at exit
}  // namespace

WeightBank& WeightBank::get_instance() {
    std::lock_guard lock(g_instance_mutex);
    if (!g_instance) g_instance = new WeightBank();
    return *g_instance;
}

WeightBank* WeightBank::instance() {
    std::lock_guard lock(g_instance_mutex);
    return g_instance;
}

void WeightBank::set_instance(std::unique_ptr<WeightBank> bank) {
    std::lock_guard lock(g_instance_mutex);
    g_instance = bank.release();
}

void WeightBank::share(std::shared_ptr<WeightLedger> ledger) {
    std::lock_guard lock(mutex_);
    ledger_ = std::move(ledger);
}

std::shared_ptr<WeightLedger> WeightBank::ledger() const {
    std::lock_guard lock(mutex_);
    return ledger_;
}

WeightBank::WeightBank() : device_(cuda_available() ? "cuda" : "cpu") {
    console::print(console::Colour::Blue, "[+] Weight Bank Initialized");
}

WeightBank::WeightBank(std::string device, std::shared_ptr<WeightLedger> ledger)
    : device_(std::move(device)), ledger_(std::move(ledger)) {}

std::filesystem::path WeightBank::weight_path(const Record& weight) {
    const std::filesystem::path relative = path_part(weight, "relative_path");
    const std::string file = path_part(weight, "file_name");
    const auto path = relative / file;
    // The same confinement as the weight download: the backend's texts must name a file, and
    // one inside the working directory ("." or a trailing separator names a folder).
    const auto last = path.filename();
    bool escapes = file.empty() || last.empty() || last == "." || relative.has_root_path() ||
                   std::filesystem::path(file).has_root_path();
    for (const auto& part : path) escapes = escapes || part == "..";
    if (escapes) throw Error("weight file path of " + name_text(weight) + " does not name a file inside the working directory");
    return path;
}

const ModelPtr* WeightBank::cached(const Record& id) const {
    for (const auto& [key, model] : models_)
        if (key == id) return &model;
    return nullptr;
}

void WeightBank::load_missing(const Record& weights, const Record& required_weights) {
    for (const auto& weight : weights) {
        if (!weight.is_object()) {
            throw ValueError(fmt::format("a weight record must be a record, not {}", record::type_name(weight)));
        }
        // A record without an id is never loaded.
        if (!record::has(weight, "id")) continue;
        const Record& id = weight["id"];
        if (!contains(required_weights, id) || cached(id)) continue;
        // Another process of the agent may have loaded it: then this copy comes quietly, and
        // a weight that gave no model gives none here either, without trying again.
        const std::optional<bool> known = ledger_ ? ledger_->outcome(id) : std::nullopt;
        if (known && !*known) {
            models_.emplace_back(id, nullptr);
            continue;
        }
        auto model = load(weight, !known);  // an error leaves the cache without this id
        models_.emplace_back(id, model);
        if (ledger_ && !known) ledger_->remember(id, model != nullptr);
        if (!model && !known) console::print(console::Colour::Red, "[-] Unable to load model " + name_text(weight) + "!");
    }
}

LoadedModels WeightBank::load_models(const Record& weights, const Record& required_weights,
                                     const std::function<bool()>& stopped) {
    require_list(weights, "the weight list");
    require_list(required_weights, "the required weight ids");
    const auto load = [&] {
        if (!stopped || !stopped()) load_missing(weights, required_weights);
    };
    std::lock_guard lock(mutex_);
    if (ledger_ && !(stopped && stopped())) {
        ledger_->exclusive(load);
    } else {
        load();
    }
    LoadedModels result;
    for (const auto& id : required_weights) {
        const auto* model = cached(id);
        const bool listed = std::any_of(result.begin(), result.end(), [&](const auto& e) { return e.first == id; });
        if (model && !listed) result.emplace_back(id, *model);
    }
    return result;
}

ModelPtr WeightBank::load_model(const Record& weight) { return load(weight, true); }

ModelPtr WeightBank::load(const Record& weight, bool announce) {
    if (record::get(weight, "type") == Record("PyTorch")) return load_pytorch_model(weight, announce);
    return nullptr;
}

ModelPtr WeightBank::load_pytorch_model(const Record& weight, bool announce) {
    auto model = Model::load(weight_path(weight));
    model->to(device_ == "cuda" ? Device::Cuda : Device::Cpu);
    model->fuse();
    if (announce) console::print("\x1b[1;34m[/] Model:  " + name_text(weight) + "  Device:  " + device_ + " \x1b[0m");
    return model;
}

}  // namespace tavik
