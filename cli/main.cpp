#include <unistd.h>

#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "cli/dashview.hpp"
#include "cli/setup.hpp"
#include "common/console.hpp"
#include "common/version.hpp"
#include "runtime/process.hpp"
#include "runtime/processtree.hpp"

int main(int argc, char** argv) {
    tavik::process::init(argc, argv);
    // The agent's own child processes run an internal entry; this never returns for them.
    tavik::run_child_if_requested(argc, argv);

    // Operator sub-commands: [-t TAG | --tag TAG | --tag=TAG] install|uninstall|ui.
    // (To be folded into the full command-line parser.)
    std::optional<std::string> tag;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "-t" || a == "--tag") && i + 1 < argc) {
            tag = argv[++i];
        } else if (a.starts_with("--tag=")) {
            tag = a.substr(6);
        } else if (a == "install" || a == "uninstall" || a == "ui") {
            if (::geteuid() != 0) {
                tavik::console::print("This script must be run as root");
                return 1;
            }
            try {
                if (a == "ui") return tavik::DashView().run();
                if (a == "install")
                    tavik::setup::install_command(tag);
                else
                    tavik::setup::uninstall_command(tag);
            } catch (const std::exception& e) {
                std::cerr << e.what() << '\n';
                return 1;
            }
            return 0;
        } else {
            break;
        }
    }

    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-v") == 0 || std::strcmp(argv[i], "--version") == 0) {
            std::cout << tavik::version() << '\n';
            return 0;
        }
    }
    std::cerr << "usage: tavik [-v|--version]\n";
    return 2;
}
