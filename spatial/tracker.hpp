#pragma once
// Centroid tracker: each track keeps the centre of its last box; every update pairs tracks
// with the new boxes by a minimum-total-distance assignment, rejects pairs that are too far
// apart or of different classes (both sides then stay unpaired), ages the unpaired tracks and
// opens a track for every unpaired box.
//
// Several trackers may share one TrackIdSource (one tracker per model of a camera, one id
// space), so their ids never collide.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "spatial/assignment.hpp"
#include "spatial/detection.hpp"

namespace tavik {

struct Centroid {
    int x = 0;
    int y = 0;
    bool operator==(const Centroid&) const = default;
};

// Centre of a box, each coordinate floor-divided by 2 (toward negative infinity).
Centroid centroid_of(const std::array<int, 4>& bbox);

// One live track.
struct TrackEntry {
    std::string id;  // decimal text of the counter at registration
    Centroid centroid;
    std::array<int, 4> bbox{};
    std::int64_t class_id = 0;  // of the detection that opened the track; never changes
    double confidence = 0.0;
    std::int64_t disappeared = 0;  // consecutive unmatched updates
};

// One element of an update's result; a copy, so changing it does not change the track.
struct TrackedObject {
    std::string track_id;
    std::array<int, 4> bbox{};
    Centroid centroid;
    std::int64_t class_id = 0;
    double confidence = 0.0;
};

// The counter behind track ids: never reset, never reused.
class TrackIdSource {
public:
    std::uint64_t take() { return next_++; }
    std::uint64_t peek() const { return next_; }

private:
    std::uint64_t next_ = 0;
};

class Tracker {
public:
    explicit Tracker(std::int64_t max_disappeared = 30, double max_distance = 150,
                     std::shared_ptr<TrackIdSource> ids = nullptr);

    // A track is removed when its count of consecutive unmatched updates becomes greater than
    // this (read at each ageing, so a new value applies from the next update on).
    std::int64_t max_disappeared;
    // A pair farther apart than this is rejected; a pair exactly this far is accepted.
    double max_distance;

    // One model's boxes of one frame. Returns the tracks matched or opened by this update, in
    // registration order.
    std::vector<TrackedObject> update(std::span<const RawDetection> detections);

    // Opens a track; returns its id.
    std::string register_track(Centroid centroid, const std::array<int, 4>& bbox, std::int64_t class_id,
                               double confidence);
    // Removes a track; an unknown id is ignored.
    void unregister(std::string_view id);

    // Live tracks in registration order.
    const std::vector<TrackEntry>& objects() const { return tracks_; }
    const TrackEntry* find(std::string_view id) const;
    // The counter value the next track will get.
    std::uint64_t next_object_id() const { return ids_->peek(); }

private:
    void age(std::size_t index);
    void drop_removed();
    std::vector<TrackedObject> visible() const;

    std::vector<TrackEntry> tracks_;
    std::shared_ptr<TrackIdSource> ids_;
    // Reused between updates so a steady-state update allocates only its result.
    std::vector<Centroid> det_centroids_;
    std::vector<double> distances_;
    std::vector<char> row_used_, col_used_, removed_;
    std::vector<std::pair<std::size_t, std::size_t>> pairs_;
    LinearAssignment solver_;
};

}  // namespace tavik
