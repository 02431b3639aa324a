/*
 * Stores frames as JPEG files and keeps their steady instants in memory, so that old frames can be
 * dropped and a time window picked out. A write puts the file in place first and indexes it
 * afterwards. Dropping works from the front of the index with an occasional pass over the
 * directory, while a selection starts from the directory and asks the index for each name's
 * instant. One mutex guards the encode buffer and the file writing, the other the index, its name
 * map and the sweep time.
 */
#include "recorder/frame_buffer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <opencv2/imgcodecs.hpp>

#include "common/text.hpp"
#include "recorder/frame_dir.hpp"
#include "recorder/recordings.hpp"

namespace tavik {
namespace {

constexpr const char* kFramePattern = "%Y%m%d_%H%M%S%f";
// A temporary name does not begin with "frame_", so listing() passes over a file still being
// written.
constexpr const char* kTempPrefix = ".tmp_";

// One write may take fewer bytes than asked, so it goes on from where the last one stopped. On
// false, errno is still that of the failed write.
bool write_all(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string frame_file_name(WallTime wall) {
    return "frame_" + text::strftime(text::to_local(wall), kFramePattern) + ".jpg";
}

bool is_frame_name(const std::string& name) {
    // Ten is the length of "frame_" plus ".jpg", so the two cannot overlap and the size() - 10 in
    // frame_name_time cannot wrap below zero.
    return name.size() >= 10 && name.rfind("frame_", 0) == 0 && name.compare(name.size() - 4, 4, ".jpg") == 0;
}

std::optional<WallTime> frame_name_time(const std::string& name) {
    if (!is_frame_name(name)) return std::nullopt;
    return text::strptime_local(std::string_view(name).substr(6, name.size() - 10), kFramePattern);
}

FrameBuffer::FrameBuffer(std::string dir) : dir_(std::move(dir)) {}

std::string FrameBuffer::path_of(const std::string& name) const { return dir_ + "/" + name; }

bool FrameBuffer::write(const cv::Mat& frame, WallTime wall, SteadyTime steady, int* error) {
    const std::string name = frame_file_name(wall);
    const std::string path = path_of(name);
    const std::string temp = path_of(kTempPrefix + name);
    const auto failed = [error](int e) {
        if (error) *error = e;
        return false;
    };
    {
        // Held through the rename because jpeg_ is shared by all writers. The index has its own
        // mutex, so readers of it need not wait for encoding or the disk.
        std::lock_guard lock(encode_mutex_);
        if (!cv::imencode(".jpg", frame, jpeg_)) return failed(0);
        // Never made again once removed: a frame written after the clean-up is lost.
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return failed(errno);
        bool written = write_all(fd, jpeg_.data(), jpeg_.size());
        // Saved at once, since the close and unlink that follow may change errno. A failing close
        // counts as a failed write, but does not replace an earlier error.
        int e = written ? 0 : errno;
        if (::close(fd) != 0 && written) {
            written = false;
            e = errno;
        }
        if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
            // With written still true, it was the rename that failed, so errno is the rename's.
            if (written) e = errno;
            ::unlink(temp.c_str());
            return failed(e);
        }
    }
    // Indexed only after the rename, so a name enters the index once its file is complete.
    std::lock_guard lock(mutex_);
    if (names_.count(name) != 0) {
        // The same name again (the wall clock went back): the file now holds the new frame.
        index_.erase(std::find_if(index_.begin(), index_.end(), [&](const FrameEntry& e) { return e.name == name; }));
    }
    index_.push_back({name, wall, steady});
    names_[name] = steady;
    return true;
}

void FrameBuffer::drop_before(SteadyTime cutoff, WallTime wall_cutoff) {
    std::vector<std::string> gone;
    bool sweep = false;
    {
        std::lock_guard lock(mutex_);
        // Entries stand in write order, so the loop can stop at the first one that is young
        // enough. The map entry goes before the name is moved out, as its key is read from there.
        while (!index_.empty() && index_.front().steady < cutoff) {
            names_.erase(index_.front().name);
            gone.push_back(std::move(index_.front().name));
            index_.pop_front();
        }
        // Spacing is measured between cutoffs, not by a clock read here. With cutoffs at 100 s,
        // 105 s and 110 s, the first and the third call sweep.
        if (!last_sweep_ || cutoff - *last_sweep_ >= kSweepEvery) {
            last_sweep_ = cutoff;
            sweep = true;
        }
    }
    // The files are removed after the lock is released, so a slow disk does not hold up the index.
    for (const auto& name : gone) ::unlink(path_of(name).c_str());
    if (!sweep) return;
    // Frame files this buffer did not write are aged by the time their names tell.
    for (const auto& name : listing()) {
        {
            std::lock_guard lock(mutex_);
            if (names_.count(name) != 0) continue;
        }
        const auto t = frame_name_time(name);
        if (t && *t < wall_cutoff) ::unlink(path_of(name).c_str());
    }
}

FrameSelection FrameBuffer::select(SteadyTime from, SteadyTime to, WallTime wall_ref, SteadyTime steady_ref) const {
    std::vector<std::pair<SteadyTime, std::string>> found;
    FrameSelection out;
    for (auto& name : listing()) {
        std::optional<SteadyTime> at;
        {
            std::lock_guard lock(mutex_);
            if (auto it = names_.find(name); it != names_.end()) at = it->second;
        }
        if (!at) {
            const auto t = frame_name_time(name);
            if (!t) {
                out.unreadable.push_back(path_of(name));
                continue;
            }
            // Moves the name's distance from wall_ref onto the steady clock: with wall_ref at
            // 12:00:00, a name telling 11:59:50 is placed 10 s before steady_ref.
            at = steady_ref + std::chrono::duration_cast<SteadyTime::duration>(*t - wall_ref);
        }
        if (from <= *at && *at <= to) found.emplace_back(*at, path_of(name));
    }
    // Being stable, it leaves frames of the same instant in the name order listing() gave them.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.paths.reserve(found.size());
    for (auto& f : found) out.paths.push_back(std::move(f.second));
    return out;
}

void FrameBuffer::cleanup() noexcept {
    {
        std::lock_guard lock(mutex_);
        index_.clear();
        names_.clear();
    }
    // Goes over every name rather than listing(), so leftover temporary files are removed as well.
    for (const auto& n : directory_names(dir_)) {
        if (is_clip_name(n) || upload_note::is_note_name(n)) continue;
        std::error_code ec;
        std::filesystem::remove_all(path_of(n), ec);
    }
    ::rmdir(dir_.c_str());  // only once no clip is left in it
}

std::size_t FrameBuffer::size() const {
    std::lock_guard lock(mutex_);
    return index_.size();
}

std::vector<std::string> FrameBuffer::listing() const {
    // A directory already removed lists as empty.
    std::vector<std::string> names = directory_names(dir_);
    std::erase_if(names, [](const std::string& n) { return !is_frame_name(n); });
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace tavik
