#include "recorder/frame_dir.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

bool writable_dir(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           ::access(path.c_str(), W_OK | X_OK) == 0;
}

// A directory of this user that no one else can write into; one of ours with looser modes
// (made by an older version) is tightened. Made when missing.
bool private_dir(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
    return true;
}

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


}  // namespace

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

std::string recorder_folder(const std::string& temp_dir) {
    const std::string usual = (fs::path(temp_dir) / "Tavik").string();
    if (private_dir(usual)) return usual;
    const std::string own = (fs::path(temp_dir) / fmt::format("Tavik-{}", ::geteuid())).string();
    std::string chosen;
    if (private_dir(own)) {
        chosen = own;
    } else {
        std::string tmpl = (fs::path(temp_dir) / "Tavik-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            throw Error(fmt::format("cannot make a private recorder folder in {}: {}", temp_dir, std::strerror(errno)));
        }
        chosen = tmpl;
    }
    console::print(console::Colour::DarkYellow,
                   fmt::format("[!] {} is not a private folder of this user; recording into {}", usual, chosen));
    return chosen;
}

std::string make_recorder_dir(const std::string& folder) {
    const std::string dir = (fs::path(folder) / uuid4_hex()).string();
    if (::mkdir(dir.c_str(), 0700) != 0) {
        throw Error(fmt::format("cannot make the frame directory {}: {}", dir, std::strerror(errno)));
    }
    return dir;
}

void sweep_leftovers(const std::string& folder, std::chrono::system_clock::time_point now,
                     std::chrono::seconds max_age) {
    const auto old = [&](const struct stat& st) { return now - mtime_of(st) >= max_age; };
    for (const std::string& name : directory_names(folder)) {
        if (!is_recorder_dir_name(name)) continue;
        const std::string dir = folder + "/" + name;
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        bool idle = old(st);
        std::vector<std::string> old_clips;
        for (const std::string& entry : directory_names(dir)) {
            struct stat est {};
            if (::lstat((dir + "/" + entry).c_str(), &est) != 0) continue;
            if (!old(est)) {
                idle = false;
            } else if (is_clip_name(entry) && S_ISREG(est.st_mode)) {
                old_clips.push_back(entry);
            }
        }
        std::error_code ec;
        if (idle) {
            fs::remove_all(dir, ec);  // never follows links inside
            continue;
        }
        for (const std::string& clip : old_clips) ::unlink((dir + "/" + clip).c_str());
    }
}

}  // namespace tavik
