#include "common/record.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace tavik::record {
namespace {

const Record kCamera = Record::parse(R"({
    "id": "cam-1", "location_id": 7, "active": 1, "confidence": 0.5, "big": 18446744073709551615,
    "name": null, "rules_sets": [], "location": {}, "flag": true, "zero": 0.0
})");

TEST(RecordHelpers, RequiredKeys) {
    EXPECT_EQ(require(kCamera, "id"), "cam-1");
    EXPECT_TRUE(require(kCamera, "name").is_null());  // present but null is present
    try {
        require(kCamera, "stream_url");
        FAIL() << "no error";
    } catch (const LookupError& e) {
        EXPECT_STREQ(e.what(), "missing key 'stream_url'");
    }
    EXPECT_THROW(require(Record::array({1}), "id"), LookupError);
    EXPECT_THROW(require(Record(), "id"), LookupError);
}

TEST(RecordHelpers, PresentNullAndAbsentKeptApart) {
    EXPECT_TRUE(has(kCamera, "name"));
    EXPECT_FALSE(has(kCamera, "missing"));
    EXPECT_FALSE(has(Record("text"), "id"));

    EXPECT_FALSE(optional(kCamera, "name").has_value());
    EXPECT_FALSE(optional(kCamera, "missing").has_value());
    EXPECT_EQ(optional(kCamera, "location_id"), Record(7));

    EXPECT_TRUE(get(kCamera, "name", "fallback").is_null());
    EXPECT_EQ(get(kCamera, "missing", "fallback"), "fallback");
    EXPECT_TRUE(get(kCamera, "missing").is_null());
    EXPECT_EQ(get(Record::array(), "id", 3), 3);
}

TEST(RecordHelpers, TypedReads) {
    EXPECT_EQ(require_text(kCamera, "id"), "cam-1");
    EXPECT_EQ(require_int(kCamera, "location_id"), 7);
    EXPECT_DOUBLE_EQ(require_number(kCamera, "confidence"), 0.5);
    EXPECT_DOUBLE_EQ(require_number(kCamera, "active"), 1.0);
    EXPECT_THROW(require_text(kCamera, "missing"), LookupError);
    try {
        require_text(kCamera, "location_id");
        ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "key 'location_id' holds int where a text is needed");
    }
    EXPECT_THROW(require_int(kCamera, "confidence"), ValueError);
    EXPECT_THROW(require_int(kCamera, "big"), ValueError);
    EXPECT_THROW(require_int(kCamera, "flag"), ValueError);
    EXPECT_THROW(require_number(kCamera, "id"), ValueError);
    EXPECT_THROW(require_number(kCamera, "name"), ValueError);

    EXPECT_EQ(text_or(kCamera, "name", "Unknown"), "Unknown");  // null takes the default
    EXPECT_EQ(text_or(kCamera, "missing", "Unknown"), "Unknown");
    EXPECT_EQ(text_or(kCamera, "id", "Unknown"), "cam-1");
    EXPECT_THROW(text_or(kCamera, "active", ""), ValueError);
    EXPECT_EQ(int_or(kCamera, "missing", -1), -1);
    EXPECT_EQ(int_or(kCamera, "active", -1), 1);
    EXPECT_DOUBLE_EQ(number_or(kCamera, "missing", 0.4), 0.4);
    EXPECT_DOUBLE_EQ(number_or(kCamera, "confidence", 0.4), 0.5);
    EXPECT_TRUE(flag_or(kCamera, "missing", true));
    EXPECT_FALSE(flag_or(kCamera, "zero", true));
    EXPECT_TRUE(flag_or(kCamera, "flag", false));
    EXPECT_FALSE(flag_or(kCamera, "rules_sets", true));
}

TEST(RecordHelpers, Truthiness) {
    const std::pair<Record, bool> cases[] = {
        {nullptr, false},         {false, false},         {true, true},
        {0, false},               {0u, false},            {-1, true},
        {0.0, false},             {-0.0, false},          {0.1, true},
        {std::numeric_limits<double>::quiet_NaN(), true}, {"", false},
        {"0", true},              {Record::array(), false}, {Record::array({0}), true},
        {Record::object(), false}, {Record{{"k", nullptr}}, true},
        {Record::binary({}), false}, {Record::binary({0}), true},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(truthy(v), want) << v.dump();
}

TEST(RecordHelpers, TypeNames) {
    const std::pair<Record, const char*> cases[] = {
        {nullptr, "NoneType"}, {true, "bool"},     {3, "int"},
        {3u, "int"},           {2.5, "float"},     {"x", "str"},
        {Record::array(), "list"}, {Record::object(), "dict"}, {Record::binary({}), "bytes"},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(type_name(v), want);
}

TEST(RecordHelpers, EqualityByValueAcrossNumberKindsAndKeyOrder) {
    struct Case {
        Record a, b;
        bool equal;
    };
    const Case cases[] = {
        {1, 1.0, true},
        {true, 1, true},
        {false, 0.0, true},
        {true, 2, false},
        {"1", 1, false},
        {nullptr, false, false},
        {nullptr, nullptr, true},
        {"a", "a", true},
        {9007199254740993, 9007199254740992, false},  // beyond 2^53
        {Record::array({1, true}), Record::array({1.0, 1}), true},
        {Record::array({1}), Record::array({1, 2}), false},
        {Record{{"a", 1}, {"b", 2}}, Record{{"b", 2}, {"a", 1.0}}, true},
        {Record{{"a", 1}}, Record{{"b", 1}}, false},
        {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(equals(c.a, c.b), c.equal) << c.a.dump() << " vs " << c.b.dump();
        EXPECT_EQ(equals(c.b, c.a), c.equal) << c.b.dump() << " vs " << c.a.dump();
    }
}

}  // namespace
}  // namespace tavik::record
