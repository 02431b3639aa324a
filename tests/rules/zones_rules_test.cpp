// The zone filter and the rule engine together, as the detector runs them on one frame.
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "spatial/zonegate.hpp"

namespace tavik {
namespace {

using test::leaf;
using test::person;

Record person_at(const std::string& track, int cx, int cy) {
    Record d = person(track);
    d["x1"] = cx - 1;
    d["y1"] = cy - 1;
    d["x2"] = cx + 1;
    d["y2"] = cy + 1;
    return d;
}

class ZonesAndRules : public test::EngineTest {};

TEST_F(ZonesAndRules, EachRuleJudgesItsOwnZoneAndCarriesItsSettings) {
    const Record square = Record::parse(R"({"type": "Polygon", "points": [{"x": 0, "y": 0}, {"x": 10, "y": 0},
        {"x": 10, "y": 10}, {"x": 0, "y": 10}], "scaleX": 1, "scaleY": 1, "angle": 0, "left": 0, "top": 0,
        "extraData": {"zone": "square"}})");
    Record cam = test::camera_with(Record::array({test::rule("object_detection", {leaf(Record::array({1}), "present")}),
                                                  test::rule("object_detection", {leaf(Record::array({1}), "present")})}));
    cam["detection_mapping"] = {{"set-1", {{"data", Record::array({{{"objects", Record::array({square})}}, nullptr})}}}};
    use(cam);
    ZoneGate gate(camera);

    std::vector<Record> frame = {person_at("inside", 5, 5), person_at("outside", 50, 50)};
    const auto out = engine->check_rules(gate.filter(frame));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0]["rule_index"], 0);
    EXPECT_EQ(out[0]["track_id"], "inside");
    EXPECT_EQ(out[0]["extraData"], (Record{{"zone", "square"}}));
    // The zoneless rule sees both; its copy of the zoned detection carries no zone settings.
    EXPECT_EQ(out[1]["rule_index"], 1);
    EXPECT_EQ(out[1]["track_id"], "inside");
    EXPECT_FALSE(out[1].contains("extraData"));
    EXPECT_EQ(out[2]["track_id"], "outside");
    // The detection itself was not changed by the rule engine.
    EXPECT_FALSE(frame[0].contains("description"));
}

}  // namespace
}  // namespace tavik
