#pragma once
// Random identifiers.
#include <string>

namespace tavik {

// A random (version 4) UUID in its canonical form: 8-4-4-4-12 lower-case hex digits.
std::string uuid4();
// The same 32 hex digits without hyphens.
std::string uuid4_hex();

}  // namespace tavik
