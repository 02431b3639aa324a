#pragma once
namespace tavik {
// The agent's release, as `tavik --version` prints it.
const char* version();
}  // namespace tavik
