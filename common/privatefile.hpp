#pragma once
// Files that hold secrets (the settings file, the machine key): written whole or not at all,
// readable by their owner only, never through a symbolic link.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace tavik::privatefile {

enum class Mode {
    Replace,     // the new content takes the place of any file at the path
    CreateOnly,  // an existing file wins; nothing is written
};

// Writes `bytes` to a new file with mode 0600 beside `path`, flushes it to disk and then
// moves it into place in one step, so readers see the old content or the new, never a part.
// Returns false only for CreateOnly when a file was already there. Throws ConfigError when
// `path` is a symbolic link or the file cannot be written (its message names the path).
bool write(const std::filesystem::path& path, std::string_view bytes, Mode mode = Mode::Replace);

// What reading a file found.
struct Contents {
    enum Status {
        Read,        // `bytes` and `st` hold the file
        Missing,     // nothing at the path
        Unreadable,  // there but refused (`error` holds errno)
        NotRegular,  // a FIFO, directory, socket or device: never read
    };
    Status status = Missing;
    std::string bytes;
    struct stat st {};
    int error = 0;
};

// Reads the regular file at `path` (following symbolic links) whole. It never waits: a FIFO or
// device in place of the file would block an ordinary open or read until a writer came.
Contents read(const std::filesystem::path& path);

// Makes the folder `dir` with mode 0700 when it is missing (its parent must exist); one that
// exists is left as it is. Throws ConfigError naming the folder when it cannot be made.
void make_private_dir(const std::filesystem::path& dir);

// Removes the temporary files that a write of `path` cut short (a crash, a power cut) left
// beside it. Call only while no other write of `path` can run (under the writers' lock).
void remove_leftovers(const std::filesystem::path& path);

// Holds an exclusive lock on a folder (flock) from construction to destruction, waiting for
// it as long as another holder keeps it; every process that takes it on the same folder waits
// its turn. The folder is made private (0700) when missing, so only its owner can open it and
// so hold the lock. Throws ConfigError naming the folder when it cannot be made or opened.
class DirLock {
public:
    explicit DirLock(const std::filesystem::path& dir);
    ~DirLock();
    DirLock(const DirLock&) = delete;
    DirLock& operator=(const DirLock&) = delete;

private:
    int fd_ = -1;
};

// Once per path and process: a "[!]" warning on the console when the file can be read by
// users other than its owner (`what` names it, e.g. "settings file").
void warn_if_exposed(const std::filesystem::path& path, const struct stat& st, std::string_view what);
// Once per path and process: a "[!]" warning that what is at the path is not a regular file
// and is ignored.
void warn_not_regular(const std::filesystem::path& path, std::string_view what);

}  // namespace tavik::privatefile
