/*
 * Pins down the exact text type_swaps gives for small messages. Each test turns the returned list
 * into a map through by_where, looks cases up by label and compares whole texts, so a change to
 * any other field would show too. The map's size then proves that no case is lost or extra.
 */
#include "tests/support/type_swap.hpp"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

namespace tavik::test {
namespace {

using Json = nlohmann::ordered_json;

std::map<std::string, std::string> by_where(const Json& message) {
    std::map<std::string, std::string> out;
    for (auto& s : type_swaps(message)) {
        // A repeated label would overwrite the earlier case and shrink the map, so it is reported
        // here by name; the loop still goes on.
        EXPECT_FALSE(out.count(s.where)) << s.where;
        out[s.where] = std::move(s.text);
    }
    return out;
}

TEST(TypeSwaps, EveryFieldNestedOrListedGetsEachShape) {
    const auto swaps = by_where(Json::parse(R"({"a":1,"b":{"c":"x"},"d":[true,{"e":null}]})"));
    // a, b, b.c, d, d[0], d[1], d[1].e: seven fields, seven shapes each.
    EXPECT_EQ(swaps.size(), 7u * 7u);
    EXPECT_EQ(swaps.at("a <- null"), R"({"a":null,"b":{"c":"x"},"d":[true,{"e":null}]})");
    EXPECT_EQ(swaps.at("b.c <- object"), R"({"a":1,"b":{"c":{"a":1}},"d":[true,{"e":null}]})");
    EXPECT_EQ(swaps.at("d[1].e <- array"), R"({"a":1,"b":{"c":"x"},"d":[true,{"e":[1]}]})");
    EXPECT_EQ(swaps.at("d[0] <- number"), R"({"a":1,"b":{"c":"x"},"d":[5,{"e":null}]})");
    EXPECT_EQ(swaps.at("b <- text"), R"({"a":1,"b":"x","d":[true,{"e":null}]})");
    // The big ones are valid JSON of their shape, written as text.
    const auto huge = Json::parse(swaps.at("a <- huge text"));
    EXPECT_EQ(huge["a"].get_ref<const std::string&>().size(), std::size_t{1} << 20);
    // Checked by bracket counts and both ends: 16 characters of prefix plus 5 brackets make 21,
    // and 5 brackets plus 24 of suffix make 29.
    const auto& deep = swaps.at("b.c <- deep value");
    EXPECT_EQ(std::count(deep.begin(), deep.end(), '['), 100000 + 1);  // and "d"'s
    EXPECT_EQ(std::count(deep.begin(), deep.end(), ']'), 100000 + 1);
    EXPECT_EQ(deep.substr(0, 21), R"({"a":1,"b":{"c":[[[[[)");
    EXPECT_EQ(deep.substr(deep.size() - 29), R"(]]]]]},"d":[true,{"e":null}]})");
}

TEST(TypeSwaps, JsonHeldInATextIsSwappedInsideAndWrittenBackAsText) {
    const Json frame = {{"event", "pusher:connection_established"}, {"data", R"({"socket_id":"1.2"})"}};
    const auto swaps = by_where(frame);
    EXPECT_EQ(swaps.at("data.socket_id <- number"),
              R"({"event":"pusher:connection_established","data":"{\"socket_id\":5}"})");
    // The text is also swapped as a whole, besides the field inside it.
    EXPECT_TRUE(swaps.count("data <- object"));
    // event, data: 2 × 7; data.socket_id inside: 7.
    EXPECT_EQ(swaps.size(), 3u * 7u);
    // No fields, so no cases.
    EXPECT_TRUE(type_swaps(Json::object()).empty());
}

}  // namespace
}  // namespace tavik::test
