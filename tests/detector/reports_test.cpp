// What a frame's matches become: report descriptions, the records a report carries, and the
// object-count groups.
#include "detector/reports.hpp"

#include <gtest/gtest.h>

#include "common/errors.hpp"

namespace tavik {
namespace {

Record match(const char* type, std::optional<std::string> description, Record extra = {}) {
    Record m{{"track_id", "1"}, {"object_id", 0}, {"object_name", "person"}, {"weight_id", "w-1"}};
    if (description) m["description"] = *description;
    m["reporting_type"] = type;
    for (auto& [k, v] : extra.items()) m[k] = v;
    return m;
}

TEST(Reports, Description) {
    struct Row {
        const char* name;
        std::vector<Record> predictions;
        std::string event, violation;
    };
    const Record head_count = {{"process_description", false}};
    const std::vector<Row> rows = {
        {"counted in first-seen order",
         {match("event", "A"), match("event", "B"), match("event", "A"), match("event", "A")}, "3 A. B", ""},
        {"each type counts its own",
         {match("event", "Person detected"), match("violation", "Person detected")}, "Person detected",
         "Person detected"},
        {"a head count's text alone, the first of its type wins",
         {match("violation", "X"), match("violation", "Head count 3", head_count),
          match("violation", "Head count 4", head_count), match("event", "Y", head_count)},
         "Y", "Head count 3"},
        {"without descriptions", {match("event", std::nullopt), match("violation", std::nullopt),
                                  match("violation", std::nullopt)}, "", ""},
        {"counts only", {match("count", "C")}, "", ""},
        {"nothing", {}, "", ""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(reports::generate_description(r.predictions, "event"), r.event) << r.name;
        EXPECT_EQ(reports::generate_description(r.predictions, "violation"), r.violation) << r.name;
    }
}

// A record reported again at its track's disappearance has lost its text to the first report:
// an empty description makes no piece, first, between, last or counted more than once.
TEST(Reports, EmptyDescriptionsMakeNoPieceWhereverTheyStand) {
    const std::string p = "Person detected", c = "Car detected";
    const auto v = [](std::optional<std::string> d) { return match("violation", std::move(d)); };
    struct Row {
        const char* name;
        std::vector<Record> predictions;
        std::string want;
    };
    const std::vector<Row> rows = {
        {"first", {v(""), v(p), v(p)}, "2 Person detected"},
        {"first, twice", {v(""), v(""), v(p)}, "Person detected"},
        {"first, missing", {v(std::nullopt), v(p), v(c)}, "Person detected. Car detected"},
        {"between", {v(p), v(""), v(c)}, "Person detected. Car detected"},
        {"between, twice", {v(p), v(""), v(c), v(""), v(p)}, "2 Person detected. Car detected"},
        {"last", {v(p), v("")}, "Person detected"},
        {"last, twice", {v(p), v(c), v(""), v(std::nullopt)}, "Person detected. Car detected"},
        {"everywhere", {v(""), v(p), v(""), v(p), v(c), v("")}, "2 Person detected. Car detected"},
        {"only empty ones", {v(""), v(std::nullopt), v("")}, ""},
        {"one empty", {v("")}, ""},
        // Another type's texts never join, empty or not.
        {"beside events", {match("event", ""), v(p), match("event", "Car detected")}, "Person detected"},
    };
    for (const auto& r : rows) EXPECT_EQ(reports::generate_description(r.predictions, "violation"), r.want) << r.name;
}

TEST(Reports, ReportedRecordsLoseTheirDescriptionInTheFramesListToo) {
    std::vector<Record> frame = {match("event", "A"), match("count", "C"), match("violation", "V"),
                                 match("event", "B")};
    const Record events = reports::take_reported(frame, "event");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_FALSE(events[0].contains("description"));
    EXPECT_EQ(events[1]["reporting_type"], "event");
    EXPECT_FALSE(frame[0].contains("description"));
    EXPECT_FALSE(frame[3].contains("description"));
    EXPECT_TRUE(frame[1].contains("description"));  // counts keep theirs
    EXPECT_TRUE(frame[2].contains("description"));
    // A match without its type cannot be judged.
    std::vector<Record> broken = {Record{{"description", "x"}}};
    EXPECT_THROW(reports::take_reported(broken, "event"), LookupError);
}

TEST(Reports, FootageWishOfAnyMatch) {
    EXPECT_TRUE(reports::wants_footage({match("violation", "V"), match("event", "E", {{"need_footage", true}})}));
    EXPECT_FALSE(reports::wants_footage({match("violation", "V", {{"need_footage", ""}})}));
    EXPECT_FALSE(reports::wants_footage({}));
}

Record counted(const Record& object_id, const char* direction, int rule_index = 0, const char* weight = "w-1") {
    return match("count", "C",
                 {{"object_id", object_id},
                  {"weight_id", weight},
                  {"extraData", {{"label", "line"}, {"direction", direction}}},
                  {"rule_set_id", "rs-1"},
                  {"rule_index", rule_index},
                  {"rule_name", "Count"}});
}

TEST(Reports, ObjectCountGroups) {
    struct Row {
        const char* name;
        std::vector<Record> predictions;
        std::vector<std::pair<int, std::string>> groups;  // count and direction, in order
    };
    const Record a = counted(0, "in");
    const Record b = counted(0, "out");
    const std::vector<Row> rows = {
        {"none of type count", {match("event", "E")}, {}},
        {"count without zone data", {match("count", "C")}, {}},
        {"three equal", {a, a, a}, {{3, "in"}}},
        {"directions", {a, b}, {{1, "in"}, {1, "out"}}},
        {"A B A", {a, b, a}, {{2, "in"}, {1, "out"}}},
        {"two rules", {counted(0, "in", 0), counted(0, "in", 1)}, {{1, "in"}, {1, "in"}}},
        {"two weights", {counted(0, "in", 0, "w-1"), counted(0, "in", 0, "w-2")}, {{1, "in"}, {1, "in"}}},
        {"a number never equals a text", {counted(0, "in"), counted("0", "in")}, {{1, "in"}, {1, "in"}}},
    };
    for (const auto& r : rows) {
        const auto counts = reports::object_counts(r.predictions, {});
        ASSERT_EQ(counts.size(), r.groups.size()) << r.name;
        for (std::size_t i = 0; i < counts.size(); ++i) {
            EXPECT_EQ(counts[i]["object_count"], r.groups[i].first) << r.name;
            EXPECT_EQ(counts[i]["direction"], r.groups[i].second) << r.name;
        }
    }
    // The report's keys, in their order.
    const auto one = reports::object_counts({a}, {});
    EXPECT_EQ(one[0].dump(), Record({{"object_count", 1}, {"object_id", 0}, {"object_name", "person"},
                                     {"weight_id", "w-1"}, {"direction", "in"}, {"rule_set_id", "rs-1"},
                                     {"rule_index", 0}, {"rule_name", "Count"}})
                                 .dump());
}

TEST(Reports, CountsOfAZoneAreSkippedAndABrokenMatchFailsTheFrame) {
    std::vector<Record> told;
    Record zone_count = counted(0, "in");
    zone_count["extraData"] = {{"label", "zone"}};
    const auto counts =
        reports::object_counts({counted(0, "in"), zone_count}, [&](const Record& m) { told.push_back(m); });
    EXPECT_EQ(counts.size(), 1u);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0]["extraData"]["label"], "zone");
    // A null zone setting has no direction either.
    Record null_extra = counted(0, "in");
    null_extra["extraData"] = nullptr;
    EXPECT_TRUE(reports::object_counts({null_extra}, {}).empty());
    // A counted match without a rule name: no group of the frame is returned.
    Record broken = counted(0, "in");
    broken.erase("rule_name");
    EXPECT_THROW(reports::object_counts({counted(0, "out"), broken}, {}), LookupError);
}

}  // namespace
}  // namespace tavik
