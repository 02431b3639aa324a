// The condition tree and the rule kinds, seen through one evaluation of a fresh engine (whose
// first evaluation reports every record it makes as an appearance).
#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace tavik {
namespace {

using test::det;
using test::group;
using test::helmet;
using test::leaf;
using test::person;
using test::summary;
using test::kP;
using test::kH;
using Strings = std::vector<std::string>;

// Checks how conditions and rules turn detections into records, what they refuse, and how deep
// they may nest. The table cases each put one rule on a camera, evaluate once and compare both the
// records and the number of object lookups. The tests after the table build cameras by hand, and
// call fresh() before evaluating again where a track followed from the round before would
// otherwise go unreported. Objects are asked for by the ids in "what", while detections are
// matched by class index and name, so object 2, the helmet, has class index 1.
struct TreeCase {
    const char* name;
    // The camera's only rule, so every record and every lookup of the case comes from it.
    Record rule;
    std::vector<Record> detections;
    // One text per record, "track_id:description", in the order the engine returns them. A missing
    // object has no track, so its id is "unknown_" and its class index, with nothing after the
    // underscore when the object has no class fields.
    Strings expected;
    // Shows what was evaluated even when no record comes out. Each entry of "what" costs one
    // lookup, repeats included, and an empty child doesn't stop its siblings: an "and" over
    // helmet, person, person with only a person there yields nothing after 3 lookups. Unknown
    // logic on a group still evaluates the children (1 lookup), but on the rule itself it
    // evaluates nothing (0).
    int lookups;
};

// Failure output shows the case by this name; without it the test library would print the struct's
// bytes.
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

// The test library builds a new fixture for each case, so every evaluation here is an engine's
// first and no track is already followed.
class ConditionTree : public test::EngineTest, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(ConditionTree, Case) {
    const TreeCase& c = GetParam();
    use(test::camera_with(Record::array({c.rule})));
    // The order counts: records follow the conditions, within a condition the objects of "what",
    // and within an object the detections. With "what" 2, 1 and a person before a helmet, the
    // helmet comes first.
    EXPECT_EQ(summary(run(c.detections)), c.expected);
    EXPECT_EQ(lookups, c.lookups);
}

// Person and helmet in one leaf. It must stand before the table, which copies it: objects in one
// source file are initialised in the order of their definitions. With only a person there, a leaf
// on both gives one record but costs two lookups.
const Record kPH = Record::array({1, 2});

// Cases in a named table: inside the macro below the table would be compiled twice.
const TreeCase kConditionTreeCases[] = {
    TreeCase{"present copies the object's detections in order",
             test::rule("object_detection", {leaf(kP, "present")}),
             {person("0"), helmet("1"), person("2")}, {"0:Person detected", "2:Person detected"}, 1},
    TreeCase{"another class name is not the object",
             test::rule("object_detection", {leaf(kP, "present")}), {det("0", 0, "man")}, {}, 1},
    TreeCase{"the class index as text is not the object",
             test::rule("object_detection", {leaf(kP, "present")}), {det("0", "0", "person")}, {}, 1},
    TreeCase{"a whole-valued float class index is the object",
             test::rule("object_detection", {leaf(kP, "present")}), {det("0", 0.0, "person")},
             {"0:Person detected"}, 1},
    TreeCase{"not_present without the object",
             test::rule("object_detection", {leaf(kH, "not_present")}), {person("0")},
             {"unknown_1:Helmet is not present at Gate 4"}, 1},
    TreeCase{"not_present with the object there",
             test::rule("object_detection", {leaf(kH, "not_present")}), {helmet("0")}, {}, 1},
    TreeCase{"an object without class fields is never present",
             test::rule("object_detection", {leaf(Record::array({9}), "present")}), {person("0")}, {}, 1},
    TreeCase{"... and always not_present",
             test::rule("object_detection", {leaf(Record::array({9}), "not_present")}), {person("0")},
             {"unknown_: is not present at Gate 4"}, 1},
    TreeCase{"an empty what yields nothing, not even not_present",
             test::rule("object_detection", {leaf(Record::array(), "not_present")}), {}, {}, 0},
    TreeCase{"no what yields nothing", test::rule("object_detection", {{{"operator", "not_present"}}}), {}, {}, 0},
    TreeCase{"an unknown operator looks up and yields nothing",
             test::rule("object_detection", {leaf(kP, "exists")}), {person("0")}, {}, 1},
    TreeCase{"comparisons outside head-count rules yield nothing",
             test::rule("object_detection", {leaf(kP, "greater_than", 0)}), {person("0")}, {}, 1},
    TreeCase{"objects of a leaf in their order",
             test::rule("object_detection", {leaf(Record::array({2, 1}), "present")}),
             {person("0"), helmet("1")}, {"1:Helmet detected", "0:Person detected"}, 2},
    TreeCase{"an object listed twice is judged twice",
             test::rule("object_detection", {leaf(Record::array({1, 1}), "present")}), {person("0")},
             {"0:Person detected", "0:Person detected"}, 2},
    TreeCase{"a node with empty conditions is a leaf",
             test::rule("object_detection", {{{"conditions", Record::array()}, {"what", kP}, {"operator", "present"}}}),
             {person("0")}, {"0:Person detected"}, 1},
    TreeCase{"or group: 2, none and 1 record, in order",
             test::rule("object_detection",
                        {group("or", {leaf(kP, "present"), leaf(kP, "not_present"), leaf(kH, "present")})}),
             {person("0"), helmet("1"), person("2")},
             {"0:Person detected", "2:Person detected", "1:Helmet detected"}, 3},
    TreeCase{"and group with one empty child yields nothing, all looked up",
             test::rule("object_detection",
                        {group("and", {leaf(kH, "present"), leaf(kP, "present"), leaf(kP, "present")})}),
             {person("0")}, {}, 3},
    TreeCase{"group logic in capitals yields nothing though all hold",
             test::rule("object_detection", {group("AND", {leaf(kP, "present")})}), {person("0")}, {}, 1},
    TreeCase{"group logic null yields nothing, children still evaluated",
             test::rule("object_detection",
                        {{{"logic", nullptr}, {"conditions", Record::array({leaf(kP, "present")})}}}),
             {person("0")}, {}, 1},
    TreeCase{"group without logic is and",
             test::rule("object_detection", {{{"conditions", Record::array({leaf(kP, "present"), leaf(kH, "present")})}}}),
             {person("0"), helmet("1")}, {"0:Person detected", "1:Helmet detected"}, 2},
    TreeCase{"nested groups",
             test::rule("object_detection",
                        {group("and", {group("or", {leaf(kH, "present"), leaf(kP, "present")}),
                                       leaf(Record::array({3}), "not_present")})}),
             {person("0")}, {"0:Person detected", "unknown_2:Car is not present at Gate 4"}, 3},
    // Rule kinds and their condition logic.
    TreeCase{"rule without condition_logic is and",
             Record{{"type", "object_detection"}, {"status", true},
                    {"conditions", test::list({leaf(kP, "present"), leaf(kH, "present")})}},
             {person("0")}, {}, 2},
    TreeCase{"rule and: a middle empty condition empties all, the third still runs",
             test::rule("object_detection", {leaf(kP, "present"), leaf(kH, "present"), leaf(kP, "present")}),
             {person("0")}, {}, 3},
    TreeCase{"rule or: nothing from any condition",
             test::rule("object_detection", {leaf(kH, "present"), leaf(kH, "present")}, "or"), {person("0")}, {}, 2},
    TreeCase{"rule or: two conditions on one detection give two records",
             test::rule("object_detection", {leaf(kP, "present"), leaf(kPH, "present")}, "or"),
             {person("0")}, {"0:Person detected", "0:Person detected"}, 3},
    TreeCase{"rule logic in capitals evaluates nothing",
             test::rule("object_detection", {leaf(kP, "present")}, "AND"), {person("0")}, {}, 0},
    TreeCase{"rule logic a number evaluates nothing",
             Record{{"type", "object_detection"}, {"status", true}, {"condition_logic", 1},
                    {"conditions", test::list({leaf(kP, "present")})}},
             {person("0")}, {}, 0},
    TreeCase{"rule without conditions", Record{{"type", "object_detection"}, {"status", true}}, {person("0")}, {}, 0},
    TreeCase{"face_detection yields nothing and looks nothing up",
             test::rule("face_detection", {leaf(kP, "present")}), {person("0")}, {}, 0},
    TreeCase{"occupancy_detection likewise",
             test::rule("occupancy_detection", {leaf(kP, "present")}), {person("0")}, {}, 0},
    TreeCase{"intrusion_detection likewise", test::rule("intrusion_detection", {leaf(kP, "present")}),
             {person("0")}, {}, 0},
    TreeCase{"type in capitals likewise", test::rule("OBJECT_DETECTION", {leaf(kP, "present")}),
             {person("0")}, {}, 0},
    TreeCase{"no type likewise", Record{{"status", true}, {"conditions", test::list({leaf(kP, "present")})}},
             {person("0")}, {}, 0},
    TreeCase{"counter under or: one record per track",
             test::rule("object_counter", {leaf(kP, "present"), leaf(kP, "present")}, "or"),
             {person("0"), person("1")}, {"0:Person detected", "1:Person detected"}, 2}};

// The case names hold spaces and punctuation, which test names don't allow, so the tests are
// numbered by their place in the table. A case put in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Table, ConditionTree, ::testing::ValuesIn(kConditionTreeCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

class Conditions : public test::EngineTest {};

// A location that is missing or has no name gets the general wording, and a name that is a number
// is written as text. A location that is present but null is an error.
TEST_F(Conditions, LocationNameOfAMissingObject) {
    const Record rules = Record::array({test::rule("object_detection", {leaf(kH, "not_present")})});
    for (const auto& [location, text] : std::vector<std::pair<Record, std::string>>{
             {Record(), "this location"},
             {Record::object(), "this location"},
             {Record{{"name", 12}}, "12"}}) {
        Record cam = test::camera_with(rules);
        // Null in the list above stands for a camera without the key, not for a null location;
        // that one is tried after the loop.
        if (location.is_null())
            cam.erase("location");
        else
            cam["location"] = location;
        // The missing helmet has the same track id in each pass. An engine that already follows
        // unknown_1 would report nothing, and the size check below would fail.
        fresh();
        use(cam);
        const auto out = run({});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0]["description"], "Helmet is not present at " + text);
        // The record made for a missing object, key by key.
        EXPECT_EQ(out[0]["track_id"], "unknown_1");
        // Nothing was detected, so the confidence is a fixed 100 and the box is all zeros, while
        // the class fields and weight_id come from the object looked up.
        EXPECT_EQ(out[0]["confidence"], 100);
        EXPECT_EQ(out[0]["object_id"], 1);
        EXPECT_EQ(out[0]["object_name"], "helmet");
        EXPECT_EQ(out[0]["weight_id"], 7);
        EXPECT_EQ(out[0]["x1"], 0);
        EXPECT_EQ(out[0]["y2"], 0);
    }
    Record cam = test::camera_with(rules);
    cam["location"] = nullptr;
    use(cam);
    // The text for the missing helmet needs the location, so the error comes from evaluating the
    // rule.
    EXPECT_THROW(run({}), ValueError);
}

