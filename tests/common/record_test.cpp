/*
 * Checks the helpers that read JSON records: lookups by key, typed reads with and without
 * defaults, truthiness, type names, equality by value and ids turned into keys. Most lookups go
 * against one constant record, kCamera, whose fields are chosen to hit the borders between null,
 * absent, wrong type and out of range. The parse_json tests use the library's plain reader as the
 * reference, for values, key order and error texts alike. The nesting limit is the one place where
 * the two readers are expected to differ.
 */
#include "common/record.hpp"

#include <limits>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tavik::record {
namespace {

// The value of "big" is 2^64 - 1, which the library stores as an unsigned integer, above the
// largest signed 64-bit one. "active" is the integer 1 while "flag" is a real boolean, so the
// typed reads can tell the two apart.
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
    // A record that is no object has no keys, so an array and a null record give the same
    // LookupError as an absent key.
    EXPECT_THROW(require(Record::array({1}), "id"), LookupError);
    EXPECT_THROW(require(Record(), "id"), LookupError);
}

TEST(RecordHelpers, PresentNullAndAbsentKeptApart) {
    EXPECT_TRUE(has(kCamera, "name"));
    EXPECT_FALSE(has(kCamera, "missing"));
    EXPECT_FALSE(has(Record("text"), "id"));

    // optional folds null and absent into one empty result, whereas get below takes its default
    // for an absent key alone and hands a present null back as null.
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
    // An integer is accepted where a number is needed, here 1 read as 1.0; the reverse is refused
    // below, where require_int throws on 0.5.
    EXPECT_DOUBLE_EQ(require_number(kCamera, "active"), 1.0);
    EXPECT_THROW(require_text(kCamera, "missing"), LookupError);
    try {
        require_text(kCamera, "location_id");
        ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "key 'location_id' holds int where a text is needed");
    }
    EXPECT_THROW(require_int(kCamera, "confidence"), ValueError);
    // 18446744073709551615 does not fit a signed 64-bit integer, so the read throws instead of
    // wrapping round to -1.
    EXPECT_THROW(require_int(kCamera, "big"), ValueError);
    // A boolean is no integer for a typed read, although equals treats true and 1 as equal.
    EXPECT_THROW(require_int(kCamera, "flag"), ValueError);
    EXPECT_THROW(require_number(kCamera, "id"), ValueError);
    EXPECT_THROW(require_number(kCamera, "name"), ValueError);

    EXPECT_EQ(text_or(kCamera, "name", "Unknown"), "Unknown");  // null takes the default
    EXPECT_EQ(text_or(kCamera, "missing", "Unknown"), "Unknown");
    EXPECT_EQ(text_or(kCamera, "id", "Unknown"), "cam-1");
    // The default stands in for null and absent keys, not for a value of the wrong type: the
    // integer 1 still throws.
    EXPECT_THROW(text_or(kCamera, "active", ""), ValueError);
    EXPECT_EQ(int_or(kCamera, "missing", -1), -1);
    EXPECT_EQ(int_or(kCamera, "active", -1), 1);
    EXPECT_DOUBLE_EQ(number_or(kCamera, "missing", 0.4), 0.4);
    EXPECT_DOUBLE_EQ(number_or(kCamera, "confidence", 0.4), 0.5);
    EXPECT_TRUE(flag_or(kCamera, "missing", true));
    // flag_or judges a present value by its truthiness, so 0.0 here and the empty list below give
    // false although the default is true.
    EXPECT_FALSE(flag_or(kCamera, "zero", true));
    EXPECT_TRUE(flag_or(kCamera, "flag", false));
    EXPECT_FALSE(flag_or(kCamera, "rules_sets", true));
}

TEST(RecordHelpers, Truthiness) {
    // Numbers are false when they equal zero, which NaN does not. Texts, lists, objects and
    // binaries go by size: "0" has one character and the list holding 0 has one element, so both
    // are true.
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
    // 9007199254740993 is 2^53 + 1. Compared as doubles, both numbers of that row would round to
    // 2^53 and look equal, so integers must be compared as integers. NaN differs even from itself.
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
        // Checked the other way round as well, since an answer that depends on which side holds
        // the integer or the boolean would pass one order and fail the other.
        EXPECT_EQ(equals(c.b, c.a), c.equal) << c.b.dump() << " vs " << c.a.dump();
    }
}

