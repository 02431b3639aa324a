/*
 * Checks how a gate sorts one frame of detection records into a list of hits per rule, using the
 * zones in a camera record. For each rule a record is tried against the zone shapes in order, and
 * the first shape that accepts it ends the search; a rule without zones takes every record. Hits
 * point at the caller's records, so those must stay in place while the result is read. Counting
 * lines compare a track's position with the one remembered from an earlier call, so tests feed
 * frames in time order to the same gate.
 */
#include "spatial/zonegate.hpp"

#include <gtest/gtest.h>

#include "common/errors.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

// A detection record with the box (x1, y1, x2, y2); track id "" means none.
Record det(const std::string& track, double x1, double y1, double x2, double y2) {
    // An empty track leaves the key out altogether instead of storing an empty string, which is
    // how an untracked detection looks to the gate.
    Record r = Record::object();
    if (!track.empty()) r["track_id"] = track;
    r["confidence"] = 0.9;
    r["object_id"] = 0;
    r["object_name"] = "person";
    r["weight_id"] = 1;
    r["x1"] = x1;
    r["y1"] = y1;
    r["x2"] = x2;
    r["y2"] = y2;
    return r;
}
// A detection centred on (x, y).
Record at(const std::string& track, double x, double y) { return det(track, x, y, x, y); }

std::shared_ptr<const Record> camera(const char* json) { return std::make_shared<const Record>(Record::parse(json)); }

// Lets a test move time by hand. The function it gives out captures this object's address, so the
// clock must outlive the gate that uses it.
struct FakeClock {
    Time now{};
    ZoneGate::Clock fn() {
        return [this] { return now; };
    }
};

// The track ids (or positions) of a rule's list.
std::vector<std::string> listed(const FilteredDetections& f, const Record& set, std::size_t rule) {
    // A missing list gets a marker text, so a test can tell it from a list that exists but is
    // empty.
    const RuleHits* hits = f.find(set, rule);
    if (!hits) return {"<no list>"};
    std::vector<std::string> out;
    // Untracked records have no track_id and show up as "-".
    for (const ZoneHit& h : *hits) out.push_back(h.detection->value("track_id", std::string("-")));
    return out;
}
using Names = std::vector<std::string>;

// Covers (0, 0) to (10, 10) with no scaling, turning or shift, so (5, 5) is inside and (50, 50) is
// outside. Its extraData names the zone, which shows which shape accepted a record.
const char* kSquare = R"({"type": "Polygon", "points": [{"x": 0, "y": 0}, {"x": 10, "y": 0}, {"x": 10, "y": 10},
    {"x": 0, "y": 10}], "scaleX": 1, "scaleY": 1, "angle": 0, "left": 0, "top": 0, "extraData": {"zone": "sq"}})";

TEST(ZoneGate, CamerasWithoutRulesGiveEmptyResults) {
    for (const char* cam : {R"({})", R"({"rules_sets": []})"}) {
        ZoneGate gate(camera(cam));
        std::vector<Record> recs{at("1", 5, 5)};
        EXPECT_TRUE(gate.filter(recs).rule_sets().empty()) << cam;
    }
    // A rule set is listed even when its rules are absent or empty, so later stages still find its
    // id.
    ZoneGate gate(camera(R"({"rules_sets": [{"id": "a"}, {"id": "b", "rules": []}]})"));
    std::vector<Record> recs;
    const auto f = gate.filter(recs);
    ASSERT_EQ(f.rule_sets().size(), 2u);
    EXPECT_TRUE(f.rule_sets()[0].rules.empty());
    EXPECT_EQ(f.rule_sets()[1].id, "b");
}

