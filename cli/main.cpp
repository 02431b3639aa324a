#include "cli/main.hpp"
#include "detector/process.hpp"
#include "listener/listen_command.hpp"
#include "runtime/process.hpp"
#include "runtime/processtree.hpp"

int main(int argc, char** argv) {
    tavik::process::init(argc, argv);
    tavik::register_detection_entry();
    tavik::register_listener_state();
    // The agent's own child processes run an internal entry; this never returns for them.
    tavik::run_child_if_requested(argc, argv);
    return tavik::cli::run(argc, argv);
}
