// Head-count edges and counted-once tracks, each remembered per rule.
#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace tavik {
namespace {

using test::group;
using test::helmet;
using test::leaf;
using test::person;
using test::summary;
using test::kP;
using test::kH;
using Strings = std::vector<std::string>;

// `n` persons with track ids never seen before, so each evaluation's records are all new to
// the appearance filter and it passes on exactly what the conditions made.
std::vector<Record> persons(int n, int evaluation) {
    std::vector<Record> out;
    for (int i = 0; i < n; ++i) out.push_back(person("e" + std::to_string(evaluation) + "_" + std::to_string(i)));
    return out;
}

class HeadCount : public test::EngineTest {
protected:
    // Record counts per evaluation for a sequence of detection counts.
    std::vector<std::size_t> counts(const std::vector<int>& sequence) {
        std::vector<std::size_t> out;
        for (std::size_t k = 0; k < sequence.size(); ++k) {
            clock.advance(std::chrono::seconds{1});  // past the rule's zero cool-down
            out.push_back(run(persons(sequence[k], static_cast<int>(k))).size());
        }
        return out;
    }
};

struct EdgeCase {
    const char* name;
    std::string op;
    Record value;
    std::vector<int> detections;
    std::vector<std::size_t> records;
};

void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

class HeadCountEdges : public HeadCount, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(HeadCountEdges, Case) {
    const EdgeCase& c = GetParam();
    use(test::camera_with(Record::array({test::rule("object_head_count", {leaf(kP, c.op, c.value)})})));
    EXPECT_EQ(counts(c.detections), c.records);
}

// Cases in a named table: inside the macro below the table would be compiled twice.
const EdgeCase kHeadCountEdgesCases[] = {
    // Reports on the rising edge only, with a copy of every detection.
    EdgeCase{"greater_than 2 over 1, 3, 4, 2, 3", "greater_than", 2, {1, 3, 4, 2, 3}, {0, 3, 0, 0, 3}},
    EdgeCase{"value as a float truncates", "greater_than", 2.9, {1, 3, 4, 2, 3}, {0, 3, 0, 0, 3}},
    EdgeCase{"value as text", "greater_than", "2", {1, 3, 4, 2, 3}, {0, 3, 0, 0, 3}},
    EdgeCase{"equals_to 0 fires on an empty frame with nothing to report", "equals_to", 0, {0, 0, 1, 0}, {0, 0, 0, 0}},
    EdgeCase{"equals_to 2", "equals_to", 2, {2, 2, 3, 2}, {2, 0, 0, 2}},
    EdgeCase{"not_equals_to 1", "not_equals_to", 1, {1, 2, 3, 1, 0}, {0, 2, 0, 0, 0}},
    EdgeCase{"less_than 2", "less_than", 2, {3, 1, 0, 2, 1}, {0, 1, 0, 0, 1}},
    EdgeCase{"less_than_equals_to 1", "less_than_equals_to", 1, {1, 2, 1}, {1, 0, 1}},
    EdgeCase{"greater_than_equals_to 2", "greater_than_equals_to", 2, {2, 1, 2, 2}, {2, 0, 2, 0}},
    EdgeCase{"absent value is 0", "greater_than", nullptr, {0, 1, 1, 0, 2}, {0, 1, 0, 0, 2}}};

INSTANTIATE_TEST_SUITE_P(Table, HeadCountEdges, ::testing::ValuesIn(kHeadCountEdgesCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(HeadCount, RecordsCopyEveryDetectionAndCarryTheRuleName) {
    Record r = test::rule("object_head_count", {leaf(kP, "greater_than", 1)});
    r["name"] = "Crowd";
    use(test::camera_with(Record::array({r})));
    const auto out = run({person("0"), helmet("1")});
    EXPECT_EQ(summary(out), (Strings{"0:Crowd detected", "1:Crowd detected"}));
    for (const Record& rec : out) EXPECT_EQ(rec["process_description"], false);
}

TEST_F(HeadCount, TwoObjectsTurningTrueTogetherGiveTwoCopiesEach) {
    use(test::camera_with(Record::array({test::rule("object_head_count", {leaf(Record::array({1, 2}), "greater_than", 1)})})));
    EXPECT_EQ(summary(run({person("0"), helmet("1")})),
              (Strings{"0:R detected", "1:R detected", "0:R detected", "1:R detected"}));
}

TEST_F(HeadCount, LeavesOfOneRuleWithOneComparisonShareTheirEdge) {
    // 3 and "3" are one comparison: only the first leaf evaluated reports.
    use(test::camera_with(Record::array(
        {test::rule("object_head_count", {leaf(kP, "greater_than", 3), leaf(kP, "greater_than", "3")}, "or")})));
    EXPECT_EQ(run(persons(4, 0)).size(), 4u);
}

TEST_F(HeadCount, EachRuleKeepsItsOwnEdge) {
    // Same class, comparison and value in two rules, one in another rule set: all report.
    Record cam = test::camera_with(Record::array({test::rule("object_head_count", {leaf(kP, "greater_than", 0)}),
                                                  test::rule("object_head_count", {leaf(kP, "greater_than", 0)})}));
    cam["rules_sets"].push_back(Record{{"id", "set-2"}, {"timezone", "UTC"},
                                       {"rules", Record::array({test::rule("object_head_count", {leaf(kP, "greater_than", 0)})})}});
    use(cam);
    const auto out = run(persons(1, 0));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0]["rule_index"], 0);
    EXPECT_EQ(out[1]["rule_index"], 1);
    EXPECT_EQ(out[2]["rule_set_id"], "set-2");
}

TEST_F(HeadCount, EdgeAdvancesUnderAFailedAndWithoutShortCircuit) {
    // and(helmet present, count > 0): the count turns true on a frame without a helmet, so the
    // group fails; on the next frame the helmet is there but the count has no new edge.
    use(test::camera_with(Record::array(
        {test::rule("object_head_count", {group("and", {leaf(kH, "present"), leaf(kP, "greater_than", 0)})})})));
    EXPECT_TRUE(run({person("a")}).empty());
    EXPECT_TRUE(run({person("b"), helmet("c")}).empty());
}

TEST_F(HeadCount, ComparisonValueMustBeWhole) {
    for (const Record& bad : {Record("3.5"), Record(nullptr), Record::array()}) {
        fresh();
        use(test::camera_with(Record::array({test::rule("object_head_count", {Record{{"what", kP}, {"operator", "less_than"}, {"value", bad}}})})));
        EXPECT_THROW(run({}), ValueError) << bad.dump();
    }
}

TEST_F(HeadCount, PausedRuleKeepsItsEdge) {
    // The edge is judged between evaluations of the rule: a disabled spell changes nothing.
    Record cam = test::camera_with(Record::array({test::rule("object_head_count", {leaf(kP, "greater_than", 0)})}));
    use(cam);
    EXPECT_EQ(run(persons(1, 0)).size(), 1u);
    cam["rules_sets"][0]["rules"][0]["status"] = false;
    use(cam);
    EXPECT_TRUE(run(persons(0, 1)).empty());
    cam["rules_sets"][0]["rules"][0]["status"] = true;
    use(cam);
    EXPECT_TRUE(run(persons(1, 2)).empty());  // still high from before the pause
}

// ---- counters --------------------------------------------------------------------------

class Counter : public test::EngineTest {};

TEST_F(Counter, ATrackIsCountedOncePerRule) {
    // Counted at its first match; afterwards the rule never yields it again, so the appearance
    // filter reports it gone on the 32nd evaluation although it is still in view.
    Record counter = test::rule("object_counter", {leaf(kP, "present")});
    counter["reporting_type"] = "count";
    use(test::camera_with(Record::array({counter})));
    EXPECT_EQ(summary(run({person("0")})), (Strings{"0:Person detected"}));
    const auto later = run_times(32, {person("0")});
    ASSERT_EQ(later.size(), 1u);
    EXPECT_TRUE(later[0].contains("disappear_time"));
    EXPECT_EQ(later[0]["reporting_type"], "count");
    // Not counted again after that either.
    EXPECT_TRUE(run_times(40, {person("0")}).empty());
}

TEST_F(Counter, EveryCounterRuleCountsForItself) {
    // Two counter rules in one set, one in another set, and one in another engine of the
    // process: each counts the track.
    Record cam = test::camera_with(Record::array({test::rule("object_counter", {leaf(kP, "present")}),
                                                  test::rule("object_counter", {leaf(kP, "present")})}));
    cam["rules_sets"].push_back(Record{{"id", "set-2"}, {"timezone", "UTC"},
                                       {"rules", Record::array({test::rule("object_counter", {leaf(kP, "present")})})}});
    use(cam);
    EXPECT_EQ(run({person("7")}).size(), 3u);
    // A second engine of the same process shares the memory: nothing is counted twice.
    use(cam);
    EXPECT_TRUE(run({person("7")}).empty());
}

TEST_F(Counter, NothingIsCountedWhileAndFails) {
    use(test::camera_with(Record::array({test::rule("object_counter", {leaf(kP, "present"), leaf(kH, "present")})})));
    EXPECT_TRUE(run({person("0")}).empty());
    EXPECT_EQ(summary(run({person("0"), helmet("1")})), (Strings{"0:Person detected", "1:Helmet detected"}));
}

TEST_F(Counter, ATrackHeldBackByTheCoolDownStaysCounted) {
    // The counter records the track before the cool-down decides; the track is never reported.
    Record counter = test::rule("object_counter", {leaf(kP, "present")});
    counter["wait_time"] = 10;
    use(test::camera_with(Record::array({counter})));
    EXPECT_EQ(run({person("0")}).size(), 1u);
    clock.advance(std::chrono::seconds{5});
    EXPECT_TRUE(run({person("1")}).empty());
    clock.advance(std::chrono::seconds{6});
    EXPECT_TRUE(run({person("1")}).empty());
}

TEST_F(Counter, AMissingObjectIsCountedOnce) {
    use(test::camera_with(Record::array({test::rule("object_counter", {leaf(kH, "not_present")})})));
    EXPECT_EQ(summary(run({})), (Strings{"unknown_1:Helmet is not present at Gate 4"}));
    EXPECT_TRUE(run({}).empty());
    EXPECT_TRUE(run({person("0")}).empty());
}

}  // namespace
}  // namespace tavik
