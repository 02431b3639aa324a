#pragma once
// Questions to the operator at the terminal.
#include <string>
#include <string_view>

namespace tavik::terminal {

// Writes `prompt` to the controlling terminal and reads one line from it; without a terminal
// the prompt goes to standard error and the line comes from standard input. With `echo` false
// the typed text is not shown (the terminal's settings are restored afterwards) and counts as
// a secret: the process leaves no core dump from then on. The line end is not part of the
// result. Throws Error when the input ends before anything was typed, and for a line longer
// than 4096 bytes (the rest of it is discarded on a terminal). An interrupt (SIGINT, SIGTERM,
// SIGHUP) while waiting restores the terminal and then ends the process as that signal does.
std::string read_line(std::string_view prompt, bool echo);

}  // namespace tavik::terminal