// Every case here leaves the rule without zones, so its list holds every record in order.
TEST(ZoneGate, RulesWithoutZonesGetEveryRecord) {
    // These cover an absent mapping, a mapping for another set, a null or absent entry, and an
    // entry whose objects are absent or empty. In the object form the key "5" fits neither rule 0
    // nor rule 1, so the bad shape 1 under it is not read.
    const char* cases[] = {
        R"({"rules_sets": [{"id": "rs", "rules": [{}, {}]}]})",  // no detection_mapping
        R"({"rules_sets": [{"id": "rs", "rules": [{}, {}]}], "detection_mapping": {"other": {"data": []}}})",
        R"({"rules_sets": [{"id": "rs", "rules": [{}, {}]}], "detection_mapping": {"rs": {"data": [null]}}})",
        R"({"rules_sets": [{"id": "rs", "rules": [{}, {}]}], "detection_mapping": {"rs": {"data": [{}, {}]}}})",
        R"({"rules_sets": [{"id": "rs", "rules": [{}, {}]}], "detection_mapping": {"rs": {"data": [{"countingType": 1}]}}})",
        R"({"rules_sets": [{"id": "rs", "rules": [{}, {}]}], "detection_mapping": {"rs": {"data": [{"objects": []}]}}})",
        R"({"rules_sets": [{"id": "rs", "rules": [{}, {}]}], "detection_mapping": {"rs": {"data": {"5": {"objects": [1]}}}}})",
        R"({"rules_sets": [{"rules": [{}, {}]}]})",  // no id and no mapping: keyed ""
    };
    for (const char* cam : cases) {
        ZoneGate gate(camera(cam));
        // Both points lie far from the origin or outside it, and are listed all the same because
        // no zone is tested.
        std::vector<Record> recs{at("1", 500, 500), at("2", -50, 3)};
        const auto f = gate.filter(recs);
        const Record id = f.rule_sets().at(0).id;
        for (std::size_t rule : {0u, 1u}) {
            EXPECT_EQ(listed(f, id, rule), (Names{"1", "2"})) << cam;
            EXPECT_EQ(f.find(id, rule)->front().extra, nullptr);
        }
        // With no zone involved, nothing may be written into the caller's record.
        EXPECT_FALSE(recs[0].contains("extraData"));
    }
}

TEST(ZoneGate, ZonesThatCannotAcceptGiveAnEmptyList) {
    const char* cases[] = {
        // a counting line without countingType is not tested
        R"({"type": "Polyline", "points": [{"x": 0, "y": 0}, {"x": 10, "y": 0}], "scaleX": 1, "scaleY": 1,
            "angle": 0, "left": 0, "top": 0, "extraData": {"direction": "up_side_in"}})",
        R"({"type": "polygon"})",  // types compare with their case
        R"({"type": 5})",
    };
    for (const char* shape : cases) {
        Record cam = Record::parse(R"({"rules_sets": [{"id": "rs", "rules": [{}]}]})");
        // The rule does have one shape, so the rule counts as zoned and must not fall back to
        // taking every record.
        cam["detection_mapping"]["rs"]["data"] = Record::array({{{"objects", Record::array({Record::parse(shape)})}}});
        ZoneGate gate(std::make_shared<const Record>(cam));
        std::vector<Record> recs{at("1", 5, -5)};  // a line would count the next frame
        gate.filter(recs);
        recs = {at("1", 5, 5)};
        // The track moved from y = -5 to y = 5 at x = 5, straight through the segment, and still
        // nothing is counted. The empty list differs from no list at all.
        EXPECT_EQ(listed(gate.filter(recs), "rs", 0), Names{}) << shape;
    }
}

TEST(ZoneGate, TestPointIsTheTrueBoxCentre) {
    // A 2 × 1 rectangle at (1, 0)-(3, 1)... holds the centre (1.5, 0.5) of the box (0, 0)-(3, 1).
    ZoneGate gate(camera(R"({"rules_sets": [{"id": "rs", "rules": [{}]}], "detection_mapping": {"rs": {"data": [
        {"objects": [{"type": "Polygon", "points": [{"x": 1.4, "y": 0.4}, {"x": 1.6, "y": 0.4}, {"x": 1.6, "y": 0.6},
        {"x": 1.4, "y": 0.6}], "scaleX": 1, "scaleY": 1, "angle": 0, "left": 0, "top": 0}]}]}}})"));
    // Box a has its centre at (1.5, 0.5), inside the small square from 1.4 to 1.6 by 0.4 to 0.6.
    // Box b has its centre at (1, 0), the point that a centre rounded down to integers would give
    // for a, and that point is outside.
    std::vector<Record> recs{det("a", 0, 0, 3, 1), det("b", 0, 0, 2, 0)};
    EXPECT_EQ(listed(gate.filter(recs), "rs", 0), Names{"a"});
}

