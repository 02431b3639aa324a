// Appearance and disappearance reports of followed tracks, and the rule's cool-down.
#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace tavik {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;
using test::leaf;
using test::person;
using test::summary;
using test::kP;
using Strings = std::vector<std::string>;

// Feeds the engine made-up detections round by round and checks which records come back when a
// track is new and when it has gone. Each test gives the engine a camera with one rule, then
// evaluates with run, which leaves the clock alone, or run_times, whose rounds each pass one
// second before they evaluate. What the engine follows carries over from call to call, so the
// order of calls within a test matters until fresh() starts over and a camera is given again.
class Appearance : public test::EngineTest {
protected:
    // Null leaves the wait_time key out altogether. A rule whose wait_time is present but null is
    // another case, an error, so the test for that builds its rule by hand.
    void with_wait(const Record& wait) {
        Record r = test::rule("object_detection", {leaf(kP, "present")});
        if (!wait.is_null()) r["wait_time"] = wait;
        use(test::camera_with(Record::array({r})));
    }
    // Without wait_time only the very same instant holds a new track back, so tests that don't set
    // a wait are free of the cool-down as soon as the clock has moved.
    void SetUp() override { with_wait(nullptr); }

    // Records keep their keys in the order of insertion, so comparing these lists also checks
    // where a key was added.
    std::vector<std::string> keys(const Record& r) {
        std::vector<std::string> out;
        for (const auto& [k, v] : r.items()) out.push_back(k);
        return out;
    }
};

TEST_F(Appearance, FirstEvaluationReportsEveryTrackOnce) {
    const auto out = run({person("0"), person("1")});
    ASSERT_EQ(out.size(), 2u);
    const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (const Record& r : out) {
        EXPECT_TRUE(std::regex_match(r["uuid"].get<std::string>(), uuid4)) << r["uuid"];
        EXPECT_DOUBLE_EQ(r["appear_time"].get<double>(), test::wall_seconds(clock));
    }
    EXPECT_EQ(out[0]["track_id"], "0");
    EXPECT_NE(out[0]["uuid"], out[1]["uuid"]);
    // Followed tracks are not reported again while they stay.
    EXPECT_TRUE(run_times(50, {person("0"), person("1")}).empty());
}

TEST_F(Appearance, GoneOnThe32ndAbsenceInARow) {
    const Record appeared = run({person("0")}).at(0);
    // The clock stands 31 s after the appearance when this returns; the next round makes it 32 s,
    // which is the diff_time expected below.
    EXPECT_TRUE(run_times(31, {}).empty());
    const auto out = run_times(1, {});
    ASSERT_EQ(out.size(), 1u);
    const Record& gone = out[0];
    EXPECT_EQ(gone["uuid"], appeared["uuid"]);
    EXPECT_DOUBLE_EQ(gone["disappear_time"].get<double>(), test::wall_seconds(clock));
    EXPECT_DOUBLE_EQ(gone["diff_time"].get<double>(), 32.0);
    // Never seen after appearing: the report is the appearance report with the end added,
    // without the description its event report took off.
    std::vector<std::string> expected = keys(appeared);
    std::erase(expected, "description");
    expected.insert(expected.end(), {"disappear_time", "diff_time"});
    EXPECT_EQ(keys(gone), expected);
    EXPECT_EQ(gone["appear_time"], appeared["appear_time"]);
    // No longer followed: it comes back as new, with a new uuid.
    const auto back = run({person("0")});
    // The track returns at the very instant its end was reported. Only a new appearance starts the
    // cool-down, so the gone report doesn't hold this one back.
    ASSERT_EQ(back.size(), 1u);
    EXPECT_FALSE(back[0].contains("disappear_time"));
    EXPECT_NE(back[0]["uuid"], appeared["uuid"]);
}

// There are 20 + 31 = 51 absences before the last round, but the five sightings between them start
// the count again, so only the 32nd of the second run ends the track.
TEST_F(Appearance, AbsencesCountOnlyInARow) {
    run({person("0")});
    EXPECT_TRUE(run_times(20, {}).empty());
    EXPECT_TRUE(run_times(5, {person("0")}).empty());
    EXPECT_TRUE(run_times(31, {}).empty());
    EXPECT_EQ(run_times(1, {}).size(), 1u);
}

TEST_F(Appearance, GoneReportIsTheLatestRecordSeen) {
    const Record appeared = run({person("0")}).at(0);
    Record moved = person("0");
    moved["x1"] = 99;
    // Three sightings replace the record kept from the appearance, whose x1 was 10, but keep the
    // track's uuid and its time of appearance.
    run_times(3, {moved});
    const auto out = run_times(32, {});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["x1"], 99);
    // The latest record is a plain one that was never reported, so it has no appear_time, and its
    // uuid is added last, after the two end keys.
    EXPECT_FALSE(out[0].contains("appear_time"));
    const Strings all = keys(out[0]);
    const Strings tail(all.end() - 3, all.end());
    EXPECT_EQ(tail, (Strings{"disappear_time", "diff_time", "uuid"}));
    EXPECT_EQ(out[0]["uuid"], appeared["uuid"]);
    // Counted from the appearance and not from the last sighting: 3 s seen plus 32 s absent.
    EXPECT_DOUBLE_EQ(out[0]["diff_time"].get<double>(), 35.0);
}

