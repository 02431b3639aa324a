/*
 * Writes and reads files whole, and guards their folder. A write fills a temporary file, flushes
 * it and only then gives it the final name, so a failure before that step leaves the old file
 * untouched. A write cut short can leave its temporary file behind, which remove_leftovers
 * recognises by the name pattern. Neither of the two takes a lock itself; DirLock is there for the
 * caller to hold around them. Reading reports what it found as a status and leaves the reaction,
 * such as one of the two warnings, to the caller.
 */
#include "common/privatefile.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/unique_fd.hpp"

namespace tavik::privatefile {

namespace {

[[noreturn]] void fail(const std::filesystem::path& path, std::string_view doing, int err) {
    throw ConfigError(fmt::format("cannot {} {}: {}", doing, path.string(), std::strerror(err)));
}

// Makes the new directory entry durable, since fsync on the file covers only the file itself. Best
// effort: the file is already in place by then.
void sync_dir(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

bool write(const std::filesystem::path& path, std::string_view bytes, Mode mode) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode))
            throw ConfigError(fmt::format("refusing to write {}: it is a symbolic link", path.string()));
        // A shortcut only: a file that appears after this check is caught by link() below.
        if (mode == Mode::CreateOnly) return false;
    }
    // The temporary file shares the target's folder because rename and link cannot cross file
    // systems.
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
    // For `settings` the template is `.settings.XXXXXX`. temporary_name_of relies on this shape,
    // so change both together.
    std::string temp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
    // mkstemp makes the file 0600 and refuses to follow a planted link.
    const UniqueFd out(::mkostemp(temp.data(), O_CLOEXEC));
    if (!out.valid()) fail(path, "write", errno);
    const auto discard = [&](std::string_view doing) {
        // Kept before unlink, which may overwrite errno.
        const int err = errno;
        ::unlink(temp.c_str());
        fail(path, doing, err);
    };
    if (::fchmod(out.get(), 0600) != 0) discard("write");
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const ssize_t n = ::write(out.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) discard("write");
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Without this flush before the rename, a power cut could leave the final name on an empty or
    // partial file.
    if (::fsync(out.get()) != 0) discard("write");
    if (mode == Mode::CreateOnly) {
        // link() never replaces: whoever made the file first wins.
        if (::link(temp.c_str(), path.c_str()) != 0) {
            const int err = errno;
            ::unlink(temp.c_str());
            if (err == EEXIST) return false;
            fail(path, "create", err);
        }
        ::unlink(temp.c_str());
    } else if (::rename(temp.c_str(), path.c_str()) != 0) {
        discard("replace");
    }
    sync_dir(dir);
    return true;
}

Contents read(const std::filesystem::path& path) {
    Contents c;
    const UniqueFd f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!f.valid()) {
        c.error = errno;
        struct stat st {};
        // A socket cannot be opened at all (ENXIO): still not a file.
        if (c.error == ENOENT || c.error == ENOTDIR) {
            // A link whose target is gone also ends here.
            c.status = Contents::Missing;
        } else if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            c.status = Contents::NotRegular;
        } else {
            c.status = Contents::Unreadable;
        }
        return c;
    }
    if (::fstat(f.get(), &c.st) != 0) {
        c.error = errno;
        c.status = Contents::Unreadable;
        return c;
    }
    // Tested on the open descriptor, so the answer is about the very file that is read next.
    if (!S_ISREG(c.st.st_mode)) {
        c.status = Contents::NotRegular;
        return c;
    }
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(f.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            c.error = errno;
            c.status = Contents::Unreadable;
            c.bytes.clear();
            return c;
        }
        if (n == 0) break;
        c.bytes.append(buf, static_cast<std::size_t>(n));
    }
    c.status = Contents::Read;
    return c;
}

void make_private_dir(const std::filesystem::path& dir) {
    // EEXIST passes whatever stands at the name; the O_DIRECTORY open in DirLock then refuses
    // anything but a folder.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail(dir, "make the folder", errno);
}

namespace {

// The name mkostemp gives a temporary file of `file`: "." + file + "." + six letters or digits.
bool temporary_name_of(std::string_view name, std::string_view file) {
    constexpr std::size_t kSuffix = 6;
    // The exact length keeps the leftovers of other files apart: for file `a` a name has 9
    // characters, so `.a.b.Q1w2E3` with 11 is not taken for one of its own.
    if (name.size() != file.size() + 2 + kSuffix || name[0] != '.' || name.substr(1, file.size()) != file ||
        name[file.size() + 1] != '.')
        return false;
    for (const char c : name.substr(file.size() + 2)) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) return false;
    }
    return true;
}

}  // namespace

void remove_leftovers(const std::filesystem::path& path) {
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
    const std::string file = path.filename().string();
    std::error_code ec;
    // Best effort: a folder that cannot be listed ends the loop without an error.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!temporary_name_of(name, file)) continue;
        struct stat st {};
        // Only files of ours: never through a link, never a folder.
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(it->path().c_str());
    }
}

// flock belongs to the open file, not the process, so a second DirLock on the same folder waits
// even within one process. A thread that already holds one would wait for itself forever.
DirLock::DirLock(const std::filesystem::path& dir) {
    make_private_dir(dir);
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) fail(dir, "lock the folder", errno);
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        // The destructor does not run for a constructor that throws, so the descriptor is closed
        // here.
        const int err = errno;
        ::close(fd_);
        fd_ = -1;
        fail(dir, "lock the folder", err);
    }
}

DirLock::~DirLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

namespace {

// Whether a warning of this kind is due for this path: once per process.
bool first_warning(std::string_view kind, const std::filesystem::path& path) {
    static std::mutex lock;
    static std::set<std::string> warned;
    std::lock_guard guard(lock);
    // insert reports true only for a new entry. The kind is part of the key, so one path can still
    // get both warnings.
    return warned.insert(std::string(kind) + '\0' + path.string()).second;
}

}  // namespace

void warn_if_exposed(const std::filesystem::path& path, const struct stat& st, std::string_view what) {
    // The mode is tested first, so a private file does not use up the path's single warning: 0640
    // warns, 0600 does not.
    if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
    if (!first_warning("exposed", path)) return;
    console::print(console::Colour::Yellow,
                   fmt::format("[!] The {} {} can be read by other users; make it private: chmod 600 {}", what,
                               path.string(), path.string()));
}

void warn_not_regular(const std::filesystem::path& path, std::string_view what) {
    if (!first_warning("not regular", path)) return;
    console::print(console::Colour::Yellow,
                   fmt::format("[!] The {} {} is not a regular file; it is ignored", what, path.string()));
}

}  // namespace tavik::privatefile
