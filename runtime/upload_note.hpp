#pragma once
// A file queued for upload that must outlive the agent if storage cannot take it in time (a
// clip that a violation report already named): beside it, "<file>.upload" notes the storage key
// and content type it goes under, and whose upload it is, so a later start of the same agent
// can queue it again under the same key. The note goes with its file once storage has taken
// it, and with them the folder when that leaves it empty (a clip's frame directory, whose
// frames went before).
#include <optional>
#include <string>

#include "common/record.hpp"

namespace tavik::upload_note {

struct Note {
    std::string source;  // the file
    std::string destination_path;
    std::string content_type;
    Record owner;  // who uploads it (an object of texts); null in a note that names none
};

// The note's path: `file` + ".upload".
std::string path_of(const std::string& file);
// Whether a file name is a note's: "*.upload".
bool is_note_name(const std::string& name);

// Writes the note of `file` whole (mode 0600), replacing one that is there. Throws Error.
void write(const std::string& file, const std::string& destination_path, const std::string& content_type,
           const Record& owner);
// The note of `file`; nullopt when there is none or it cannot be read.
std::optional<Note> read(const std::string& file);
// After an upload that removed `file`: its note goes, and, when there was one, the folder too
// once nothing is left in it. Errors are ignored.
void forget(const std::string& file) noexcept;

}  // namespace tavik::upload_note
