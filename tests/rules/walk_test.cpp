// The walk over a camera's rule sets and rules: which rules run, on which list, and how
// their records are stamped.
#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace tavik {
namespace {

using test::leaf;
using test::person;
using test::summary;
using test::kP;
using Strings = std::vector<std::string>;

// The baseline rule of these tests: one condition that reports a person as present. Each call
// builds a fresh Record, so a test can change or erase keys without touching the rules of another.
Record present_rule() { return test::rule("object_detection", {leaf(kP, "present")}); }

class Walk : public test::EngineTest {};

// A camera without the "rules_sets" key and one with an empty list are both valid and report
// nothing. A null in that place is an error instead, as MalformedConfigurationIsAnError shows.
TEST_F(Walk, CameraWithoutRuleSets) {
    use(Record::object());
    EXPECT_TRUE(run({person("0")}).empty());
    use(Record{{"rules_sets", Record::array()}});
    EXPECT_TRUE(run({person("0")}).empty());
}

TEST_F(Walk, RuleSetWithoutId) {
    Record cam = test::camera_with(Record::array({present_rule()}));
    cam["rules_sets"][0].erase("id");
    use(cam);
    const auto out = run({person("0")});  // the fixture keys the lists under "" as the zone filter does
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["rule_set_id"], "");
}

// A rule set without a time zone is fine as long as no enabled rule in it has a schedule. The
// disabled rule has one but is passed over, and an empty schedule list counts as no schedule, so
// just the second rule reports.
TEST_F(Walk, TimeZoneIsNeededOnlyForSchedules) {
    Record disabled = present_rule();
    disabled["status"] = false;
    disabled["schedules"] = Record::array({{{"type", "all_days"}}});
    Record unscheduled = present_rule();
    unscheduled["schedules"] = Record::array();
    Record cam = test::camera_with(Record::array({disabled, unscheduled}));
    cam["rules_sets"][0].erase("timezone");
    use(cam);
    EXPECT_EQ(run({person("0")}).size(), 1u);

    // The null Record stands for a missing key; the others are empty text, an unknown zone name
    // and a value that isn't text. Each must throw once an enabled rule has a schedule to judge.
    for (const Record& zone : {Record(), Record(""), Record("Nowhere/Town"), Record(3)}) {
        Record scheduled = present_rule();
        scheduled["schedules"] = Record::array({{{"type", "all_days"}}});
        Record c = test::camera_with(Record::array({scheduled}));
        if (zone.is_null())
            c["rules_sets"][0].erase("timezone");
        else
            c["rules_sets"][0]["timezone"] = zone;
        use(c);
        EXPECT_THROW(run({person("0")}), ValueError) << zone.dump();
    }
}

TEST_F(Walk, DisabledRulesKeepTheirIndexAndSchedulesUnread) {
    Record off = present_rule();
    off["status"] = false;
    off["schedules"] = Record::array({{{"type", "specific_date_range"}}});  // malformed, never read
    // A rule without "status" counts as disabled, so of the four rules the first and the last run.
    Record no_status = present_rule();
    no_status.erase("status");
    use(test::camera_with(Record::array({present_rule(), off, no_status, present_rule()})));

    // Each rule gets its own list: rule p sees the person with track id "p".
    std::vector<Record> frame = {person("0"), person("1"), person("2"), person("3")};
    // The lists hold pointers into frame, so frame must stay alive and must not grow until
    // check_rules has returned.
    FilteredDetections filtered;
    auto& lists = filtered.start_rule_set("set-1", 4);
    for (std::size_t p = 0; p < 4; ++p) lists.rules[p].push_back({&frame[p], nullptr});
    const auto out = engine->check_rules(filtered);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]["track_id"], "0");
    EXPECT_EQ(out[0]["rule_index"], 0);
    EXPECT_EQ(out[1]["track_id"], "3");
    // The index is the rule's place in the configuration, with disabled rules counted. Numbering
    // just the rules that ran would give 1 here.
    EXPECT_EQ(out[1]["rule_index"], 3);
}

// With no list for its set, a rule is still evaluated, on zero detections. That is enough for
// "not_present" to hold, and the record gets the track id unknown_0 as there is no detection to
// take one from.
TEST_F(Walk, RuleWithoutListSeesNothing) {
    use(test::camera_with(Record::array({test::rule("object_detection", {leaf(kP, "not_present")})})));
    EXPECT_EQ(summary(engine->check_rules(FilteredDetections{})), (Strings{"unknown_0:Person is not present at Gate 4"}));
}

