#include <cstring>
#include <iostream>

#include "common/version.hpp"
#include "detector/process.hpp"
#include "runtime/process.hpp"
#include "runtime/processtree.hpp"

int main(int argc, char** argv) {
    tavik::process::init(argc, argv);
    tavik::register_detection_entry();
    // The agent's own child processes run an internal entry; this never returns for them.
    tavik::run_child_if_requested(argc, argv);

    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-v") == 0 || std::strcmp(argv[i], "--version") == 0) {
            std::cout << tavik::version() << '\n';
            return 0;
        }
    }
    std::cerr << "usage: tavik [-v|--version]\n";
    return 2;
}
