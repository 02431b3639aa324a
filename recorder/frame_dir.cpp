/*
 * Finds a private folder for recordings, gives each recorder a directory of its own in it, and
 * looks after directories whose recorder is gone. Use is marked by a flock on the directory:
 * RecorderDir holds a shared one for as long as it lives, and the checks try for an exclusive one
 * without waiting. The kernel drops a lock when its process ends, so a crashed recorder's
 * directory becomes free by itself. Sweeping old files and collecting unfinished uploads both work
 * on directories they have locked in this way.
 */
#include "recorder/frame_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/ids.hpp"
#include "recorder/recordings.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;

// Making an entry in a directory takes both write and search permission. Here stat follows links,
// so a temporary directory reached through one is accepted.
bool writable_dir(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           ::access(path.c_str(), W_OK | X_OK) == 0;
}

// A directory of this user that no one else can write into; one of ours with looser modes
// (made by an older version) is tightened. Made when missing.
bool private_dir(const std::string& path) {
    // Tries to make it first and then checks whatever is there, so an existing path gets the same
    // tests as a new one. lstat refuses a link standing in its place, and the owner is checked
    // before the mode is touched. Mode 0755 leaves 055 under the mask and is tightened to 0700.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
    return true;
}

// Exactly 32 lower-case hex digits. The "." name a directory has while RecorderDir::make sets it
// up does not match, so one not locked yet is left alone.
bool is_recorder_dir_name(const std::string& name) {
    if (name.size() != 32) return false;
    for (char c : name) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::chrono::system_clock::time_point mtime_of(const struct stat& st) {
    return std::chrono::system_clock::time_point{std::chrono::seconds{st.st_mtim.tv_sec} +
                                                 std::chrono::nanoseconds{st.st_mtim.tv_nsec}};
}

// A directory's own descriptor (never through a link), or -1.
int open_dir(const std::string& dir) { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

// The recorder directories of this user in `folder` that no recorder holds, each with an
// exclusive lock taken (so no recorder can start using it while it is looked after), as
// descriptors the caller closes.
std::vector<std::pair<std::string, int>> unheld_recorder_dirs(const std::string& folder) {
    std::vector<std::pair<std::string, int>> out;
    for (const std::string& name : directory_names(folder)) {
        if (!is_recorder_dir_name(name)) continue;
        const std::string dir = folder + "/" + name;
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        const int fd = open_dir(dir);
        if (fd < 0) continue;
        // Without LOCK_NB this would wait until the live recorder ended.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);  // a live recorder's
            continue;
        }
        out.emplace_back(dir, fd);
    }
    return out;
}

// A clip whose upload is noted beside it.
bool noted_clip(const std::string& dir, const std::string& name) {
    return is_clip_name(name) && upload_note::read(dir + "/" + name).has_value();
}


}  // namespace

// The names are all gathered before it returns, so callers may remove or rename entries while they
// go through them. A directory that cannot be opened gives an empty list.
std::vector<std::string> directory_names(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    return names;
}

// Takes the first usable place: the environment variables in this order, then the fixed
// directories, then the working directory. A variable that is unset, empty or names an unusable
// directory is passed over.
std::string system_temp_dir() {
    for (const char* var : {"TMPDIR", "TEMP", "TMP"}) {
        const char* v = std::getenv(var);
        if (v && writable_dir(v)) return v;
    }
    for (const char* dir : {"/tmp", "/var/tmp", "/usr/tmp"}) {
        if (writable_dir(dir)) return dir;
    }
    return fs::current_path().string();
}

// Tries the shared name first, then one carrying the user id, for when the first belongs to
// another user, and last a fresh random one. Any choice but the first prints a warning, because
// recordings then go somewhere unexpected.
std::string recorder_folder(const std::string& temp_dir) {
    const std::string usual = (fs::path(temp_dir) / "Tavik").string();
    if (private_dir(usual)) return usual;
    const std::string own = (fs::path(temp_dir) / fmt::format("Tavik-{}", ::geteuid())).string();
    std::string chosen;
    if (private_dir(own)) {
        chosen = own;
    } else {
        std::string tmpl = (fs::path(temp_dir) / "Tavik-XXXXXX").string();
        // Fills in the X's inside tmpl itself and makes the directory with mode 0700, so
        // private_dir need not check it.
        if (::mkdtemp(tmpl.data()) == nullptr) {
            throw Error(fmt::format("cannot make a private recorder folder in {}: {}", temp_dir, std::strerror(errno)));
        }
        chosen = tmpl;
    }
    console::print(console::Colour::DarkYellow,
                   fmt::format("[!] {} is not a private folder of this user; recording into {}", usual, chosen));
    return chosen;
}

// Only looks, and makes nothing: a folder that is missing, a link or another user's is left out.
std::vector<std::string> recorder_folders(const std::string& temp_dir) {
    std::vector<std::string> out;
    for (const std::string& name : {std::string("Tavik"), fmt::format("Tavik-{}", ::geteuid())}) {
        const std::string folder = (fs::path(temp_dir) / name).string();
        struct stat st {};
        if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) out.push_back(folder);
    }
    return out;
}