// Ids as keys agree with equality: numbers by value, texts apart from numbers.
TEST(RecordHelpers, IdKeysAreOneForEqualValuesOnly) {
    // Each inner list holds JSON spellings of one value, and different lists must give different
    // keys. The number 1 and the text "1" are therefore in separate lists, as are the texts "1"
    // and "1.0".
    const std::vector<std::vector<const char*>> same = {
        {"1", "1.0", "1e0", "10e-1"}, {"0", "-0.0", "0.0"}, {"-7", "-7.0"}, {R"("1")"}, {R"("1.0")"}, {"1.5", "15e-1"},
        {"9007199254740992", "9007199254740992.0"}, {"18446744073709551615"}};
    std::vector<std::string> keys;
    for (const auto& group : same) {
        const std::string key = id_key(Record::parse(group[0]));
        for (const char* id : group) {
            EXPECT_EQ(id_key(Record::parse(id)), key) << id;
            EXPECT_TRUE(equals(Record::parse(id), Record::parse(group[0]))) << id;
        }
        // The key is compared with those of the earlier groups before it is added, so every pair
        // of groups is compared once.
        for (const auto& other : keys) EXPECT_NE(key, other) << group[0];
        keys.push_back(key);
    }
}

// Outside JSON read as the library reads it without limits, plus the nesting cap.
TEST(ParseJson, ReadsWhatThePlainReaderReads) {
    // A hundred entries go under 40 names, so names repeat: "k3" is written for i = 3, 43 and 83
    // and once more as "last", and must end with that last value in its first place.
    const std::string many_keys = [] {
        std::string t = "{";
        for (int i = 0; i < 100; ++i) t += fmt::format(R"("k{}": {}, )", i % 40, i);
        return t + R"("k3": "last", "z": [1, {"y": null}]})";
    }();
    const char* texts[] = {
        R"({"b": 1, "a": [true, false, null, 1.5, -2, 18446744073709551615, "t\u00e9\"x"], "c": {}})",
        R"([[], {}, [{}], {"a": {"b": {"c": []}}}])",
        R"({"a": 1, "b": 2, "a": 3})",  // a repeated key keeps its first place and the last value
        R"("only a text")",
        "  42  ",
        many_keys.c_str(),
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const Record got = parse_json(text);
        const Record plain = Record::parse(text);
        EXPECT_EQ(got, plain);
        EXPECT_EQ(got.dump(), plain.dump());  // key order too
    }
}

TEST(ParseJson, RefusesWhatIsNotJsonAsThePlainReaderDoes) {
    for (const char* text : {"", "{", R"({"a" 1})", "[1,]", "[1] 2", R"(["\x"])", "1e999999"}) {
        SCOPED_TRACE(text);
        std::string plain_error;
        try {
            const Record ignored = Record::parse(text);
        } catch (const Record::exception& e) {
            plain_error = e.what();
        }
        // Makes sure that the plain reader did refuse the text; without this a text that it
        // accepts would be compared against an empty message.
        ASSERT_FALSE(plain_error.empty());
        try {
            const Record ignored = parse_json(text);
            ADD_FAILURE() << "read";
        } catch (const Record::exception& e) {
            EXPECT_EQ(std::string(e.what()), plain_error);
        }
    }
}

TEST(ParseJson, NestingIsCountedAsItOpens) {
    // Puts `depth` openings and as many closings round a 0: depth 3 with square brackets gives
    // [[[0]]].
    const auto nested = [](int depth, const char* open, const char* close) {
        std::string t;
        for (int i = 0; i < depth; ++i) t += open;
        t += "0";
        for (int i = 0; i < depth; ++i) t += close;
        return t;
    };
    // The limit itself is still allowed: kMaxNesting levels are read, and one more is refused
    // below.
    EXPECT_NO_THROW((void)parse_json(nested(kMaxNesting, "[", "]")));
    EXPECT_NO_THROW((void)parse_json(nested(kMaxNesting, R"({"a":)", "}")));
    // The third text keeps its kMaxNesting + 1 opening brackets and then breaks off into garbage.
    // A reader that checked depth after parsing would report a syntax error there and not a
    // NestingError.
    for (const std::string& deep : {nested(kMaxNesting + 1, "[", "]"), nested(kMaxNesting + 1, R"({"a":)", "}"),
                                    // refused as it opens: what follows is never read
                                    nested(kMaxNesting + 1, "[", "]").substr(0, kMaxNesting + 1) + "garbage"}) {
        try {
            const Record ignored = parse_json(deep);
            ADD_FAILURE() << "read";
        } catch (const NestingError& e) {
            EXPECT_EQ(std::string(e.what()), "JSON nested deeper than 512 levels");
        }
    }
    // Brackets inside texts are no nesting.
    const std::string in_text = "[\"" + std::string(4 * kMaxNesting, '[') + "\\\"{\"]";
    // The text decodes to 4 * kMaxNesting brackets plus two characters, the escaped quote and the
    // brace. A counter that took the escaped quote for the end of the text would go wrong from
    // there on.
    EXPECT_EQ(parse_json(in_text).at(0).get<std::string>().size(), 4 * kMaxNesting + 2);
}

}  // namespace
}  // namespace tavik::record
