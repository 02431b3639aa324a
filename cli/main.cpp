#include <cstring>
#include <iostream>

#include "common/version.hpp"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-v") == 0 || std::strcmp(argv[i], "--version") == 0) {
            std::cout << tavik::version() << '\n';
            return 0;
        }
    }
    std::cerr << "usage: tavik [-v|--version]\n";
    return 2;
}