TEST(ZoneGate, FirstAcceptingShapeWinsAndItsExtraDataTravels) {
    Record cam = Record::parse(R"({"rules_sets": [{"id": "rs", "rules": [{}]}]})");
    Record second = Record::parse(kSquare);
    second["extraData"] = {{"zone", "second"}};
    // Left and top of 90 with a radius of 10 put the centre at (100, 100), where the second record
    // sits.
    Record circle = Record::parse(R"({"type": "Circle", "left": 90, "top": 90, "width": 20, "height": 20,
        "radius": 10, "scaleX": 1, "scaleY": 1, "angle": 0})");  // no extraData
    cam["detection_mapping"]["rs"]["data"] =
        Record::array({{{"objects", Record::array({Record::parse(kSquare), second, circle})}}});
    ZoneGate gate(std::make_shared<const Record>(cam));
    // The first record lies in both squares, so its extraData tells which was asked first. The
    // second misses both squares and is taken by the circle, and the third fits nothing.
    std::vector<Record> recs{at("in", 5, 5), at("circle", 100, 100), at("out", 50, 50)};
    const auto f = gate.filter(recs);
    EXPECT_EQ(listed(f, "rs", 0), (Names{"in", "circle"}));
    EXPECT_EQ(recs[0]["extraData"], (Record{{"zone", "sq"}}));
    // The addresses are compared on purpose: the hit refers to the extraData inside the gate's
    // camera record, not to a copy.
    EXPECT_EQ(f.find("rs", 0)->at(0).extra, &gate.camera()["detection_mapping"]["rs"]["data"][0]["objects"][0]["extraData"]);
    EXPECT_FALSE(recs[1].contains("extraData"));  // a shape without extraData hands nothing on
    EXPECT_EQ(f.find("rs", 0)->at(1).extra, nullptr);
}

TEST(ZoneGate, EachRuleKeepsItsOwnExtraData) {
    // Two rules accept the same record through different zones. The record itself ends with the
    // later rule's value, but each rule's hit carries its own zone's.
    Record cam = Record::parse(R"({"rules_sets": [{"id": "rs", "rules": [{}, {}, {}]}]})");
    Record b = Record::parse(kSquare);
    b["extraData"] = {{"zone", "b"}};
    // The third entry is null, so rule 2 has no zones and takes the record as it is.
    cam["detection_mapping"]["rs"]["data"] = Record::array(
        {{{"objects", Record::array({Record::parse(kSquare)})}}, {{"objects", Record::array({b})}}, nullptr});
    ZoneGate gate(std::make_shared<const Record>(cam));
    std::vector<Record> recs{at("1", 5, 5)};
    const auto f = gate.filter(recs);
    // Rule 0 writes "sq" into the record and rule 1 then overwrites it with "b". Anyone who needs
    // the zone of one rule must therefore use the hit and not the shared record.
    EXPECT_EQ(recs[0]["extraData"]["zone"], "b");
    EXPECT_EQ(f.find("rs", 0)->at(0).match_copy()["extraData"]["zone"], "sq");
    EXPECT_EQ(f.find("rs", 1)->at(0).match_copy()["extraData"]["zone"], "b");
    // The rule without zones takes the record without zone settings.
    EXPECT_FALSE(f.find("rs", 2)->at(0).match_copy().contains("extraData"));
    EXPECT_EQ(f.find("rs", 0)->at(0).detection, &recs[0]);  // the caller's record, not a copy
}

