#pragma once
// The repository's source tree, for tests that read checked-in or fetched files.
#include <filesystem>

namespace tavik::testing {

// Compiled into one file only, so the other test files do not depend on where the tree lies.
const std::filesystem::path& source_dir();

}  // namespace tavik::testing