// Made under a hidden name, locked, and only then renamed to the name the sweeps look for; under
// its final name from the start, it could be swept before the lock was taken. The lock belongs to
// the open directory and not to its path, so it outlasts the rename.
RecorderDir RecorderDir::make(const std::string& folder) {
    const std::string id = uuid4_hex();
    const std::string hidden = (fs::path(folder) / ("." + id)).string();
    const std::string dir = (fs::path(folder) / id).string();
    if (::mkdir(hidden.c_str(), 0700) != 0) {
        throw Error(fmt::format("cannot make the frame directory {}: {}", dir, std::strerror(errno)));
    }
    const int fd = open_dir(hidden);
    if (fd < 0 || ::flock(fd, LOCK_SH) != 0 || ::rename(hidden.c_str(), dir.c_str()) != 0) {
        // Kept before close and rmdir can change errno, so the message tells the first failure.
        const int e = errno;
        if (fd >= 0) ::close(fd);
        ::rmdir(hidden.c_str());
        throw Error(fmt::format("cannot make the frame directory {}: {}", dir, std::strerror(e)));
    }
    return RecorderDir(dir, fd);
}

// Leaves -1 behind so that the moved-from object does not close the descriptor, which would end
// the lock under the new owner.
RecorderDir::RecorderDir(RecorderDir&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }

RecorderDir::~RecorderDir() {
    if (fd_ >= 0) ::close(fd_);
}

// Tests by trying for the exclusive lock, which a recorder's shared one blocks. Only EWOULDBLOCK
// means held; a directory that cannot be opened counts as not in use. A lock won here ends with
// the close.
bool recorder_dir_in_use(const std::string& dir) {
    const int fd = open_dir(dir);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

void sweep_leftovers(const std::string& folder, std::chrono::system_clock::time_point now,
                     std::chrono::seconds max_age) {
    // Each directory stays locked until its entries have been gone through and its removal tried.
    for (const auto& [dir, fd] : unheld_recorder_dirs(folder)) {
        for (const std::string& entry : directory_names(dir)) {
            const std::string path = dir + "/" + entry;
            struct stat est {};
            if (::lstat(path.c_str(), &est) != 0) continue;
            // Strictly younger: with max_age at 3600 s, an entry 3599 s old is young and one of
            // 3600 s is not. The age is the entry's own, as lstat does not follow a link.
            const bool young = now - mtime_of(est) < max_age;
            if (young && S_ISREG(est.st_mode) && noted_clip(dir, entry)) continue;
            if (upload_note::is_note_name(entry)) {
                // "VID_1.mp4.upload" without its last 7 characters is "VID_1.mp4". The note is
                // judged by its clip's age and not its own, so the two stay or go together; when
                // the clip was already removed in this loop, lstat fails and the note follows it.
                const std::string clip = entry.substr(0, entry.size() - std::string_view(".upload").size());
                struct stat cst {};
                if (::lstat((dir + "/" + clip).c_str(), &cst) == 0 && now - mtime_of(cst) < max_age &&
                    S_ISREG(cst.st_mode) && is_clip_name(clip)) {
                    continue;  // its clip waits for its upload
                }
            }
            std::error_code ec;
            fs::remove_all(path, ec);  // never follows links inside
        }
        ::rmdir(dir.c_str());  // only once it is empty
        ::close(fd);
    }
}

// With claim_into empty it just reports the owner's waiting clips and moves nothing. Otherwise
// each clip is moved with its note into that directory, and those that could not be moved are left
// out of the result.
std::vector<upload_note::Note> left_uploads(const std::string& folder, const Record& owner,
                                            const std::string& claim_into) {
    std::vector<std::pair<std::chrono::system_clock::time_point, upload_note::Note>> found;
    for (const auto& [dir, fd] : unheld_recorder_dirs(folder)) {
        for (const std::string& entry : directory_names(dir)) {
            const std::string path = dir + "/" + entry;
            struct stat st {};
            // lstat with S_ISREG keeps out links and directories that merely carry a clip's name.
            if (!is_clip_name(entry) || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            auto note = upload_note::read(path);
            if (!note || note->owner != owner) continue;
            if (!claim_into.empty()) {
                // Out of a directory locked here into one held here: no sweep sees either alone.
                const std::string moved = claim_into + "/" + entry;
                const std::string note_path = upload_note::path_of(path);
                const std::string moved_note = upload_note::path_of(moved);
                // RENAME_NOREPLACE makes the move fail when the name is already taken, so a clip
                // or note in the claiming directory is never overwritten. The note goes first; if
                // its clip then cannot follow, the note is put back beside it.
                if (::renameat2(AT_FDCWD, note_path.c_str(), AT_FDCWD, moved_note.c_str(), RENAME_NOREPLACE) != 0) continue;
                if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, moved.c_str(), RENAME_NOREPLACE) != 0) {
                    ::rename(moved_note.c_str(), note_path.c_str());
                    continue;
                }
                // The note has to name the clip's new place, as the old path no longer exists.
                note->source = moved;
            }
            // st was read before the move, which does not change a file's modification time.
            found.emplace_back(mtime_of(st), std::move(*note));
        }
        if (!claim_into.empty()) ::rmdir(dir.c_str());  // only once it is empty
        ::close(fd);
    }
    // Oldest clip first across all directories; clips of equal time keep the order they were found
    // in.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<upload_note::Note> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

}  // namespace tavik