TEST(ZoneGate, RepeatedRuleSetIdKeepsItsPlaceWithTheLaterLists) {
    // The set x first has two rules and later one. The result keeps the first position but the
    // later list, so rule 1 of x is gone and find returns null for it.
    ZoneGate gate(camera(R"({"rules_sets": [{"id": "x", "rules": [{}, {}]}, {"id": "y", "rules": [{}]},
        {"id": "x", "rules": [{}]}]})"));
    std::vector<Record> recs{at("1", 0, 0)};
    const auto f = gate.filter(recs);
    ASSERT_EQ(f.rule_sets().size(), 2u);
    EXPECT_EQ(f.rule_sets()[0].id, "x");
    EXPECT_EQ(f.rule_sets()[0].rules.size(), 1u);
    EXPECT_EQ(f.find("x", 1), nullptr);
}

TEST(ZoneGate, ObjectFormDataIsKeyedByThePositionsText) {
    Record cam = Record::parse(R"({"rules_sets": [{"id": "rs", "rules": [{}, {}]}]})");
    // The data is an object here, so rule 1 is looked up under the text "1". Rule 0 has no key and
    // therefore takes every record.
    cam["detection_mapping"]["rs"]["data"] = {{"1", {{"objects", Record::array({Record::parse(kSquare)})}}}};
    ZoneGate gate(std::make_shared<const Record>(cam));
    std::vector<Record> recs{at("in", 5, 5), at("out", 50, 5)};
    const auto f = gate.filter(recs);
    EXPECT_EQ(listed(f, "rs", 0), (Names{"in", "out"}));
    EXPECT_EQ(listed(f, "rs", 1), (Names{"in"}));
}

TEST(ZoneGate, EmptyResultsStillListEveryRule) {
    ZoneGate gate(camera(R"({"rules_sets": [{"id": "a", "rules": [{}, {}]}, {"id": "b", "rules": [{}]}],
        "detection_mapping": {"a": {"data": [{"objects": [{"type": "Polygon"}]}]}}})"));
    std::vector<Record> none;
    const auto f = gate.filter(none);  // the broken polygon is never reached
    EXPECT_EQ(listed(f, "a", 0), Names{});
    EXPECT_EQ(listed(f, "a", 1), Names{});
    EXPECT_EQ(listed(f, "b", 0), Names{});
}

// ---- counting lines --------------------------------------------------------------------------

Record line_camera(const char* direction, const char* counting_type = "1", int rules = 1) {
    // The line runs along y = 0 from x = 0 to x = 10, so a track crosses it when its y changes
    // sign within that span. Image y grows downward, which makes negative y the upper side.
    Record line = Record::parse(R"({"type": "Polyline", "points": [{"x": 0, "y": 0}, {"x": 10, "y": 0}],
        "scaleX": 1, "scaleY": 1, "angle": 0, "left": 0, "top": 0})");
    line["extraData"] = {{"direction", direction}, {"name", "gate A"}};
    Record mapping = {{"objects", Record::array({line})}};
    // A null pointer leaves the key out, while the text "null" stores the key with a null value.
    // The gate treats these two differently.
    if (counting_type) mapping["countingType"] = Record::parse(counting_type);
    Record cam = Record::parse(R"({"rules_sets": [{"id": "rs", "rules": []}]})");
    // Each rule gets its own copy of the same mapping, so with two rules the line appears twice in
    // the camera.
    for (int i = 0; i < rules; ++i) {
        cam["rules_sets"][0]["rules"].push_back(Record::object());
        cam["detection_mapping"]["rs"]["data"].push_back(mapping);
    }
    return cam;
}

// The direction each frame counts for one track moving along `path` ("" = not counted).
std::vector<std::string> run_path(ZoneGate& gate, std::initializer_list<zones::Point> path) {
    // The gate keeps its memory between the points of the path, and one call stands for one frame.
    // The camera must have a rule set "rs" with at least one rule, since the result of find is
    // used unchecked.
    std::vector<std::string> out;
    for (const auto& p : path) {
        std::vector<Record> recs{at("7", p.x, p.y)};
        const auto f = gate.filter(recs);
        const RuleHits& hits = *f.find("rs", 0);
        // The direction is read from the hit's extra, where a count has replaced the configured
        // setting with "in" or "out".
        out.push_back(hits.empty() ? "" : hits[0].extra->at("direction").get<std::string>());
    }
    return out;
}

