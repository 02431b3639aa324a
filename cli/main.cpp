#include <cstring>
#include <iostream>

#include "common/errors.hpp"
#include "common/version.hpp"
#include "listener/listen_command.hpp"
#include "runtime/process.hpp"
#include "runtime/processtree.hpp"

int main(int argc, char** argv) {
    tavik::process::init(argc, argv);
    tavik::register_listener_state();
    // The agent's own child processes run an internal entry; this never returns for them.
    tavik::run_child_if_requested(argc, argv);

    // `listen [-x|--expose-ui]` until the command-line parser takes it over.
    if (argc >= 2 && std::strcmp(argv[1], "listen") == 0) {
        const bool expose_ui = argc >= 3 && (std::strcmp(argv[2], "-x") == 0 || std::strcmp(argv[2], "--expose-ui") == 0);
        const tavik::DetectionStarter start_detection = [](const tavik::Record&, const tavik::SharedFlag&,
                                                           const tavik::StatsTable&, int) -> tavik::ChildProcess {
            throw tavik::Error("this build has no detection process yet");
        };
        try {
            return tavik::run_listen(expose_ui, start_detection);
        } catch (const tavik::ProcessExit& e) {
            return e.code;
        } catch (const std::exception& e) {
            std::cerr << "Error: " << e.what() << '\n';
            return 1;
        }
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-v") == 0 || std::strcmp(argv[i], "--version") == 0) {
            std::cout << tavik::version() << '\n';
            return 0;
        }
    }
    std::cerr << "usage: tavik [-v|--version] | tavik listen [-x]\n";
    return 2;
}