TEST_F(Appearance, ReturnedRecordsAreTheCallersOwn) {
    // Changing a returned appearance report shows neither in the later gone report nor the
    // other way round.
    Record appeared = run({person("0")}).at(0);
    appeared["x1"] = 999;
    const auto out = run_times(32, {});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["x1"], 10);
    EXPECT_FALSE(appeared.contains("disappear_time"));
}

TEST_F(Appearance, GoneReportOfTheAppearanceItselfHasTheDescriptionItWasSentWith) {
    // Event and violation reports go out without their records' descriptions. A track never
    // seen again after its appearance is reported gone by that same record: without one too.
    // A track seen again is reported gone by its latest record, which was never sent.
    struct Row {
        const char* reporting_type;
        bool seen_again;
        std::optional<std::string> description;  // none: no "description" key
    };
    const std::vector<Row> rows = {
        {"event", false, std::nullopt},        {"violation", false, std::nullopt},
        {"count", false, "Person detected"},   {"event", true, "Person detected"},
        {"violation", true, "Person detected"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.reporting_type) + (row.seen_again ? ", seen again" : ""));
        // The track of the row before would still be known under the same id, so every row needs
        // an engine that has seen nothing.
        fresh();
        Record r = test::rule("object_detection", {leaf(kP, "present")});
        r["reporting_type"] = row.reporting_type;
        use(test::camera_with(Record::array({r})));
        const Record appeared = run({person("0")}).at(0);
        // The caller's record has its description for every reporting type; the removal shows only
        // in the record the engine keeps for the gone report.
        EXPECT_EQ(appeared["description"], "Person detected");
        // One sighting is enough to replace the kept record with one that still has its
        // description.
        if (row.seen_again) run_times(1, {person("0")});
        const auto gone = run_times(32, {});
        ASSERT_EQ(gone.size(), 1u);
        EXPECT_EQ(gone[0]["uuid"], appeared["uuid"]);
        if (row.description)
            EXPECT_EQ(gone[0].value("description", Record()), *row.description);
        else
            EXPECT_FALSE(gone[0].contains("description")) << gone[0].dump();
    }
}

TEST_F(Appearance, GoneReportKeepsTheZoneSettingsAsTheyWere) {
    // A zone whose extra settings are null hands on null, in both reports alike.
    const Record null_settings;
    const Record settings{{"direction", "in"}};
    // A pointer to a null record means settings that are null, which are handed on as such;
    // passing no pointer means no settings, and then the key is missing.
    for (const Record* extra : {&null_settings, &settings}) {
        fresh();
        SetUp();
        const Record appeared = run({person("0")}, extra).at(0);
        ASSERT_TRUE(appeared.contains("extraData"));
        EXPECT_EQ(appeared["extraData"], *extra);
        // These rounds pass no zone settings, so extraData in the gone report can only come from
        // the record kept at the appearance.
        const auto gone = run_times(32, {});
        ASSERT_EQ(gone.size(), 1u);
        ASSERT_TRUE(gone[0].contains("extraData")) << extra->dump();
        EXPECT_EQ(gone[0]["extraData"], *extra);
    }
}

TEST_F(Appearance, GoneReportsComeBeforeAppearances) {
    run({person("old")});
    run_times(31, {});
    // The second is passed by hand because run doesn't move the clock. The evaluation that follows
    // is the 32nd absence of "old" and the first sight of "a" and "b".
    clock.advance(seconds{1});
    EXPECT_EQ(summary(run({person("a"), person("b")})),
              (Strings{"old: (gone)", "a:Person detected", "b:Person detected"}));
}

TEST_F(Appearance, RepeatedNewIdIsReportedTwiceAndFollowedOnce) {
    Record first = person("0");
    Record second = person("0");
    second["x1"] = 55;
    const auto out = run({first, second});
    // Both count as new because neither id was followed when the evaluation began, and reports of
    // one evaluation don't hold each other back. The later record takes the place of the first, so
    // one gone report follows, with the second uuid and x1.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_NE(out[0]["uuid"], out[1]["uuid"]);
    const auto gone = run_times(32, {});
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0]["uuid"], out[1]["uuid"]);
    EXPECT_EQ(gone[0]["x1"], 55);
}