TEST(ZoneGate, CountingLineMovementTable) {
    struct Row {
        const char* name;
        const char* direction;
        std::initializer_list<zones::Point> path;
        std::vector<std::string> expected;
    };
    // A count clears the remembered position. In the up_side_out row the move from -5 to 5 counts
    // "out", the second 5 is only stored, and the return to -5 counts "in". Without that repeated
    // frame the return would go uncounted, as the row about remembering shows. The segment has
    // ends: at x = 15 or x = -3 a change of side is no crossing.
    const Row rows[] = {
        {"first sighting never counts", "up_side_in", {{5, 5}}, {""}},
        {"down the image", "up_side_in", {{5, -5}, {5, 5}}, {"", "in"}},
        {"up the image", "up_side_in", {{5, 5}, {5, -5}}, {"", "out"}},
        {"up_side_out", "up_side_out", {{5, -5}, {5, 5}, {5, 5}, {5, -5}}, {"", "out", "", "in"}},
        {"stopping on the line, then going on", "up_side_in", {{5, -5}, {5, 0}, {5, 5}}, {"", "", "in"}},
        {"after a count the next frame only remembers", "up_side_in", {{5, -5}, {5, 5}, {5, -5}, {5, 5}},
         {"", "in", "", "in"}},
        {"beside the segment", "up_side_in", {{15, -5}, {15, 5}, {-3, 5}, {-3, -5}}, {"", "", "", ""}},
        {"jumping across between frames", "up_side_in", {{5, -400}, {5, 400}}, {"", "in"}},
        {"no direction setting", "sideways", {{5, -5}, {5, 5}}, {"", ""}},
    };
    for (const Row& r : rows) {
        // A new gate for each row keeps positions of track 7 from leaking into the next row.
        ZoneGate gate(std::make_shared<const Record>(line_camera(r.direction)));
        EXPECT_EQ(run_path(gate, r.path), r.expected) << r.name;
    }
}

TEST(ZoneGate, CountingTypeOfAnyValueMakesLinesCount) {
    // The presence of the key decides, not its value: null and false switch counting on just as a
    // text does.
    for (const char* value : {"null", "false", "\"in-out\""}) {
        ZoneGate gate(std::make_shared<const Record>(line_camera("up_side_in", value)));
        EXPECT_EQ(run_path(gate, {{5, -5}, {5, 5}}), (std::vector<std::string>{"", "in"})) << value;
    }
}

TEST(ZoneGate, CountedCopyCarriesTheDirectionAndTheStoredLineIsUntouched) {
    ZoneGate gate(std::make_shared<const Record>(line_camera("up_side_in")));
    std::vector<Record> recs{at("7", 5, -5)};
    gate.filter(recs);
    recs = {at("7", 5, 5)};
    const auto f = gate.filter(recs);
    // Only the direction is replaced in the copy; other settings such as the name travel along
    // unchanged.
    const Record expected = {{"direction", "in"}, {"name", "gate A"}};
    EXPECT_EQ(*f.find("rs", 0)->at(0).extra, expected);
    EXPECT_EQ(recs[0]["extraData"], expected);
    // If the count wrote into the camera, the next crossing would read "in" as its setting instead
    // of "up_side_in".
    EXPECT_EQ(gate.camera()["detection_mapping"]["rs"]["data"][0]["objects"][0]["extraData"]["direction"], "up_side_in");
    EXPECT_EQ(gate.remembered_positions(), 0u);  // a count clears the track's entry
}

TEST(ZoneGate, TwoCountingRulesOnOneLineBothCount) {
    ZoneGate gate(std::make_shared<const Record>(line_camera("up_side_in", "1", 2)));
    std::vector<Record> recs{at("7", 5, -5)};
    gate.filter(recs);
    // A count clears the position it used. If that hid the position from the second rule, rule 1
    // would see a first sighting and miss the crossing.
    recs = {at("7", 5, 5)};
    const auto f = gate.filter(recs);
    EXPECT_EQ(listed(f, "rs", 0), Names{"7"});
    EXPECT_EQ(listed(f, "rs", 1), Names{"7"});
}

