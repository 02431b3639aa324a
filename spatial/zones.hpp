#pragma once
// Geometry of the drawn zones, in frame pixels (x to the right, y downwards).
//
// A zone shape record (from the backend) is read here and nowhere else:
//   "type"              "Polygon", "Circle" or "Polyline" (exact case)
//   "points"            [{"x": n, "y": n}, ...]  polygon vertices; a line's first two points
//   "scaleX", "scaleY"  factors on the points (circle: the larger scales the radius)
//   "angle"             degrees; rotates the scaled points about the shape's origin (a circle
//                       must carry it but ignores it)
//   "left", "top"       translation after scaling and rotation (circle: its box's corner)
//   "width", "height", "radius"   circle only; width and height are not scaled
//   "extraData"         settings handed to the detections the shape accepts; a counting line
//                       reads its "direction" ("up_side_in" / "up_side_out") there
// Every key a shape's type needs is required; a missing or non-numeric one is an error when
// the shape is tested.
#include <span>
#include <string>
#include <vector>

#include "common/text.hpp"

namespace tavik::zones {

struct Point {
    double x = 0.0;
    double y = 0.0;
    bool operator==(const Point&) const = default;
};

// Scale, then rotate about the origin, then translate.
struct Transform {
    double scale_x = 1.0, scale_y = 1.0;
    double cos_t = 1.0, sin_t = 0.0;
    double left = 0.0, top = 0.0;

    // Reads "scaleX", "scaleY", "angle", "left", "top" of a shape.
    static Transform of(const Record& shape);
    Point apply(Point p) const;
};

// The edge rule of the even-odd ray cast: does the edge p1→p2 flip the state for point (x, y)?
// Half-open, so on an axis-aligned rectangle the right and bottom edges count as inside.
bool is_point_between_lines(double p1x, double p1y, double p2x, double p2y, double x, double y);

// Even-odd ray cast over the closed polygon (a polygon of one or two points holds nothing).
// `vertices` must not be empty.
bool inside_polygon(std::span<const Point> vertices, Point p);

// A polygon with its bounding box, which settles most points without the ray cast (outside the
// box nothing flips, or an even number of edges does), giving the same answers.
class PolygonZone {
public:
    PolygonZone() = default;
    explicit PolygonZone(std::vector<Point> vertices);  // not empty
    bool contains(Point p) const;
    const std::vector<Point>& vertices() const { return vertices_; }

private:
    std::vector<Point> vertices_;
    double min_x_ = 0, max_x_ = 0, min_y_ = 0, max_y_ = 0;
    bool boxed_ = false;  // false when a vertex is not finite
};

struct Circle {
    Point centre;
    double radius = 0.0;
};
// On the circle counts as inside.
bool inside_circle(const Circle& c, Point p);

// Strict orientation test: true when the cross product (b - a) × (c - a) is positive.
bool ccw(Point a, Point b, Point c);
// Does the movement a→b cross the segment c→d (strict ccw decides touching cases)?
bool intersect(Point a, Point b, Point c, Point d);

enum class Crossing { None, In, Out };
enum class LineDirection { None, UpSideIn, UpSideOut };
// "up_side_in" / "up_side_out"; anything else never counts.
LineDirection line_direction(const Record& direction);
// Which way a crossing that ended at `cur` counts: by the side of start→end it ended on.
Crossing side_count(Point start, Point end, Point cur, LineDirection direction);
// The count of a movement from `prev` to `cur` across the line start→end.
Crossing crossing(Point start, Point end, Point cur, Point prev, LineDirection direction);
const char* crossing_text(Crossing c);  // "in", "out" or ""

// Shapes read from their records (errors name the missing or malformed key).
std::vector<Point> polygon_vertices(const Record& shape);  // transformed; empty list is an error
Circle circle_of(const Record& shape);
struct Segment {
    Point start, end;
};
Segment line_of(const Record& shape);  // first two points, transformed

}  // namespace tavik::zones
