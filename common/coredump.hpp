#pragma once
// A process that holds a secret in memory (an opened sealed value, a password typed at the
// terminal, a credential from its environment, the backend's bearer token) leaves no core
// dump behind: a dump would write the secret to disk, readable by whoever reads dumps.
namespace tavik::coredump {

// Turns core dumps off for the rest of this process: no core file (RLIMIT_CORE 0) and not
// dumpable (which also keeps a crash handler such as systemd-coredump from taking one).
// Cheap after the first call; a program started by exec afterwards decides for itself.
void disable();

// Whether disable() has run in this process.
bool disabled();

}  // namespace tavik::coredump
