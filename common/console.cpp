#include "common/console.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

namespace tavik::console {

namespace {

// One lock per process for both streams: a line goes out whole even when a partial write
// forces a second write(2) call.
std::mutex& write_lock() {
    static std::mutex m;
    return m;
}

std::mutex& mirror_lock() {
    static std::mutex m;
    return m;
}

std::shared_ptr<const Mirror>& mirror_slot() {
    static std::shared_ptr<const Mirror> slot;
    return slot;
}

// Set while this thread runs the mirror, so a line printed from inside it is not mirrored
// again (no recursion through the UI queue).
thread_local bool in_mirror = false;

void write_line(int fd, std::string_view text, std::string_view end = "\n") {
    std::string line;
    line.reserve(text.size() + end.size());
    line.append(text);
    line.append(end);
    std::string_view rest(line);
    std::lock_guard lock(write_lock());
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n >= 0) {
            rest.remove_prefix(static_cast<std::size_t>(n));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, -1);
        } else if (errno != EINTR) {
            // A closed or broken console: the line is lost, the agent goes on.
            return;
        }
    }
}

}  // namespace

std::string coloured(Colour c, std::string_view text) {
    std::string out = "\033[";
    out += std::to_string(static_cast<int>(c));
    out += 'm';
    out.append(text);
    out += "\033[0m";
    return out;
}

void print(std::string_view text) { print(text, "\n"); }

void print(std::string_view text, std::string_view end) {
    if (!in_mirror) {
        std::shared_ptr<const Mirror> mirror;
        {
            std::lock_guard lock(mirror_lock());
            mirror = mirror_slot();
        }
        if (mirror) {
            in_mirror = true;
            try {
                (*mirror)(text);
            } catch (...) {
                in_mirror = false;
                throw;
            }
            in_mirror = false;
        }
    }
    write_line(STDOUT_FILENO, text, end);
}

void print(Colour c, std::string_view text) { print(coloured(c, text)); }

void print_err(std::string_view text) { write_line(STDERR_FILENO, text); }

void set_mirror(Mirror m) {
    std::shared_ptr<const Mirror> next;
    if (m) next = std::make_shared<const Mirror>(std::move(m));
    std::lock_guard lock(mirror_lock());
    mirror_slot() = std::move(next);
}

}  // namespace tavik::console