TEST_F(Conditions, PresentRecordIsACopyWithItsRulesZoneSettings) {
    use(test::camera_with(Record::array({test::rule("object_detection", {leaf(kP, "present")})})));
    Record d = person("0");
    // Must not leak into this rule's record: it is replaced when the rule has zone settings of its
    // own, and removed when it has none.
    d["extraData"] = {{"direction", "in"}};  // another rule's zone wrote this
    d["description"] = "old";
    const Record own = {{"direction", "out"}};
    // The settings go in by pointer, and leaving the pointer out, as the second evaluation does,
    // means the rule has none.
    const auto out = run({d}, &own);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["extraData"], own);
    EXPECT_EQ(out[0]["description"], "Person detected");
    // Keys keep the detection's order; what the stages add follows.
    std::vector<std::string> keys;
    for (const auto& [k, v] : out[0].items()) keys.push_back(k);
    // The detection already had extraData and description, in that order, so new values go in at
    // their old places. The rule's keys are appended after them, and uuid and appear_time come
    // last, when the record is reported as an appearance.
    EXPECT_EQ(keys, (Strings{"track_id", "confidence", "object_id", "object_name", "weight_id", "x1", "y1", "x2",
                             "y2", "extraData", "description", "need_footage", "reporting_type", "rule_set_id",
                             "rule_index", "rule_name", "uuid", "appear_time"}));
    // Without zone settings for this rule, the copy has none.
    fresh();
    // The same camera again, for an engine that doesn't yet follow track 0 and so reports it once
    // more.
    use(*camera);
    const auto bare = run({d});
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_FALSE(bare[0].contains("extraData"));
}