TEST(ZoneGate, TracksAreRememberedApartAndUntrackedRecordsShareOneEntry) {
    ZoneGate gate(std::make_shared<const Record>(line_camera("up_side_in")));
    std::vector<Record> recs{at("1", 5, -5), at("2", 5, 5), at("", 2, -5)};
    gate.filter(recs);
    // Track 1 crosses and track 2 stays below the line. The first untracked record moves from -5
    // to -4 and counts nothing; the second then goes from -4 to 5 and counts.
    recs = {at("1", 5, 5), at("2", 5, 6), at("", 2, -4), at("", 2, 5)};
    const auto f = gate.filter(recs);
    // The second untracked record moves from the first one's position, which was just stored.
    EXPECT_EQ(listed(f, "rs", 0), (Names{"1", "-"}));
    // The address shows that it is the last record that was counted, which the "-" alone could not
    // tell.
    EXPECT_EQ(f.find("rs", 0)->at(1).detection, &recs[3]);
}

TEST(ZoneGate, StalePositionsAreUsedOnceThenForgotten) {
    FakeClock clock;
    {
        ZoneGate gate(std::make_shared<const Record>(line_camera("up_side_in")), clock.fn());
        std::vector<Record> recs{at("7", 5, -5)};
        gate.filter(recs);
        // The age of 31 seconds is past the 30 second limit, but the old position still serves for
        // this one comparison before it is dropped.
        clock.now += 31s;
        recs = {at("7", 5, 5)};
        EXPECT_EQ(listed(gate.filter(recs), "rs", 0), Names{"7"});  // counted from the stale position
        EXPECT_EQ(gate.remembered_positions(), 0u);
    }
    {
        ZoneGate gate(std::make_shared<const Record>(line_camera("up_side_in")), clock.fn());
        std::vector<Record> recs{at("7", 5, -5)};
        gate.filter(recs);
        clock.now += 30s;  // exactly 30 s: fresh, refreshed
        // The small move stays above the line, so it counts nothing and only renews the time of
        // the entry.
        recs = {at("7", 6, -5)};
        gate.filter(recs);
        EXPECT_EQ(gate.remembered_positions(), 1u);
        clock.now += 31s;  // stale: dropped and not stored again
        recs = {at("7", 7, -5)};
        gate.filter(recs);
        EXPECT_EQ(gate.remembered_positions(), 0u);
        clock.now += 1s;
        // Had the position at y = -5 survived, this frame would cross the line and count "in".
        recs = {at("7", 7, 5)};  // starts afresh: nothing to count
        EXPECT_EQ(listed(gate.filter(recs), "rs", 0), Names{});
    }
}

TEST(ZoneGate, LongGoneTracksAreSweptFromTheMemory) {
    FakeClock clock;
    ZoneGate gate(std::make_shared<const Record>(line_camera("up_side_in")), clock.fn());
    std::vector<Record> recs;
    // All of these stay on one side, so nothing is counted and cleared, and each id leaves one
    // entry.
    for (int i = 0; i < 100; ++i) recs.push_back(at(std::to_string(i), 5, -5));
    gate.filter(recs);
    EXPECT_EQ(gate.remembered_positions(), 100u);
    clock.now += ZoneGate::kForgetAfter + 1s;
    // None of the hundred tracks returns, so their entries can only go by a sweep inside filter
    // itself. The single entry left belongs to the new track.
    recs = {at("new", 5, -5)};
    gate.filter(recs);
    EXPECT_EQ(gate.remembered_positions(), 1u);
}

TEST(ZoneGate, LineAfterAnAcceptingShapeDoesNotSeeTheRecord) {
    Record cam = line_camera("up_side_in");
    auto& objects = cam["detection_mapping"]["rs"]["data"][0]["objects"];
    Record big = Record::parse(kSquare);
    // The scaled and shifted square covers the point (5, -5), and it is placed before the line in
    // the shape list.
    big["scaleX"] = 100;
    big["scaleY"] = 100;
    big["left"] = -500;
    big["top"] = -500;
    objects.insert(objects.begin(), big);
    ZoneGate gate(std::make_shared<const Record>(cam));
    std::vector<Record> recs{at("7", 5, -5)};
    gate.filter(recs);
    // The square ends the search, so the line neither tests nor remembers the record. A track that
    // later leaves the square starts there as a first sighting.
    EXPECT_EQ(gate.remembered_positions(), 0u);
}

