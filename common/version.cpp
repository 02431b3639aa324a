/*
 * Returns the release text that the TAVIK_VERSION macro fixes at build time.
 */
#include "common/version.hpp"

namespace tavik {
const char* version() { return TAVIK_VERSION; }
}  // namespace tavik