TEST_F(Conditions, MalformedConditionsAreErrors) {
    // Takes well-formed lists of conditions, whose single nodes may be wrong. It returns the
    // records, so the last check can use it for a case that must succeed.
    const auto fails = [&](const std::vector<Record>& conditions) {
        fresh();
        use(test::camera_with(Record::array({test::rule("object_detection", conditions)})));
        return run({person("0")});
    };
    // Puts the value in as the rule's whole "conditions", for faults of the list itself, such as
    // null, or of an entry that is no record.
    const auto fails_with = [&](const Record& conditions) {
        fresh();
        use(test::camera_with(Record::array({test::rule_with("object_detection", conditions)})));
        return run({person("0")});
    };
    EXPECT_THROW(fails({leaf(nullptr, "present")}), ValueError);                  // what null
    EXPECT_THROW(fails({Record{{"what", 1}, {"operator", "present"}}}), ValueError);  // what not a list
    EXPECT_THROW(fails_with(Record::array({"present", "x"})), ValueError);                  // node not a record
    EXPECT_THROW(fails({leaf(Record::array({5}), "present")}), Error);            // the lookup fails
    EXPECT_THROW(fails_with(nullptr), ValueError);                                     // rule conditions null
    // The fault sits one level down, in a group inside an "or" group, so the check has to hold at
    // every level and not just for the rule's own list.
    EXPECT_THROW(fails({group("or", {Record{{"logic", "and"}, {"conditions", "x"}}})}), ValueError);
    // The object is found but is no record. The unknown operator would yield nothing for a good
    // object, so the error shows that the object is read before the operator matters.
    objects[4] = "not a record";
    EXPECT_THROW(fails({leaf(Record::array({4}), "absent-operator")}), ValueError);
    // A null sub-condition list reads as none: the node is a leaf.
    EXPECT_EQ(summary(fails({Record{{"conditions", nullptr}, {"what", kP}, {"operator", "present"}}})),
              (Strings{"0:Person detected"}));
}

