#pragma once
// The listen sub-command's own steps: the master's title, the root test with -x, the
// Listener, listen() until a stop signal, stop(), and at the end (also after an error) the
// end of the process tree in the order that keeps what was reported: detection processes
// first (each renders and queues the clips it reported), waited for while they make
// progress; then the task queue runs what they queued; the UI broker last.
#include "listener/listener.hpp"

namespace tavik {

// Returns 0 after a stop signal. With -x and a user who is not root it prints the root test's
// line and throws ProcessExit{1}; errors of the start-up travel (after the process tree has
// been ended), a refused sign-in as ProcessExit{1} (also one on the push client's thread,
// after the same stop), a stop signal before the master loop as Interrupted.
int run_listen(bool expose_ui, DetectionStarter start_detection);
// The same with the agent's own detection processes.
int run_listen(bool expose_ui);

// Registers what the listener hands down to every child (the console mirror, the agent's
// model registry, which a detection process then takes its models from). Call from main in
// every process, before child invocations are dispatched.
void register_listener_state();

}  // namespace tavik
