#pragma once
// Console lines: one whole line per write (so lines of concurrent threads and processes
// never interleave), the agent's ANSI colours, and one hook through which console mirroring
// copies every line to the UI feed.
#include <functional>
#include <string>
#include <string_view>

namespace tavik::console {

// Colour codes of the console conventions.
enum class Colour : int {
    Red = 91,
    Green = 92,
    Yellow = 93,
    Blue = 94,
    Cyan = 96,
    DarkCyan = 36,
    DarkRed = 31,
    DarkYellow = 33,
};

// "\033[<code>m" + text + "\033[0m"
std::string coloured(Colour c, std::string_view text);

// Hand the text (without the newline) to the mirror hook, if one is set, then write `text`
// and a newline to standard output in a single write(2) (a partial write is continued under
// the same lock, so lines of this process never interleave). The mirror sees the line before
// the console does; an error it throws reaches the caller and the line is not written.
// Lines printed from inside the mirror are not mirrored again. A write error (closed
// console) drops the line.
void print(std::string_view text);
// The same with another line end (possibly none, as for a lone carriage return); the mirror
// still sees `text` alone.
void print(std::string_view text, std::string_view end);
// print(coloured(c, text))
void print(Colour c, std::string_view text);

// Write `text` and a newline to standard error in one write (the logging console handler);
// never mirrored.
void print_err(std::string_view text);

// The mirror receives each printed text (no newline). Thread-safe to call print while set;
// set it before starting threads. An empty function removes the mirror.
using Mirror = std::function<void(std::string_view)>;
void set_mirror(Mirror m);

}  // namespace tavik::console
