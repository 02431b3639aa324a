// Per-frame cost of the spatial stage: the assignment solver, the tracker update, the zone
// filter, and the whole step (track, build records, filter) at 50 objects and 10 rules.
#include <benchmark/benchmark.h>

#include <random>

#include "spatial/assignment.hpp"
#include "spatial/detection.hpp"
#include "spatial/tracker.hpp"
#include "spatial/zonegate.hpp"

namespace tavik {
namespace {

// The area where walk places box centers, at least 40 px from each edge. Later steps are not
// clamped, so a box can drift past an edge.
constexpr int kWidth = 1920, kHeight = 1080;

// Objects random-walking about 5 px a frame; `frames` precomputed frames of boxes.
std::vector<std::vector<RawDetection>> walk(int objects, int frames, double churn = 0.0, unsigned seed = 7) {
    // A fixed seed makes the same arguments give the same boxes, so runs stay comparable.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> ux(40, kWidth - 40), uy(40, kHeight - 40), step(-5, 5), u01(0, 1);
    std::vector<std::pair<double, double>> pos(objects);
    for (auto& p : pos) p = {ux(rng), uy(rng)};
    std::vector<std::vector<RawDetection>> out(frames);
    for (auto& frame : out) {
        // Object i sits at index i in every frame and keeps class i % 3. Positions carry over from
        // frame to frame, except for a churned object, which jumps to a random place. With churn 0
        // nothing jumps, since the draw is never below 0.
        for (int i = 0; i < objects; ++i) {
            auto& [x, y] = pos[i];
            if (u01(rng) < churn) {
                x = ux(rng);
                y = uy(rng);
            } else {
                x += step(rng);
                y += step(rng);
            }
            // A box 40 wide and 80 high around the truncated center: (100.7, 200.2) gives 80, 160,
            // 120, 240.
            frame.push_back({{int(x) - 20, int(y) - 40, int(x) + 20, int(y) + 40}, i % 3, 0.8});
        }
    }
    return out;
}

// --- assignment -------------------------------------------------------------------------------

void BM_LAP(benchmark::State& state, bool tracking_like) {
    // Solves a square n by n problem on one of two kinds of cost: distances as a tracker sees
    // them, or uniform noise without structure.
    const auto n = static_cast<std::size_t>(state.range(0));
    std::mt19937 rng(1);
    std::vector<double> cost(n * n);
    if (tracking_like) {
        // Distances between points and the same points moved a little.
        const auto frames = walk(static_cast<int>(n), 2);
        for (std::size_t r = 0; r < n; ++r)
            for (std::size_t c = 0; c < n; ++c) {
                const auto a = centroid_of(frames[0][r].bbox), b = centroid_of(frames[1][c].bbox);
                // Row-major, with old objects as rows and new ones as columns: for n = 50,
                // cost[103] is the distance from object 2 in the first frame to object 3 in the
                // second. Since walk keeps the order, the small costs lie on the diagonal.
                cost[r * n + c] = std::hypot(a.x - b.x, a.y - b.y);
            }
    } else {
        std::uniform_real_distribution<double> u(0, 1000);
        for (double& c : cost) c = u(rng);
    }
    // The solver and the pairs live across iterations, so constructing them is not timed.
    LinearAssignment solver;
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (auto _ : state) {
        solver.solve(cost, n, n, pairs);
        benchmark::DoNotOptimize(pairs.data());
    }
}
BENCHMARK_CAPTURE(BM_LAP, tracking, true)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_LAP, random, false)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

// --- tracker ------------------------------------------------------------------------------------

void BM_TrackerUpdate(benchmark::State& state, double churn) {
    const auto frames = walk(static_cast<int>(state.range(0)), 512, churn);
    Tracker tracker(30, 150);
    for (int i = 0; i < 64; ++i) tracker.update(frames[i]);  // steady state
    // Goes on where the warm-up stopped, so the first timed frame is one step from the last one
    // tracked.
    std::size_t f = 64;
    for (auto _ : state) {
        // After frame 511 the index wraps to frame 0, where the objects jump back to their early
        // positions at once; this happens once in 512 updates.
        auto out = tracker.update(frames[f++ % frames.size()]);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK_CAPTURE(BM_TrackerUpdate, steady, 0.0)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);
// With 50 objects and a churn of 0.1, about 5 objects jump in each frame.
BENCHMARK_CAPTURE(BM_TrackerUpdate, churn10, 0.1)->Arg(50)->Unit(benchmark::kMicrosecond);

// --- zones --------------------------------------------------------------------------------------

// `rule_sets` × `rules` rules, each with two polygons, a circle and a counting line spread over
// the frame, so records fall in some zones and not others.
std::shared_ptr<const Record> zoned_camera(int rule_sets, int rules) {
    Record cam = Record::object();
    cam["rules_sets"] = Record::array();
    cam["detection_mapping"] = Record::object();
    // Runs on across the sets, so no two rules share a number: with 5 rules per set, the first
    // rule of the second set is 5.
    int n = 0;
    for (int s = 0; s < rule_sets; ++s) {
        const std::string id = "set-" + std::to_string(s);
        Record set = {{"id", id}, {"name", "rules"}, {"rules", Record::array()}};
        Record data = Record::array();
        for (int r = 0; r < rules; ++r, ++n) {
            set["rules"].push_back({{"name", "rule"}, {"type", "object_detection"}});
            // Scatters the zones without randomness: rule 5 lands at (865, 485), and rule 9 wraps
            // to (157, 173).
            const double ox = (n * 173) % 1400, oy = (n * 97) % 700;
            Record octagon = Record::array();
            // Eight points on a circle of radius 100 around (100, 100), in the shape's own
            // coordinates: k = 0 gives (200, 100) and k = 2 about (100, 200). The place in the
            // frame comes from left and top.
            for (int k = 0; k < 8; ++k) {
                const double a = k * 3.14159265 / 4;
                octagon.push_back({{"x", 100 + 100 * std::cos(a)}, {"y", 100 + 100 * std::sin(a)}});
            }
            Record poly = {{"type", "Polygon"}, {"points", octagon}, {"scaleX", 1.5}, {"scaleY", 1.0},
                           {"angle", 10}, {"left", ox}, {"top", oy}, {"extraData", {{"zone", n}}}};
            Record poly2 = poly;
            poly2["left"] = ox + 300;
            Record circle = {{"type", "Circle"}, {"left", ox + 100}, {"top", oy + 250}, {"width", 200},
                             {"height", 200}, {"radius", 100}, {"scaleX", 1}, {"scaleY", 1}, {"angle", 0},
                             {"extraData", {{"zone", "c"}}}};
            Record line = {{"type", "Polyline"},
                           {"points", Record::array({{{"x", 0}, {"y", 0}}, {{"x", 600}, {"y", 0}}})},
                           {"scaleX", 1}, {"scaleY", 1}, {"angle", 0}, {"left", ox}, {"top", oy + 150},
                           {"extraData", {{"direction", "up_side_in"}, {"name", "line"}}}};
            // One entry per rule, pushed in the same order as set["rules"], so index r means the
            // same rule in both arrays.
            data.push_back({{"countingType", "line"}, {"objects", Record::array({poly, poly2, circle, line})}});
        }
        cam["rules_sets"].push_back(set);
        // The key is the set's id, which ties these shapes to the entry in rules_sets.
        cam["detection_mapping"][id] = {{"data", data}};
    }
    return std::make_shared<const Record>(std::move(cam));
}

// Makes one record per tracked object in the same order, giving all of them the same name and
// weight whatever their class.
std::vector<Record> records_of(const std::vector<TrackedObject>& tracked, const Record& name, const Record& weight) {
    std::vector<Record> out;
    out.reserve(tracked.size());
    for (const auto& t : tracked) out.push_back(detection_record(t, name, weight));
    return out;
}

void BM_ZoneFilter(benchmark::State& state) {
    const auto frames = walk(static_cast<int>(state.range(0)), 512);
    Tracker tracker;
    std::vector<std::vector<Record>> recs;
    // Tracking and record building happen here, before the loop, so that only the filter is timed.
    // The frames must pass through the tracker in order for the tracks to carry on.
    for (const auto& f : frames) recs.push_back(records_of(tracker.update(f), "person", 1));
    // Two sets of range(1) rules: the registered 5 gives 10 rules and 40 shapes.
    ZoneGate gate(zoned_camera(2, static_cast<int>(state.range(1))));
    std::size_t f = 0;
    for (auto _ : state) {
        auto& r = recs[f++ % recs.size()];
        auto out = gate.filter(r);
        benchmark::DoNotOptimize(&out);
    }
}
BENCHMARK(BM_ZoneFilter)->Args({50, 5})->Unit(benchmark::kMicrosecond);

void BM_ZoneFilterNoZones(benchmark::State& state) {
    const auto frames = walk(50, 1);
    Tracker tracker;
    auto recs = records_of(tracker.update(frames[0]), "person", 1);
    // The same 10 rules in two sets but without a detection_mapping, which shows what the filter
    // costs when there is no shape to test.
    ZoneGate gate(std::make_shared<const Record>(Record::parse(
        R"({"rules_sets": [{"id": "a", "rules": [{}, {}, {}, {}, {}]}, {"id": "b", "rules": [{}, {}, {}, {}, {}]}]})")));
    for (auto _ : state) {
        auto out = gate.filter(recs);
        benchmark::DoNotOptimize(&out);
    }
}
BENCHMARK(BM_ZoneFilterNoZones)->Unit(benchmark::kMicrosecond);

// The whole spatial step of one model on one frame: track, build DetectionRecords, filter.
// 50 objects; 2 rule sets × 5 rules = 10 rules, each with 2 polygons, a circle and a line.
void BM_TrackAndFilter(benchmark::State& state) {
    const auto frames = walk(50, 512);
    Tracker tracker;
    for (int i = 0; i < 64; ++i) tracker.update(frames[i]);
    ZoneGate gate(zoned_camera(2, 5));
    // Converted to records once, so the loop does not pay for building them from a string and a
    // number.
    const Record name = "person", weight = 1;
    std::size_t f = 64;
    for (auto _ : state) {
        // Unlike in BM_ZoneFilter, the records are built anew in each iteration, so their
        // construction and release are part of the measured time.
        auto recs = records_of(tracker.update(frames[f++ % frames.size()]), name, weight);
        auto out = gate.filter(recs);
        benchmark::DoNotOptimize(&out);
    }
}
BENCHMARK(BM_TrackAndFilter)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavik
