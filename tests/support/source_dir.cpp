/*
 * Makes the TAVIK_TEST_SOURCE_DIR macro a path, built on the first call and shared by reference.
 */
#include "tests/support/source_dir.hpp"

namespace tavik::testing {

const std::filesystem::path& source_dir() {
    static const std::filesystem::path dir(TAVIK_TEST_SOURCE_DIR);
    return dir;
}

}  // namespace tavik::testing
