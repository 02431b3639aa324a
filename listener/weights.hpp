#pragma once
// Weight downloads of the master: before a camera event starts or stops anything, every weight
// of the organisation not yet looked at in this run is fetched to its target path under the
// working directory, one after another. A weight id is looked at once per run; a file that is
// present is never fetched again.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"

namespace tavik {

class API;

// A download slower than `bytes_per_second` for `window` fails: a server that trickles a
// weight must not hold back every camera event behind it.
struct DownloadSpeedFloor {
    long bytes_per_second = 1024;
    std::chrono::seconds window{60};
};

class WeightDownloads {
public:
    // `weights` fetches the organisation's weight list (API::get_weights).
    explicit WeightDownloads(std::function<Record()> weights, DownloadSpeedFloor floor = {});

    // Prints the check line, fetches the list and downloads each weight whose id is new in
    // this run, each on a thread of its own that is joined before the next record. A failed
    // list fetch, or a record that is not an object, ends the check with its error.
    void download_weights();

    // One weight: the refusal, skip, or download with its lines. Errors travel.
    void download_weight(const Record& weight);

    // The target of a weight (relative_path joined with file_name, the platform's way), or
    // nullopt when it would not name a file strictly inside the working directory.
    static std::optional<std::filesystem::path> target_path(const Record& weight);
    // The path in forward-slash form on Windows; unchanged elsewhere.
    static std::string convert_path(const std::string& path);

    // The ids marked in this run, in order.
    std::vector<Record> marked() const;

private:
    std::function<Record()> weights_;
    DownloadSpeedFloor floor_;
    mutable std::mutex mutex_;
    std::vector<Record> downloading_weights_;
};

}  // namespace tavik