TEST_F(Appearance, AMissingObjectIsFollowedLikeATrack) {
    // Object 2 is the helmet, whose class index is 1, hence the track id unknown_1. The roles are
    // swapped here: each round without a helmet is a sighting of that track, and each round with
    // one is an absence.
    use(test::camera_with(Record::array({test::rule("object_detection", {leaf(Record::array({2}), "not_present")})})));
    EXPECT_EQ(run({}).size(), 1u);
    EXPECT_TRUE(run_times(10, {}).empty());
    Record helmet = test::helmet("5");
    EXPECT_TRUE(run_times(31, {helmet}).empty());
    const auto out = run_times(1, {helmet});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["track_id"], "unknown_1");
}

struct CoolDownCase {
    const char* name;
    Record wait;
    // Time between the first appearance and the second evaluation. The wait must be exceeded, not
    // just reached, so one microsecond decides the cases at the limit.
    microseconds after;
    bool reported;
};

void PrintTo(const CoolDownCase& c, std::ostream* os) { *os << c.name; }

// The inherited SetUp gives a camera without a wait first; the test replaces it before anything is
// evaluated.
class CoolDown : public Appearance, public ::testing::WithParamInterface<CoolDownCase> {};

TEST_P(CoolDown, Case) {
    const CoolDownCase& c = GetParam();
    with_wait(c.wait);
    ASSERT_EQ(run({person("0")}).size(), 1u);
    clock.advance(c.after);
    // Track 0 is followed already and adds nothing, so the count tells whether track 1 got
    // through.
    EXPECT_EQ(run({person("0"), person("1")}).size(), c.reported ? 1u : 0u);
}

// Cases in a named table: inside the macro below the table would be compiled twice.
const CoolDownCase kCoolDownCases[] = {
    CoolDownCase{"5 s into a 10 s cool-down", 10, seconds{5}, false},
    CoolDownCase{"exactly 10 s", 10, seconds{10}, false},
    CoolDownCase{"just over 10 s", 10, seconds{10} + microseconds{1}, true},
    CoolDownCase{"10.9 counts as 10", 10.9, seconds{10} + microseconds{1}, true},
    CoolDownCase{"text 10 counts as 10", "10", seconds{10}, false},
    CoolDownCase{"text 10 just over", "10", seconds{10} + microseconds{1}, true},
    CoolDownCase{"no wait_time: any later evaluation", nullptr, microseconds{1}, true},
    CoolDownCase{"no wait_time: not the same instant", nullptr, microseconds{0}, false}};

// Test names may hold only letters, digits and underscores, so the index stands in for the case's
// own name, which PrintTo shows.
INSTANTIATE_TEST_SUITE_P(Table, CoolDown, ::testing::ValuesIn(kCoolDownCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(Appearance, NewTrackWaitsOutTheCoolDownIfStillThere) {
    with_wait(10);
    run({person("0")});
    clock.advance(seconds{5});
    // Tracks held back are not followed either. That is why 2 can still be reported as new at 11
    // s, while 1, which has left by then, is never reported.
    EXPECT_TRUE(run({person("0"), person("1"), person("2")}).empty());
    clock.advance(seconds{6});
    EXPECT_EQ(summary(run({person("0"), person("2")})), (Strings{"2:Person detected"}));
}

TEST_F(Appearance, CoolDownAndStaysIgnoreWallClockSteps) {
    with_wait(10);
    run({person("0")});
    // The wall clock is corrected back an hour while 11 s pass.
    clock.step_wall(-std::chrono::hours{1});
    // The wall clock now reads 3589 s less than at the first report, the steady clock 11 s more.
    // Judged by the wall clock, track 1 would be held back.
    clock.advance(seconds{11});
    const auto out = run({person("0"), person("1")});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_DOUBLE_EQ(out[0]["appear_time"].get<double>(), test::wall_seconds(clock));
    const auto gone = run_times(32, {});
    ASSERT_EQ(gone.size(), 2u);
    // Track 0 lasted 11 + 32 = 43 s and track 1 32 s; a difference of wall times would be negative
    // for track 0.
    for (const Record& r : gone) EXPECT_GT(r["diff_time"].get<double>(), 0.0);
}

TEST_F(Appearance, MalformedWaitTimeFailsEveryEvaluation) {
    // A null that is present, text that is no whole number, a value of the wrong kind, and a
    // number far too large for an integer of seconds.
    for (const Record& bad : {Record(nullptr), Record("10.5"), Record::object(), Record(1e300)}) {
        fresh();
        Record r = test::rule("object_detection", {leaf(kP, "present")});
        r["wait_time"] = bad;
        use(test::camera_with(Record::array({r})));
        // Even a round without detections fails, so the wait is read before it is known whether
        // there is anything to report.
        EXPECT_THROW(run({}), ValueError) << bad.dump();
    }
}

}  // namespace
}  // namespace tavik
