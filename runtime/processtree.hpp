#pragma once
// The agent's process tree: starting a child that runs one of the program's internal
// entries, and, in that child, rebuilding what it inherits from its parent.
//
// A child started here begins with its parent's process state: the settings tag, the
// instance tag, the backend client (with its current token, without signing in again), the
// logging set-up, the UI broker and the task queue, each only when the parent has it, plus
// whatever later parts register with register_inheritable(). On top of that each child
// gets its own payload record (a camera id, its stop event, the statistics table...).
#include <functional>
#include <optional>
#include <string>

#include "common/text.hpp"
#include "runtime/childproc.hpp"

namespace tavik {

class API;

struct ChildOptions {
    std::string title;         // set before the entry runs; empty: the entry sets its own
    std::string process_name;  // the name its log records carry; empty: "Process-<pid>"
    bool daemon = false;       // ended with the other daemon children when the parent ends
    std::string program;       // empty: process::program()
};

// Builds a child's payload; descriptors it names are kept through the Handoff.
using PayloadBuilder = std::function<Record(Handoff&)>;

// Starts a child running internal entry `entry`. Throws Error when it cannot be started.
ChildProcess start_child(const std::string& entry, const PayloadBuilder& payload, const ChildOptions& options);

// An internal entry: runs in the child with its payload, returns the exit status.
using ChildEntry = std::function<int(const Record& payload)>;
void register_child_entry(std::string name, ChildEntry entry);

// Further process state to hand to every child: `save` runs in the parent (nullopt: nothing
// to hand over), `restore` in the child, after the built-in state, in registration order.
// Register in every process the same way (from main, before run_child_if_requested).
struct Inheritable {
    std::string name;
    std::function<std::optional<Record>(Handoff&)> save;
    std::function<void(const Record&)> restore;
};
void register_inheritable(Inheritable item);

// The backend client of this process, API::get_instance(): in a child it is the parent's
// client rebuilt with its token, without a sign-in. Children started after the first call
// here (or after the child inherited one) inherit it in turn.
API& process_client();

// Call from main before any argument parsing: when argv is an internal child invocation
// this runs the entry and ends the process with its status; otherwise it returns at once.
void run_child_if_requested(int argc, char** argv);

}  // namespace tavik
