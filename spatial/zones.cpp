#include "spatial/zones.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/errors.hpp"
#include "common/record.hpp"

namespace tavik::zones {

using record::require;
using record::require_number;

Transform Transform::of(const Record& shape) {
    Transform t;
    // degrees × (π / 180), the same product as the usual radians() conversion
    const double rad = require_number(shape, "angle") * (std::numbers::pi / 180.0);
    t.cos_t = std::cos(rad);
    t.sin_t = std::sin(rad);
    t.scale_x = require_number(shape, "scaleX");
    t.scale_y = require_number(shape, "scaleY");
    t.left = require_number(shape, "left");
    t.top = require_number(shape, "top");
    return t;
}

Point Transform::apply(Point p) const {
    const double sx = p.x * scale_x;
    const double sy = p.y * scale_y;
    const double rx = sx * cos_t - sy * sin_t;
    const double ry = sx * sin_t + sy * cos_t;
    return {rx + left, ry + top};
}

bool is_point_between_lines(double p1x, double p1y, double p2x, double p2y, double x, double y) {
    if (!(y > std::min(p1y, p2y))) return false;
    if (!(y <= std::max(p1y, p2y))) return false;
    if (!(x <= std::max(p1x, p2x))) return false;
    if (p1y == p2y) return false;
    if (p1x == p2x) return true;
    const double xints = (y - p1y) * (p2x - p1x) / (p2y - p1y) + p1x;
    return x <= xints;
}

bool inside_polygon(std::span<const Point> vertices, Point p) {
    const std::size_t n = vertices.size();
    bool inside = false;
    Point p1 = vertices[0];
    // n + 1 passes; the first pairs the first vertex with itself and never flips.
    for (std::size_t i = 0; i <= n; ++i) {
        const Point p2 = vertices[i % n];
        if (is_point_between_lines(p1.x, p1.y, p2.x, p2.y, p.x, p.y)) inside = !inside;
        p1 = p2;
    }
    return inside;
}

PolygonZone::PolygonZone(std::vector<Point> vertices) : vertices_(std::move(vertices)) {
    boxed_ = std::all_of(vertices_.begin(), vertices_.end(),
                         [](Point p) { return std::isfinite(p.x) && std::isfinite(p.y); });
    if (!boxed_ || vertices_.empty()) return;
    min_x_ = max_x_ = vertices_[0].x;
    min_y_ = max_y_ = vertices_[0].y;
    for (Point p : vertices_) {
        min_x_ = std::min(min_x_, p.x);
        max_x_ = std::max(max_x_, p.x);
        min_y_ = std::min(min_y_, p.y);
        max_y_ = std::max(max_y_, p.y);
    }
}

bool PolygonZone::contains(Point p) const {
    if (boxed_) {
        // Above, below or right of the box no edge flips. Left of it every edge the ray meets
        // flips and a closed outline meets it an even number of times; the margin keeps
        // rounding in the edge intercepts from mattering.
        if (p.y <= min_y_ || p.y > max_y_ || p.x > max_x_) return false;
        const double margin = 1e-9 * (1.0 + std::max(std::abs(min_x_), std::abs(max_x_)));
        if (p.x < min_x_ - margin) return false;
    }
    return inside_polygon(vertices_, p);
}

bool inside_circle(const Circle& c, Point p) {
    const double dx = p.x - c.centre.x;
    const double dy = p.y - c.centre.y;
    return std::sqrt(dx * dx + dy * dy) <= c.radius;
}

bool ccw(Point a, Point b, Point c) { return (c.y - a.y) * (b.x - a.x) > (b.y - a.y) * (c.x - a.x); }

bool intersect(Point a, Point b, Point c, Point d) {
    return ccw(a, c, d) != ccw(b, c, d) && ccw(a, b, c) != ccw(a, b, d);
}

LineDirection line_direction(const Record& direction) {
    if (direction.is_string()) {
        const auto& s = direction.get_ref<const std::string&>();
        if (s == "up_side_in") return LineDirection::UpSideIn;
        if (s == "up_side_out") return LineDirection::UpSideOut;
    }
    return LineDirection::None;
}

Crossing side_count(Point start, Point end, Point cur, LineDirection direction) {
    const bool positive = ccw(start, end, cur);
    switch (direction) {
        case LineDirection::UpSideIn: return positive ? Crossing::In : Crossing::Out;
        case LineDirection::UpSideOut: return positive ? Crossing::Out : Crossing::In;
        case LineDirection::None: break;
    }
    return Crossing::None;
}

Crossing crossing(Point start, Point end, Point cur, Point prev, LineDirection direction) {
    if (!intersect(cur, prev, start, end)) return Crossing::None;
    return side_count(start, end, cur, direction);
}

const char* crossing_text(Crossing c) {
    switch (c) {
        case Crossing::In: return "in";
        case Crossing::Out: return "out";
        case Crossing::None: break;
    }
    return "";
}

namespace {

const Record& points_of(const Record& shape) {
    const Record& pts = require(shape, "points");
    if (!pts.is_array()) throw ValueError("'points' of zone shape is not a list");
    return pts;
}

Point point_of(const Record& rec) {
    return {require_number(rec, "x"), require_number(rec, "y")};
}

}  // namespace

std::vector<Point> polygon_vertices(const Record& shape) {
    const Record& pts = points_of(shape);
    if (pts.empty()) throw ValueError("zone polygon has no points");
    const Transform t = Transform::of(shape);
    std::vector<Point> out;
    out.reserve(pts.size());
    for (const Record& p : pts) out.push_back(t.apply(point_of(p)));
    return out;
}

Circle circle_of(const Record& shape) {
    const double left = require_number(shape, "left");
    const double top = require_number(shape, "top");
    const double width = require_number(shape, "width");
    const double height = require_number(shape, "height");
    const double radius = require_number(shape, "radius");
    const double sx = require_number(shape, "scaleX");
    const double sy = require_number(shape, "scaleY");
    require_number(shape, "angle");  // required, without effect
    return {{left + width / 2, top + height / 2}, radius * std::max(sx, sy)};
}

Segment line_of(const Record& shape) {
    const Record& pts = points_of(shape);
    if (pts.size() < 2) throw ValueError("zone line has fewer than two points");
    const Transform t = Transform::of(shape);
    return {t.apply(point_of(pts[0])), t.apply(point_of(pts[1]))};
}

}  // namespace tavik::zones
