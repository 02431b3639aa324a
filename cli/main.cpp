#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "cli/main.hpp"
#include "detector/process.hpp"
#include "listener/listen_command.hpp"
#include "runtime/process.hpp"
#include "runtime/processtree.hpp"
#include "sources/frame_reader.hpp"

int main(int argc, char** argv) {
    tavik::process::init(argc, argv);
    tavik::register_detection_entry();
    tavik::register_listener_state();
    // The agent's own child processes run an internal entry; this never returns for them.
    tavik::run_child_if_requested(argc, argv);
    const int code = tavik::cli::run(argc, argv);
    // A stopped stream reader's thread ends within its current read. One still in a read (a
    // stalled stream's lasts up to its time-out) must not meet the libraries' teardown at exit:
    // the process then ends without that teardown, as the agent's child processes always do.
    if (!tavik::join_reader_threads(std::chrono::seconds(2))) {
        std::fflush(nullptr);
        ::_exit(code);
    }
    return code;
}
