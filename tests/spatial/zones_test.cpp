/*
 * Checks the geometry of zones drawn on an image: point in polygon, point in circle, and movement
 * across a line. The helpers build shapes as JSON records, and the tests turn these into vertices,
 * a circle or a segment before asking about points in image coordinates, where y grows downwards.
 * Polygon answers are checked twice, through the plain ray cast and through the zone object that
 * tests a bounding box first, since the two must agree. Much of the data sits exactly on edges,
 * corners and line ends, because that is where a changed comparison shows.
 */
#include "spatial/zones.hpp"

#include <random>

#include <gtest/gtest.h>

#include "common/errors.hpp"

namespace tavik::zones {
namespace {

// Corners run from (0, 0) to (10, 10) before the transform. A test overrides the one factor it is
// about, or edits the returned record to break it.
Record square(double scale_x = 1, double angle = 0, double left = 0, double top = 0) {
    return {{"type", "Polygon"},
            {"points", Record::array({{{"x", 0}, {"y", 0}}, {{"x", 10}, {"y", 0}}, {{"x", 10}, {"y", 10}}, {{"x", 0}, {"y", 10}}})},
            {"scaleX", scale_x},
            {"scaleY", 1},
            {"angle", angle},
            {"left", left},
            {"top", top}};
}

struct PointRow {
    Point p;
    bool inside;
};

// Both checks start from one vertex list, so a failure whose message ends in "with the box" alone
// points at PolygonZone, while a failure of both points at the shared vertices or the ray cast.
void expect_polygon(const Record& shape, std::initializer_list<PointRow> rows) {
    const auto v = polygon_vertices(shape);
    const PolygonZone zone(v);
    for (const PointRow& r : rows) {
        EXPECT_EQ(inside_polygon(v, r.p), r.inside) << "(" << r.p.x << ", " << r.p.y << ")";
        EXPECT_EQ(zone.contains(r.p), r.inside) << "(" << r.p.x << ", " << r.p.y << ") with the box";
    }
}

// Right and bottom edges belong to the square, left and top edges do not. With this rule a point
// at x = 10 between squares over 0..10 and 10..20 lies in the first only, so neighbouring zones do
// not both claim it.
TEST(Polygon, SquareBoundaryIsHalfOpen) {
    expect_polygon(square(), {{{5, 5}, true},
                              {{10, 5}, true},   // right edge
                              {{5, 10}, true},   // bottom edge
                              {{10, 10}, true},  // bottom-right corner
                              {{0, 5}, false},   // left edge
                              {{5, 0}, false},   // top edge
                              {{0, 0}, false},
                              {{11, 5}, false},
                              {{-0.5, 5}, false},
                              {{9.999, 0.001}, true}});
}

// Scaling comes before the offset: the corner x = 10 becomes 10 * 2 + 100 = 120. Offsetting first
// would give (10 + 100) * 2 = 220.
TEST(Polygon, ScaleThenOffset) {
    const Record shape = square(2, 0, 100, 50);
    EXPECT_EQ(polygon_vertices(shape), (std::vector<Point>{{100, 50}, {120, 50}, {120, 60}, {100, 60}}));
    expect_polygon(shape, {{{115, 55}, true}, {{95, 55}, false}, {{121, 55}, false}});
}

// The turn is about the shape's own origin and maps (x, y) to (-y, x), so the corner (10, 0) goes
// to (0, 10) and (10, 10) to (-10, 10). The point (5, 5), inside the unturned square, must
// therefore fall outside.
TEST(Polygon, AngleRotatesClockwiseOnTheImage) {
    // 90 degrees turns the square onto x in [-10, 0], y in [0, 10].
    expect_polygon(square(1, 90), {{{-5, 5}, true}, {{5, 5}, false}});
}

// One or two points are accepted as a shape but enclose no area, so even the point itself, or (5,
// 5) in the middle of the segment, is outside. An empty list is an error instead.
TEST(Polygon, DegeneratePolygonsHoldNothing) {
    Record one = square();
    one["points"] = Record::array({{{"x", 5}, {"y", 5}}});
    expect_polygon(one, {{{5, 5}, false}, {{0, 0}, false}});
    Record two = square();
    two["points"] = Record::array({{{"x", 0}, {"y", 0}}, {{"x", 10}, {"y", 10}}});
    expect_polygon(two, {{{0, 5}, false}, {{5, 5}, false}});
}

TEST(Polygon, ConcaveShape) {
    // A "U": the notch between x 4..6 above y 6 is outside.
    Record u = square();
    u["points"] = Record::parse(R"([{"x":0,"y":0},{"x":4,"y":0},{"x":4,"y":6},{"x":6,"y":6},{"x":6,"y":0},
                                    {"x":10,"y":0},{"x":10,"y":10},{"x":0,"y":10}])");
    // (5, 3) lies within the bounding box of the U, so the box cannot reject it and the ray cast
    // has to.
    expect_polygon(u, {{{5, 3}, false}, {{2, 3}, true}, {{8, 3}, true}, {{5, 8}, true}});
}

// The error type tells the cases apart: a missing key is a LookupError, a value that is present
// but unusable is a ValueError. The angle "90" as text is refused, not converted.
TEST(Polygon, MalformedShapesAreErrors) {
    Record empty = square();
    empty["points"] = Record::array();
    EXPECT_THROW(polygon_vertices(empty), ValueError);
    Record no_scale = square();
    no_scale.erase("scaleX");
    EXPECT_THROW(polygon_vertices(no_scale), LookupError);
    Record text_angle = square();
    text_angle["angle"] = "90";
    EXPECT_THROW(polygon_vertices(text_angle), ValueError);
    Record no_y = square();
    // Only the third corner is damaged, so the check has to reach beyond the first point.
    no_y["points"][2].erase("y");
    EXPECT_THROW(polygon_vertices(no_y), LookupError);
}

TEST(Polygon, BoundingBoxShortcutGivesTheRayCastsAnswers) {
    // Random (also self-crossing) polygons; test points drawn from the vertices' own coordinates
    // so edges, corners and points just left of the box all occur.
    std::mt19937 rng(99);
    // Halving these integers puts vertices and points on a grid of step 0.5 from -10 to 10, which
    // doubles hold exactly, so coincidences with edges are real ones and not rounding. Counts from
    // 1 include the degenerate polygons.
    std::uniform_int_distribution<int> coord(-20, 20), count(1, 7);
    for (int trial = 0; trial < 2000; ++trial) {
        std::vector<Point> v(count(rng));
        for (Point& p : v) p = {coord(rng) * 0.5, coord(rng) * 0.5};
        const PolygonZone zone(v);
        for (int k = 0; k < 40; ++k) {
            Point p{coord(rng) * 0.5, coord(rng) * 0.5};
            // Odd k takes x and y from two separately drawn vertices, which hits corners and the
            // box's edge lines often. For k % 4 == 3 the x moves left by 1e-12, far more than the
            // spacing of doubles near 10, so the shift survives rounding. Even k keeps the random
            // grid point.
            if (k % 2) p = {v[rng() % v.size()].x + (k % 4 == 1 ? 0.0 : -1e-12), v[rng() % v.size()].y};
            ASSERT_EQ(zone.contains(p), inside_polygon(v, p)) << "trial " << trial << " point " << p.x << "," << p.y;
        }
    }
}

// Unscaled, the centre is (10, 10) and the radius 10, so the circle touches x = 20 and y = 0.
Record circle(double sx, double sy, double angle = 0) {
    return {{"type", "Circle"}, {"left", 0}, {"top", 0}, {"width", 20}, {"height", 20}, {"radius", 10},
            {"scaleX", sx}, {"scaleY", sy}, {"angle", angle}};
}

TEST(CircleShape, InclusiveAndScaledByTheLargerFactor) {
    struct Row {
        Record shape;
        Point p;
        bool inside;
    };
    const Row rows[] = {
        {circle(1, 1), {20, 10}, true},  // on the circle
        {circle(1, 1), {20.5, 10}, false},
        {circle(1, 1), {10, 0}, true},
        {circle(2, 1), {29, 10}, true},  // radius 20, centre not scaled
        {circle(2, 1), {30.5, 10}, false},
        {circle(0.5, 3), {39.9, 10}, true},  // radius 30
        {circle(0.5, 3), {40.1, 10}, false},
        {circle(1, 1, 45), {20, 10}, true},  // angle has no effect
        {circle(1, 1, 45), {20.5, 10}, false},
    };
    for (const Row& r : rows) EXPECT_EQ(inside_circle(circle_of(r.shape), r.p), r.inside) << r.shape.dump() << " " << r.p.x;
    EXPECT_EQ(circle_of(circle(0.5, 3)).radius, 30);
}

// The angle does not change the result, yet a record without it is still refused.
TEST(CircleShape, AngleIsRequired) {
    Record c = circle(1, 1);
    c.erase("angle");
    EXPECT_THROW(circle_of(c), LookupError);
}

// Movements from `prev` to `cur` against the line (0, 0) → (10, 0) unless the row says otherwise.
TEST(LineCrossing, MovementTable) {
    struct Row {
        const char* name;
        Point start, end, prev, cur;
        LineDirection dir;
        Crossing expected;
    };
    const Point s{0, 0}, e{10, 0};
    const auto in = LineDirection::UpSideIn, out = LineDirection::UpSideOut;
    // A point on the line counts as being on its upper side. A track going -5, 0, 5 is thus
    // counted once, on the step from 0 to 5, and the way back once, on the step from 5 to 0. The
    // segment's ends are each open to one direction: x = 0 counts only downwards, x = 10 only
    // upwards.
    const Row rows[] = {
        {"down the image counts in", s, e, {5, -5}, {5, 5}, in, Crossing::In},
        {"up the image counts out", s, e, {5, 5}, {5, -5}, in, Crossing::Out},
        {"up_side_out swaps (down)", s, e, {5, -5}, {5, 5}, out, Crossing::Out},
        {"up_side_out swaps (up)", s, e, {5, 5}, {5, -5}, out, Crossing::In},
        {"reversed line swaps", e, s, {5, -5}, {5, 5}, in, Crossing::Out},
        {"ending on the line", s, e, {5, -5}, {5, 0}, in, Crossing::None},
        {"ending on the line from below", s, e, {5, 5}, {5, 0}, in, Crossing::Out},
        {"starting on the line, going down", s, e, {5, 0}, {5, 5}, in, Crossing::In},
        {"starting on the line, going up", s, e, {5, 0}, {5, -5}, in, Crossing::None},
        {"beyond the segment end", s, e, {15, -5}, {15, 5}, in, Crossing::None},
        {"through the end, down", s, e, {10, -5}, {10, 5}, in, Crossing::None},
        {"through the end, up", s, e, {10, 5}, {10, -5}, in, Crossing::Out},
        {"through the start, down", s, e, {0, -5}, {0, 5}, in, Crossing::In},
        {"through the start, up", s, e, {0, 5}, {0, -5}, in, Crossing::None},
        {"beside the line, parallel", s, e, {-5, 5}, {15, 5}, in, Crossing::None},
        {"along the line itself", s, e, {-5, 0}, {15, 0}, in, Crossing::None},
        {"no direction setting", s, e, {5, -5}, {5, 5}, LineDirection::None, Crossing::None},
        {"jump far across", s, e, {5, -500}, {5, 500}, in, Crossing::In},
        {"diagonal line, towards lower left", {0, 0}, {10, 10}, {10, 0}, {0, 10}, in, Crossing::In},
        {"diagonal line, towards upper right", {0, 0}, {10, 10}, {0, 10}, {10, 0}, in, Crossing::Out},
        {"diagonal line, missing past its end", {0, 0}, {10, 10}, {20, 10}, {10, 20}, in, Crossing::None},
        {"no movement", s, e, {5, 5}, {5, 5}, in, Crossing::None},
    };
    // crossing() takes the current position before the previous one, the reverse of the row's
    // order; swapping them would turn In into Out.
    for (const Row& r : rows) EXPECT_EQ(crossing(r.start, r.end, r.cur, r.prev, r.dir), r.expected) << r.name;
}

// The line goes through the same scale and offset as a polygon: x = 10 becomes 10 * 2 + 100 = 120.
// The third point, at y = 99, must leave the segment unchanged.
TEST(LineCrossing, LineIsTransformedAndOnlyTwoPointsCount) {
    const Record line = Record::parse(R"({"type": "Polyline", "points": [{"x": 0, "y": 0}, {"x": 10, "y": 0},
        {"x": 10, "y": 99}], "scaleX": 2, "scaleY": 1, "angle": 0, "left": 100, "top": 50})");
    const Segment seg = line_of(line);
    EXPECT_EQ(seg.start, (Point{100, 50}));
    EXPECT_EQ(seg.end, (Point{120, 50}));
    Record short_line = line;
    // The first erase moves the third point down to index 1, so the second erase removes it too
    // and a single point remains, one short of a segment.
    short_line["points"].erase(1);
    short_line["points"].erase(1);
    EXPECT_THROW(line_of(short_line), ValueError);
}

// The setting is matched exactly, case included. Anything unrecognised, null too, gives None
// instead of an error, and with None no movement counts.
TEST(LineCrossing, DirectionSetting) {
    EXPECT_EQ(line_direction("up_side_in"), LineDirection::UpSideIn);
    EXPECT_EQ(line_direction("up_side_out"), LineDirection::UpSideOut);
    EXPECT_EQ(line_direction("UP_SIDE_IN"), LineDirection::None);
    EXPECT_EQ(line_direction(""), LineDirection::None);
    EXPECT_EQ(line_direction(nullptr), LineDirection::None);
}

}  // namespace
}  // namespace tavik::zones
