#pragma once
// What a frame's rule matches become: the description of an event or violation report, the
// records each report carries, and the object-count groups.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"

namespace tavik::reports {

// The report's one-line description over the whole frame: the first match of the type whose
// `process_description` is false gives its description alone; otherwise each distinct
// description of the type, in first-seen order, "<n> <text>" when seen n > 1 times, joined by
// ". ". An empty (or missing) description makes no piece, wherever it stands.
std::string generate_description(const std::vector<Record>& predictions, std::string_view reporting_type);

// The matches whose `reporting_type` (required) equals `kind`, in order, each after its
// `description` was removed from it (in the frame's own list too).
Record take_reported(std::vector<Record>& predictions, const Record& kind);

// Whether any match of the frame, of any type, asks for footage.
bool wants_footage(const std::vector<Record>& predictions);

// The frame's object counts: "count" matches with zone data, grouped by object id, object
// name, weight id, direction, rule set id, rule index and rule name, in first-seen order. Each
// is an ObjectCountData without its `captured_at`. Every lookup is made before anything is
// returned, so a broken match fails the whole frame's counts. A match whose zone data has no
// direction (a zone, not a counting line) is not counted; `no_line` is told of it.
std::vector<Record> object_counts(const std::vector<Record>& predictions,
                                  const std::function<void(const Record& match)>& no_line);

}  // namespace tavik::reports
