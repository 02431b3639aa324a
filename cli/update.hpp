#pragma once
// The update check that every run of `tavik` makes before its sub-command.
#include <string_view>

namespace tavik::cli {

// Release-version ordering: numeric components joined by dots ("1.10.0"), compared as
// numbers, missing trailing components counting as 0. Negative, zero or positive as `a` is
// older than, equal to or newer than `b`. Throws ValueError for any other text.
int compare_versions(std::string_view a, std::string_view b);

// Reads the JSON document at the setting PACKAGE_INDEX_URL (a few seconds and 8 MiB at most;
// TLS verified for https) and, when its `info.version` (at most 64 characters) is newer than
// this build, prints the notice
// and the upgrade hint. Any failure becomes one "Failed to check for updates: ..." line; an
// empty line ends the check in every case. An interrupt during the check ends the program as
// an interrupt does, after that empty line.
void check_for_updates();

}  // namespace tavik::cli
