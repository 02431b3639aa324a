/*
 * Carries object ids from frame to frame. An update measures the distance from every track centre
 * to every new box centre, lets the solver pair them, and copies accepted boxes into their tracks.
 * Unpaired tracks then age and may be dropped, and unpaired boxes become new tracks at the end of
 * the list. Track indices stay fixed from the distance table until the drop, so removals are only
 * flagged in between.
 */
#include "spatial/tracker.hpp"

#include <algorithm>
#include <cmath>

namespace tavik {

Centroid centroid_of(const std::array<int, 4>& bbox) {
    // Sums in 64 bits; >> on a signed value is floor division by 2 (arithmetic shift).
    const std::int64_t sx = std::int64_t{bbox[0]} + bbox[2];
    const std::int64_t sy = std::int64_t{bbox[1]} + bbox[3];
    // Corners -3 and 0 sum to -3, and the shift gives -2 where division by 2 would give -1.
    return {static_cast<int>(sx >> 1), static_cast<int>(sy >> 1)};
}

// Without a shared id source the tracker makes its own, counting from 0, so ids_ is never null
// after construction.
Tracker::Tracker(std::int64_t max_disappeared, double max_distance, std::shared_ptr<TrackIdSource> ids)
    : max_disappeared(max_disappeared),
      max_distance(max_distance),
      ids_(ids ? std::move(ids) : std::make_shared<TrackIdSource>()) {}

std::string Tracker::register_track(Centroid centroid, const std::array<int, 4>& bbox, std::int64_t class_id,
                                    double confidence) {
    TrackEntry& t = tracks_.emplace_back();
    t.id = std::to_string(ids_->take());
    t.centroid = centroid;
    t.bbox = bbox;
    t.class_id = class_id;
    t.confidence = confidence;
    t.disappeared = 0;
    return t.id;
}

void Tracker::unregister(std::string_view id) {
    auto it = std::find_if(tracks_.begin(), tracks_.end(), [&](const TrackEntry& t) { return t.id == id; });
    if (it != tracks_.end()) tracks_.erase(it);
}

// The pointer leads into tracks_, so a later registration, removal or update can invalidate it.
const TrackEntry* Tracker::find(std::string_view id) const {
    for (const TrackEntry& t : tracks_)
        if (t.id == id) return &t;
    return nullptr;
}

// Only flags the track, because erasing here would shift the indices the caller is looping over.
// With a limit of 30, the 31st miss in a row flags it.
void Tracker::age(std::size_t index) {
    TrackEntry& t = tracks_[index];
    ++t.disappeared;
    if (t.disappeared > max_disappeared) removed_[index] = 1;
}

// Compacts in place and keeps registration order. removed_ must hold a flag for every current
// track.
void Tracker::drop_removed() {
    std::size_t out = 0;
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
        if (removed_[i]) continue;
        // The check avoids moving an entry onto itself, which could lose its id text.
        if (out != i) tracks_[out] = std::move(tracks_[i]);
        ++out;
    }
    tracks_.resize(out);
}

std::vector<TrackedObject> Tracker::visible() const {
    std::vector<TrackedObject> out;
    out.reserve(tracks_.size());
    for (const TrackEntry& t : tracks_)
        if (t.disappeared == 0) out.push_back({t.id, t.bbox, t.centroid, t.class_id, t.confidence});
    return out;
}

std::vector<TrackedObject> Tracker::update(std::span<const RawDetection> detections) {
    const std::size_t rows = tracks_.size();
    removed_.assign(rows, 0);

    if (detections.empty()) {
        for (std::size_t r = 0; r < rows; ++r) age(r);
        drop_removed();
        return {};
    }
    if (rows == 0) {
        for (const RawDetection& d : detections)
            register_track(centroid_of(d.bbox), d.bbox, d.class_id, d.confidence);
        return visible();
    }

    const std::size_t cols = detections.size();
    det_centroids_.resize(cols);
    for (std::size_t c = 0; c < cols; ++c) det_centroids_[c] = centroid_of(detections[c].bbox);

    distances_.resize(rows * cols);
    for (std::size_t r = 0; r < rows; ++r) {
        const Centroid tc = tracks_[r].centroid;
        double* row = &distances_[r * cols];
        for (std::size_t c = 0; c < cols; ++c) {
            // Subtracting in 64 bits keeps centres at opposite ends of the int range from
            // overflowing.
            const double dx = static_cast<double>(std::int64_t{tc.x} - det_centroids_[c].x);
            const double dy = static_cast<double>(std::int64_t{tc.y} - det_centroids_[c].y);
            row[c] = std::sqrt(dx * dx + dy * dy);
        }
    }

    // Neither the distance limit nor the classes take part in the assignment; a rejected pair
    // leaves both sides unmatched, with no second choice sought.
    solver_.solve(distances_, rows, cols, pairs_);
    row_used_.assign(rows, 0);
    col_used_.assign(cols, 0);
    for (const auto& [r, c] : pairs_) {
        if (distances_[r * cols + c] > max_distance) continue;
        const RawDetection& d = detections[c];
        TrackEntry& t = tracks_[r];
        if (t.class_id != d.class_id) continue;
        t.centroid = det_centroids_[c];
        t.bbox = d.bbox;
        t.confidence = d.confidence;
        t.disappeared = 0;
        row_used_[r] = 1;
        col_used_[c] = 1;
    }

    for (std::size_t r = 0; r < rows; ++r)
        if (!row_used_[r]) age(r);
    // Must run before the registrations below: removed_ covers only the first `rows` tracks, so
    // appended ones would have no flag.
    drop_removed();

    for (std::size_t c = 0; c < cols; ++c)
        if (!col_used_[c]) register_track(det_centroids_[c], detections[c].bbox, detections[c].class_id,
                                          detections[c].confidence);
    return visible();
}

}  // namespace tavik