TEST_F(Walk, RecordsAreStampedWithTheirRule) {
    Record full = present_rule();
    full["name"] = "Entry";
    full["need_footage"] = true;
    full["reporting_type"] = "violation";
    // Has no name, need_footage or reporting_type, to show what is stamped when the rule doesn't
    // say. Its status is the number 1 instead of true, which also enables it.
    Record bare = Record{{"type", "object_detection"}, {"status", 1}, {"conditions", test::list({leaf(kP, "present")})}};
    use(test::camera_with(Record::array({full, bare}), "north"));

    Record preset = person("0");
    preset["need_footage"] = false;       // kept
    preset["reporting_type"] = "stale";   // overwritten where it stands
    const auto out = run({preset});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]["need_footage"], false);
    EXPECT_EQ(out[0]["reporting_type"], "violation");
    EXPECT_EQ(out[0]["rule_set_id"], "north");
    EXPECT_EQ(out[0]["rule_index"], 0);
    EXPECT_EQ(out[0]["rule_name"], "Entry");
    // Overwriting a value must not move its key: position 10, counted from zero, is where preset
    // put reporting_type. Adding a key to what person() builds shifts this number.
    EXPECT_EQ(std::next(out[0].begin(), 10).key(), "reporting_type");

    fresh();
    use(*camera);
    // The same camera and track id without the preset keys: now nothing on the detection stands in
    // the way of the rule's own need_footage.
    const auto plain = run({person("0")});
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[0]["need_footage"], true);
    // Settings the rule lacks are stamped as empty text, so the keys are present in the record
    // either way.
    EXPECT_EQ(plain[1]["need_footage"], "");
    EXPECT_EQ(plain[1]["reporting_type"], "");
    EXPECT_EQ(plain[1]["rule_name"], "");
    EXPECT_EQ(plain[1]["rule_index"], 1);
}

// The ids "b" and "a" are out of alphabetical order, and the helmet that set "a" looks for comes
// first in the frame. Output sorted by id or by detection would therefore put "a" first; the order
// of the configuration puts "b" first.
TEST_F(Walk, RuleSetsInCameraOrder) {
    Record cam = test::camera_with(Record::array({present_rule()}), "b");
    cam["rules_sets"].push_back(Record{{"id", "a"}, {"rules", Record::array({test::rule("object_detection", {leaf(Record::array({2}), "present")})})}});
    use(cam);
    const auto out = run({test::helmet("h"), person("p")});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]["rule_set_id"], "b");
    EXPECT_EQ(out[1]["rule_set_id"], "a");
}

TEST_F(Walk, RuleOutsideItsScheduleIsNotEvaluatedAtAll) {
    // Monday admits, Saturday does not; a Saturday spell neither reports nor counts absences.
    Record weekdays = present_rule();
    weekdays["schedules"] = Record::array({{{"type", "weekdays"}}});
    use(test::camera_with(Record::array({weekdays})));
    // 2024-06-03 is a Monday, 06-08 a Saturday and 06-10 a Monday again. The engine is kept
    // throughout, so track "0", reported on the first day, is still followed on the last.
    clock.set_wall("2024-06-03 12:00:00");
    EXPECT_EQ(run({person("0")}).size(), 1u);
    clock.set_wall("2024-06-08 12:00:00");
    // 40 frames without track "0" are more than the 32 that make it count as gone. If Saturday's
    // frames were evaluated, "1" would be reported present and "0" gone.
    EXPECT_TRUE(run_times(40, {person("1")}).empty());
    clock.set_wall("2024-06-10 12:00:00");
    // The absence count starts from zero here: 31 empty frames stay silent and the 32nd reports.
    EXPECT_TRUE(run_times(31, {}).empty());
    // The appearance report itself, gone: sent without its description.
    EXPECT_EQ(summary(run_times(1, {})), (Strings{"0: (gone)"}));
}

// A schedule that can't be read ends the whole call with ValueError, even on an empty frame. The
// rule is enabled, so unlike the malformed schedule of a disabled rule this one is read.
TEST_F(Walk, ScheduleErrorsTravel) {
    Record r = present_rule();
    r["schedules"] = Record::array({{{"type", "all_days_specific_time"}, {"time_range", {{"start", "8:00"}, {"end", "9:00"}}}}});
    use(test::camera_with(Record::array({r})));
    EXPECT_THROW(run({}), ValueError);
}

TEST_F(Walk, MalformedConfigurationIsAnError) {
    // No detections are passed, so the error must come from the configuration alone. The cases
    // break one level each, from the outside in: the list of sets, a set, its list of rules, a
    // rule.
    const auto fails = [&](Record cam) {
        use(std::move(cam));
        return engine->check_rules(FilteredDetections{});
    };
    EXPECT_THROW(fails(Record{{"rules_sets", nullptr}}), ValueError);
    EXPECT_THROW(fails(Record{{"rules_sets", Record::array({"set"})}}), ValueError);
    EXPECT_THROW(fails(Record{{"rules_sets", Record::array({{{"id", "x"}, {"rules", nullptr}}})}}), ValueError);
    EXPECT_THROW(fails(Record{{"rules_sets", Record::array({{{"id", "x"}, {"rules", Record::array({1})}}})}}), ValueError);
}

TEST_F(Walk, UnknownTypesStillAgeTheirTracks) {
    // The filter runs for a rule whatever its kind yields, so a rule turned to an unknown
    // type reports its followed tracks gone.
    Record cam = test::camera_with(Record::array({present_rule()}));
    use(cam);
    run({person("0")});
    cam["rules_sets"][0]["rules"][0]["type"] = "intrusion_detection";
    // The changed camera goes to the same engine, with no fresh() between, because the track
    // followed under the old type has to survive the switch.
    use(cam);
    // The person is in each of these frames, yet an unknown type matches nothing, so each frame
    // counts as an absence: 31 stay silent, the 32nd reports.
    EXPECT_TRUE(run_times(31, {person("0")}).empty());
    EXPECT_EQ(run_times(1, {person("0")}).size(), 1u);
}

}  // namespace
}  // namespace tavik
