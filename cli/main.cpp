#include "cli/main.hpp"
#include "runtime/process.hpp"
#include "runtime/processtree.hpp"

int main(int argc, char** argv) {
    tavik::process::init(argc, argv);
    // The agent's own child processes run an internal entry; this never returns for them.
    tavik::run_child_if_requested(argc, argv);
    return tavik::cli::run(argc, argv);
}
