#pragma once
// Where a recorder keeps its files: a folder below the system temporary directory that only
// this user can enter, one directory per recorder inside it (locked while its recorder lives),
// and the sweep of what recorders of this user left behind.
#include <chrono>
#include <string>
#include <vector>

#include "runtime/upload_note.hpp"

namespace tavik {

// The names in a directory (without "." and ".."), unsorted; none when it cannot be read.
std::vector<std::string> directory_names(const std::string& dir);

// The system temporary directory: TMPDIR, TEMP or TMP when it names a writable directory,
// else the first writable of /tmp, /var/tmp, /usr/tmp, else the working directory.
std::string system_temp_dir();

// This user's recorder folder below `temp_dir`: "Tavik", made with mode 0700 when missing.
// A "Tavik" that is not a directory of this user (another user's, a link) is not used: then
// "Tavik-<uid>" under the same rules, else a new private "Tavik-XXXXXX", with a "[!]" line.
// Throws Error when none can be made.
std::string recorder_folder(const std::string& temp_dir);

// The recorder folders of this user that exist below `temp_dir` ("Tavik", "Tavik-<uid>"), for
// those who look after leftovers; nothing is made.
std::vector<std::string> recorder_folders(const std::string& temp_dir);

// A recorder's directory, in use for as long as this object lives: a shared lock on it tells
// every sweep to leave it alone (and goes with the process, however it ends).
class RecorderDir {
public:
    // A new private (0700) directory named by 32 random hex digits inside `folder`; it gets its
    // name only once locked, so no sweep ever sees it unlocked. Throws Error.
    static RecorderDir make(const std::string& folder);
    RecorderDir(RecorderDir&& other) noexcept;
    RecorderDir& operator=(RecorderDir&&) = delete;
    RecorderDir(const RecorderDir&) = delete;
    ~RecorderDir();
    const std::string& path() const { return path_; }

private:
    RecorderDir(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::string path_;
    int fd_ = -1;
};

// Whether a live recorder holds `dir`.
bool recorder_dir_in_use(const std::string& dir);

// In `folder`, in every recorder directory (32 hex digits) of this user that no recorder
// holds: clips (VID_*.mp4) waiting for their upload (with their upload note) are kept for
// `max_age`; everything else goes at once (frames, renders, notes without their clip, older
// clips), and the directory once empty. Links and other names are left alone; errors are
// ignored.
void sweep_leftovers(const std::string& folder, std::chrono::system_clock::time_point now,
                     std::chrono::seconds max_age);

// In `folder`: the clips of `owner` waiting for their upload (with their upload note naming
// that owner) in directories no recorder holds, oldest first: left by a run of the same agent
// that ended before storage took them. Other agents' clips are left alone.
// With `claim_into` (a directory this process holds, in the same folder) each clip is claimed:
// moved there with its note while its directory is locked against every other taker, so that
// of two runs of one agent only one takes it up; the notes name the clips where they are now,
// and a directory they leave empty goes.
std::vector<upload_note::Note> left_uploads(const std::string& folder, const Record& owner,
                                            const std::string& claim_into = {});

}  // namespace tavik
