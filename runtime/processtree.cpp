/*
 * Starts child processes that run a named entry and hands each one the parent's process state.
 * start_child() saves the state items that have something to pass, adds the caller's payload and
 * gives both to the spawned program as one CBOR blob. There run_child_if_requested() picks up the
 * invocation, restores the items in list order, runs the entry and ends the process. Entries and
 * inheritable items live in registries that each process fills for itself, so a child must
 * register what it needs beyond the built-in ones before that call.
 */
#include "runtime/processtree.hpp"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "backend/api.hpp"
#include "backend/guid.hpp"
#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/settings.hpp"
#include "runtime/logging.hpp"
#include "runtime/process.hpp"
#include "runtime/uibroker.hpp"
#include "runtime/worker.hpp"

namespace tavik {
namespace {

// How long an ending child waits for the task queue to take what it holds back, counted from
// the last task that went out.
constexpr auto kExitPatience = std::chrono::seconds(10);

// Guards the two registries below, not g_client. It is not recursive, so entries and save or
// restore callbacks must run without it: one that registers something or starts a child locks it
// again.
std::mutex g_mutex;
// A function-local static is built on first use, so registering from another file's static
// initialiser works whatever the initialisation order.
std::map<std::string, ChildEntry>& entries() {
    static std::map<std::string, ChildEntry> m;
    return m;
}
// The process's client once known here: inherited, or built through process_client().
API* g_client = nullptr;

std::vector<Inheritable>& extensions() {
    static std::vector<Inheritable> v;
    return v;
}

// The process state every child inherits, in the order it is rebuilt: what a later item
// needs (the settings tag before the backend client, the client before logging) comes first.
std::vector<Inheritable> builtin_state() {
    std::vector<Inheritable> items;
    items.push_back({"settings",
                     [](Handoff&) -> std::optional<Record> {
                         return Record{{"tag", Settings::tag()}, {"env_file", Settings::env_file_override()}};
                     },
                     [](const Record& r) {
                         Settings::set_tag(r.at("tag").get<std::string>());
                         Settings::set_env_file_override(r.at("env_file").get<std::string>());
                     }});
    items.push_back({"instance_tag",
                     [](Handoff&) -> std::optional<Record> {
                         const auto& tag = GUID::get_instance().tag();
                         if (!tag) return std::nullopt;
                         return Record{{"tag", *tag}};
                     },
                     [](const Record& r) { GUID::get_instance().set_tag(r.at("tag").get<std::string>()); }});
    items.push_back({"client",
                     [](Handoff&) -> std::optional<Record> {
                         // Takes g_client, or else what API::instance() gives. When both are null
                         // the item is left out, and process_client() in the child then turns to
                         // API::get_instance().
                         const API* client = g_client ? g_client : API::instance();
                         if (!client) return std::nullopt;
                         return client->snapshot().to_record();
                     },
                     [](const Record& r) { g_client = &API::adopt_instance(ClientSnapshot::from_record(r)); }});
    items.push_back({"logging",
                     [](Handoff&) -> std::optional<Record> {
                         if (!logging::logging_configured()) return std::nullopt;
                         // Carries no data: the key's presence in the state is what makes the
                         // child configure its logging.
                         return Record::object();
                     },
                     [](const Record&) { logging::configure_logging(); }});
    items.push_back({"ui_broker",
                     [](Handoff& h) -> std::optional<Record> {
                         if (UIBroker* b = UIBroker::instance()) return b->handoff(h);
                         return std::nullopt;
                     },
                     [](const Record& r) { UIBroker::set_instance(UIBroker::adopt(r)); }});
    items.push_back({"worker",
                     [](Handoff& h) -> std::optional<Record> {
                         if (Worker* w = Worker::instance()) return w->handoff(h);
                         return std::nullopt;
                     },
                     [](const Record& r) { Worker::set_instance(Worker::adopt(r)); }});
    return items;
}

// Returns copies, built-in items first and then extensions in the order they were registered, so
// that callers run the callbacks after the lock is released.
std::vector<Inheritable> all_state() {
    auto items = builtin_state();
    std::lock_guard lock(g_mutex);
    for (const auto& e : extensions()) items.push_back(e);
    return items;
}

std::string encode(const Record& r) {
    const auto bytes = Record::to_cbor(r);
    return std::string(bytes.begin(), bytes.end());
}

int run_entry(const ChildInvocation& inv) {
    // Binary values with a subtype are written as tagged CBOR items; the parser's default is to
    // reject tags, while "store" keeps the tag as the subtype.
    const Record blob = Record::from_cbor(inv.blob, true, true, Record::cbor_tag_handler_t::store);
    const Record& opts = blob.at("options");
    // Comes before the restores so that the error line for a failing one carries the child's name,
    // not "MainProcess".
    process::set_name(opts.at("process_name").get<std::string>());
    const Record& state = blob.at("state");
    // Follows the child's own list: saved state whose name is not registered here is skipped
    // without an error, and an item without saved state is not restored.
    for (const auto& item : all_state()) {
        if (state.contains(item.name)) item.restore(state.at(item.name));
    }
    // Copied out under the lock and called after it is released, because an entry may run for the
    // child's whole life.
    ChildEntry entry;
    {
        std::lock_guard lock(g_mutex);
        auto it = entries().find(inv.entry);
        if (it == entries().end()) throw Error(fmt::format("unknown internal entry '{}'", inv.entry));
        entry = it->second;
    }
    const auto title = opts.at("title").get<std::string>();
    if (!title.empty()) process::set_title(title);
    return entry(blob.at("payload"));
}

void register_builtin_entries() {
    static std::once_flag once;
    std::call_once(once, [] {
        register_child_entry(UIBroker::kEntry, &UIBroker::run_process);
        register_child_entry(Worker::kEntry, &Worker::run_process);
    });
}

}  // namespace

ChildProcess start_child(const std::string& entry, const PayloadBuilder& payload, const ChildOptions& options) {
    Handoff h;
    Record state = Record::object();
    for (const auto& item : all_state()) {
        if (auto r = item.save(h)) state[item.name] = std::move(*r);
    }
    Record blob{{"options",
                 {{"title", options.title},
                  {"process_name", options.process_name.empty() ? entry : options.process_name}}},
                {"state", std::move(state)},
                {"payload", payload ? payload(h) : Record::object()}};
    SpawnRequest req;
    req.program = options.program.empty() ? process::program() : options.program;
    req.entry = entry;
    req.blob = encode(blob);
    // Read only after the saves and the payload builder have run, since both are given the Handoff
    // and may add descriptors to it.
    req.keep_fds = h.fds();
    req.daemon = options.daemon;
    return spawn_child(req);
}

API& process_client() {
    if (!g_client) g_client = &API::get_instance();
    return *g_client;
}

// A second registration under the same name replaces the first.
void register_child_entry(std::string name, ChildEntry entry) {
    std::lock_guard lock(g_mutex);
    entries()[std::move(name)] = std::move(entry);
}

// Names are not checked for duplicates. Two items of one name share one key in the state: the
// later save overwrites the earlier, and both restores get that record.
void register_inheritable(Inheritable item) {
    std::lock_guard lock(g_mutex);
    extensions().push_back(std::move(item));
}

// Returns only when the arguments hold no child invocation, so main can go on as an ordinary
// start. Otherwise it ends the process, also when reading the invocation throws.
void run_child_if_requested(int argc, char** argv) {
    int code = 1;
    try {
        auto inv = read_child_invocation(argc, argv);
        if (!inv) return;
        register_builtin_entries();
        code = run_entry(*inv);
    } catch (const ProcessExit& e) {
        code = e.code;
    } catch (const Interrupted&) {
        // The shell's convention for a process ended by SIGINT: 128 + 2.
        code = 130;
    } catch (const std::exception& e) {
        console::print_err(fmt::format("{}: {}", process::name(), e.what()));
        code = 1;
    } catch (...) {
        console::print_err(fmt::format("{}: unknown error", process::name()));
        code = 1;
    }
    // Tasks the child still holds back go out first, for as long as the task queue keeps
    // taking them.
    try {
        // Reached after a failed entry as well. A standard exception from the flush is dropped, so
        // the exit code stays the one chosen above.
        if (Worker* w = Worker::instance()) w->flush(kExitPatience);
    } catch (const std::exception&) {
    }
    // A child ends here, without running static destructors: its threads and library state
    // need no orderly teardown, and nothing it holds is written on exit.
    std::fflush(nullptr);
    ::_exit(code);
}

}  // namespace tavik
