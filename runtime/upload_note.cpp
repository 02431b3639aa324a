/*
 * Keeps a small serialised record beside a file awaiting upload and turns it back into a Note.
 * write(), read() and forget() all find it through path_of(). A note that read() cannot use gives
 * nullopt, whereas a failed write() throws.
 */
#include "runtime/upload_note.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common/errors.hpp"
#include "common/privatefile.hpp"
#include "common/text.hpp"

namespace tavik::upload_note {

namespace {
constexpr std::string_view kSuffix = ".upload";
}  // namespace

std::string path_of(const std::string& file) { return file + std::string(kSuffix); }

bool is_note_name(const std::string& name) {
    // Strictly longer, so a bare ".upload" is no note, while "a.upload" is: 8 characters against
    // 7, compared from index 1.
    return name.size() > kSuffix.size() && name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

void write(const std::string& file, const std::string& destination_path, const std::string& content_type,
           const Record& owner) {
    const Record note{{"destination_path", destination_path}, {"content_type", content_type}, {"owner", owner}};
    try {
        privatefile::write(path_of(file), note.dump());
    } catch (const ConfigError& e) {
        throw Error(e.what());
    }
}

std::optional<Note> read(const std::string& file) {
    const auto contents = privatefile::read(path_of(file));
    if (contents.status != privatefile::Contents::Read) return std::nullopt;
    // Parsed without exceptions: malformed text comes back as a discarded value, which the next
    // check turns into nullopt.
    const Record r = Record::parse(contents.bytes, nullptr, false);
    if (r.is_discarded() || !r.is_object()) return std::nullopt;
    const auto destination = r.find("destination_path");
    const auto type = r.find("content_type");
    // An empty destination makes the note unusable; an empty content type is accepted.
    if (destination == r.end() || !destination->is_string() || destination->get<std::string>().empty() ||
        type == r.end() || !type->is_string()) {
        return std::nullopt;
    }
    // An owner that is not an object of texts is nobody's: such a note waits for the age rule.
    Record owner;
    if (const auto o = r.find("owner"); o != r.end() && o->is_object() &&
                                        std::all_of(o->begin(), o->end(), [](const Record& v) { return v.is_string(); }))
        owner = *o;
    return Note{file, destination->get<std::string>(), type->get<std::string>(), std::move(owner)};
}

void forget(const std::string& file) noexcept {
    // Without a note to remove, the folder is left alone even if it is empty.
    if (::unlink(path_of(file).c_str()) != 0) return;
    const std::string folder = std::filesystem::path(file).parent_path().string();
    // A bare file name has no parent path, so there is no folder to remove.
    if (!folder.empty()) ::rmdir(folder.c_str());  // only once it is empty
}

}  // namespace tavik::upload_note