// ---- malformed zone data ---------------------------------------------------------------------

TEST(ZoneGate, MalformedZonesFailWhenReached) {
    struct Row {
        const char* name;
        const char* camera;
        bool fails_without_records;
    };
    // Several keys may be absent but not malformed: rules and detection_mapping can be left out,
    // yet null is an error for both. An id is required once a mapping exists. The flag separates
    // faults in the outer structure, which fail on any call, from faults inside a shape, which
    // fail only when a record is tested against it.
    const Row rows[] = {
        {"rules_sets not a list", R"({"rules_sets": {}})", true},
        {"rule set not a record", R"({"rules_sets": [3]})", true},
        {"rules not a list", R"({"rules_sets": [{"id": "a", "rules": null}]})", true},
        {"no id with a mapping", R"({"rules_sets": [{"rules": [{}]}], "detection_mapping": {}})", true},
        {"mapping not a record", R"({"rules_sets": [{"id": "a", "rules": [{}]}], "detection_mapping": null})", true},
        {"entry without data", R"({"rules_sets": [{"id": "a", "rules": [{}]}], "detection_mapping": {"a": {}}})", true},
        {"data of a wrong kind", R"({"rules_sets": [{"id": "a", "rules": [{}]}], "detection_mapping": {"a": {"data": 4}}})",
         true},
        {"objects without length",
         R"({"rules_sets": [{"id": "a", "rules": [{}]}], "detection_mapping": {"a": {"data": [{"objects": null}]}}})", true},
        {"shape without type",
         R"({"rules_sets": [{"id": "a", "rules": [{}]}], "detection_mapping": {"a": {"data": [{"objects": [{}]}]}}})", false},
        {"circle without angle", R"({"rules_sets": [{"id": "a", "rules": [{}]}], "detection_mapping": {"a": {"data": [
            {"objects": [{"type": "Circle", "left": 0, "top": 0, "width": 2, "height": 2, "radius": 1, "scaleX": 1,
            "scaleY": 1}]}]}}})", false},
        {"polygon without points", R"({"rules_sets": [{"id": "a", "rules": [{}]}], "detection_mapping": {"a": {"data": [
            {"objects": [{"type": "Polygon", "points": [], "scaleX": 1, "scaleY": 1, "angle": 0, "left": 0,
            "top": 0}]}]}}})", false},
    };
    for (const Row& r : rows) {
        ZoneGate gate(camera(r.camera));
        std::vector<Record> none;
        if (r.fails_without_records)
            EXPECT_THROW(gate.filter(none), Error) << r.name;
        else
            EXPECT_NO_THROW(gate.filter(none)) << r.name;
        // The second call checks that a failure leaves no half-built state behind that would let
        // the same camera pass later.
        std::vector<Record> recs{at("1", 1, 1)};
        EXPECT_THROW(gate.filter(recs), Error) << r.name;
        EXPECT_THROW(gate.filter(recs), Error) << r.name << " (again)";
    }
}

