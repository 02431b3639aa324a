#pragma once
// Where a recorder keeps its files: a folder below the system temporary directory that only
// this user can enter, one directory per recorder inside it, and the start-up sweep of what
// recorders of this user left behind.
#include <chrono>
#include <string>
#include <vector>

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

// A new private (0700) directory named by 32 random hex digits inside `folder`.
std::string make_recorder_dir(const std::string& folder);

// In `folder`: removes recorder directories (32 hex digits) of this user in which nothing has
// changed for `max_age`, with everything in them, and clip files (VID_*.mp4) older than
// `max_age` in the others. Links and other names are left alone; errors are ignored.
void sweep_leftovers(const std::string& folder, std::chrono::system_clock::time_point now,
                     std::chrono::seconds max_age);

}  // namespace tavik