TEST_F(Conditions, NestingIsBounded) {
    // Built in place: copying a deep record is itself recursive.
    const auto camera_nested = [](int depth) {
        // The rule starts with an empty list, which is level 1; the loop fills it from the outside
        // in.
        Record cam = test::camera_with(Record::array({test::rule_with("object_detection", Record::array())}));
        // Stays valid while the tree grows, because each list gets its one entry before the
        // pointer moves into that entry, and no outer list is changed afterwards.
        Record* node = &cam["rules_sets"][0]["rules"][0]["conditions"];
        // Adds depth - 1 groups, so the leaf lands on level depth: for 3, the rule's list holds a
        // group, that one holds another, and the leaf is inside the second.
        for (int i = 1; i < depth; ++i) {
            node->push_back(Record{{"logic", "and"}, {"conditions", Record::array()}});
            node = &(*node)[0]["conditions"];
        }
        node->push_back(leaf(kP, "present"));
        return cam;
    };
    use(camera_nested(RuleEngine::kMaxConditionDepth));
    // The limit itself is still allowed, and the record makes it through every "and" on the way
    // up.
    EXPECT_EQ(run({person("0")}).size(), 1u);
    use(camera_nested(RuleEngine::kMaxConditionDepth + 1));
    // One level more fails the whole evaluation, rather than just leaving out the branch that is
    // too deep.
    EXPECT_THROW(run({person("0")}), ValueError);
    // Far deeper than the limit, and still just an error.
    use(camera_nested(20000));
    // The depth has to be checked on the way down, before the next level is entered; a check made
    // only after the descent would risk running out of stack here.
    EXPECT_THROW(run({person("0")}), ValueError);
}

}  // namespace
}  // namespace tavik