TEST(ZoneGate, ErrorsNameTheKeyAndWhereItIsMissing) {
    // The path in the message counts positions in the camera's own lists. In the first row the
    // null entry belongs to rule 0, so the circle is under rules[1]; in the second the set without
    // an id is rules_sets[1].
    const std::pair<const char*, const char*> rows[] = {
        {R"({"rules_sets": [{"id": "a", "rules": [{}, {}]}], "detection_mapping": {"a": {"data": [null,
            {"objects": [{"type": "Circle"}]}]}}})",
         "missing key 'left' (rules_sets[0].rules[1].objects[0])"},
        {R"({"rules_sets": [{"id": "a"}, {"rules": [{}]}], "detection_mapping": {}})",
         "missing key 'id' (rules_sets[1].rules[0])"},
    };
    for (const auto& [cam, message] : rows) {
        ZoneGate gate(camera(cam));
        std::vector<Record> recs{at("1", 1, 1)};
        try {
            gate.filter(recs);
            // Without this line a call that throws nothing would let the test pass silently.
            ADD_FAILURE() << "no error for " << cam;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

TEST(ZoneGate, RecordWithoutCornersFailsOnlyWhereZonesNeedIt) {
    Record cam = Record::parse(R"({"rules_sets": [{"id": "rs", "rules": [{}, {}]}]})");
    cam["detection_mapping"]["rs"]["data"] = Record::array({nullptr, {{"objects", Record::array({Record::parse(kSquare)})}}});
    ZoneGate gate(std::make_shared<const Record>(cam));
    std::vector<Record> recs{at("1", 5, 5)};
    // Rule 0 has no zones and needs no corners; rule 1 has to compute the centre and fails on the
    // absent x2.
    recs[0].erase("x2");
    EXPECT_THROW(gate.filter(recs), LookupError);

    ZoneGate no_zones(camera(R"({"rules_sets": [{"id": "rs", "rules": [{}]}]})"));
    // The same incomplete record goes through here, because a camera without zones leads to no
    // centre being computed.
    EXPECT_EQ(listed(no_zones.filter(recs), "rs", 0), Names{"1"});
}

TEST(ZoneGate, ErrorsKeepWhatWasAlreadyWritten) {
    // Rule 0 accepts the record into a zone with extraData; rule 1's broken shape then fails.
    Record cam = Record::parse(R"({"rules_sets": [{"id": "rs", "rules": [{}, {}]}]})");
    Record line = line_camera("up_side_in")["detection_mapping"]["rs"]["data"][0]["objects"][0];
    // The line lacks extraData, which is needed only at a crossing, to build the copy with the
    // direction.
    line.erase("extraData");
    cam["detection_mapping"]["rs"]["data"] = Record::array(
        {{{"objects", Record::array({Record::parse(kSquare)})}}, {{"countingType", 1}, {"objects", Record::array({line})}}});
    ZoneGate gate(std::make_shared<const Record>(cam));

    std::vector<Record> recs{at("7", 5, 5)};  // first sighting: no crossing, so no extraData needed
    EXPECT_NO_THROW(gate.filter(recs));
    recs = {at("7", 5, -5)};  // crosses the line that has no extraData
    EXPECT_THROW(gate.filter(recs), LookupError);
    EXPECT_FALSE(recs[0].contains("extraData"));  // outside the square
    // This counts as a crossing only if the failed frame still stored y = -5. A memory left at y =
    // 5 would show no movement across the line, and a cleared one a first sighting.
    recs = {at("7", 5, 5)};  // crosses again, and now rule 0's square accepts it first
    EXPECT_THROW(gate.filter(recs), LookupError);
    // The write by rule 0 came before rule 1 threw and is not rolled back, so a caller that
    // catches the error may see records already changed.
    EXPECT_EQ(recs[0]["extraData"]["zone"], "sq");
}

// The check is in the constructor, so a null camera fails at once and not at the first frame.
TEST(ZoneGate, NoCameraIsRefused) { EXPECT_THROW(ZoneGate(nullptr), std::invalid_argument); }

TEST(FilteredDetections, HandMadeResultsForLaterStages) {
    std::vector<Record> recs{at("1", 0, 0)};
    FilteredDetections f;
    // Both lists exist from the start and are empty, so a stage can add hits for rule 1 without
    // touching rule 0.
    auto& set = f.start_rule_set("rs", 2);
    // A hit holds its extra as a pointer, so a value made on the spot is first stored in the
    // result, which hands back the address.
    set.rules[1].push_back({&recs[0], f.keep({{"direction", "out"}})});
    EXPECT_EQ(f.find("rs", 1)->at(0).match_copy()["extraData"]["direction"], "out");
    EXPECT_EQ(f.find("rs", 0)->size(), 0u);
    // An unknown set or a rule position past the end gives null, while a rule without hits gives
    // an empty list. Callers have to check for null before reading.
    EXPECT_EQ(f.find("other"), nullptr);
    EXPECT_EQ(f.find("rs", 2), nullptr);
}

}  // namespace
}  // namespace tavik
