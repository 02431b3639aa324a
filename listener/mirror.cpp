#include "listener/mirror.hpp"

#include <atomic>
#include <mutex>
#include <string>

#include "common/console.hpp"
#include "runtime/processtree.hpp"
#include "runtime/uibroker.hpp"

namespace tavik::mirror {
namespace {

std::atomic<UIBroker*> g_broker{nullptr};
std::atomic<bool> g_installed{false};

}  // namespace

void install() {
    if (g_installed.exchange(true)) return;
    console::set_mirror([](std::string_view text) {
        // An error of the queue reaches the code that printed, before its line is written.
        if (UIBroker* broker = g_broker.load()) broker->put("print " + std::string(text));
    });
}

void set_broker(UIBroker* broker) { g_broker.store(broker); }

bool active() { return g_installed.load() && g_broker.load() != nullptr; }

void register_inheritable() {
    static std::once_flag once;
    std::call_once(once, [] {
        tavik::register_inheritable({"console_mirror",
                                     [](Handoff&) -> std::optional<Record> {
                                         if (!active()) return std::nullopt;
                                         return Record::object();
                                     },
                                     [](const Record&) {
                                         // The broker itself was handed down before this item.
                                         install();
                                         set_broker(UIBroker::instance());
                                     }});
    });
}

}  // namespace tavik::mirror
