/*
 * Checks the size-limited list and set through their contents, order, size and printed form. The
 * list keeps duplicates and drops its oldest item, while the set moves a repeated item to the
 * newest place before eviction is decided. Both print in the style of Python literals, and both
 * refuse additions when the limit is zero or negative.
 */
#include "common/bounded.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavik {
namespace {

// Copies in iteration order, so comparisons check order as well as contents.
template <class C>
std::vector<typename C::const_iterator::value_type> items(const C& c) {
    return {c.begin(), c.end()};
}

TEST(LimitedList, KeepsTheMostRecentInOrder) {
    LimitedList<int> list(3);
    for (int i : {1, 2, 3, 4}) list.add(i);
    EXPECT_EQ(items(list), (std::vector<int>{2, 3, 4}));
    list.add(4);
    EXPECT_EQ(items(list), (std::vector<int>{3, 4, 4}));  // duplicates kept, oldest dropped
    EXPECT_TRUE(list.contains(3));
    EXPECT_FALSE(list.contains(2));
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(list.str(), "LimitedList([3, 4, 4])");

    // With a limit of one, each add replaces the item before it, equal or not.
    LimitedList<std::string> one(1);
    for (const char* s : {"a", "b", "b", "c"}) {
        one.add(s);
        EXPECT_EQ(one.size(), 1u);
    }
    EXPECT_EQ(one.str(), "LimitedList(['c'])");

    LimitedList<double> times(10);
    EXPECT_EQ(times.str(), "LimitedList([])");
    for (int i = 0; i < 25; ++i) {
        times.add(0.1 * i);
        EXPECT_LE(times.size(), 10u);
    }
    // The last ten of 25 values remain, 1.5 to 2.4, and their mean is 1.95. The tolerance absorbs
    // floating-point rounding.
    double sum = 0;
    for (double t : times) sum += t;
    EXPECT_NEAR(sum / static_cast<double>(times.size()), 1.95, 1e-9);

    LimitedList<double> shown(3);
    // Whole doubles keep their ".0" and small ones use a two-digit exponent.
    for (double d : {0.1, 2.0, 1e-05}) shown.add(d);
    EXPECT_EQ(shown.str(), "LimitedList([0.1, 2.0, 1e-05])");
}

TEST(LimitedSet, RenewsOnReAddAndEvictsTheOldestAdd) {
    LimitedSet<std::string> set(3);
    for (const char* s : {"a", "b", "c", "a", "d"}) set.add(s);
    EXPECT_EQ(items(set), (std::vector<std::string>{"c", "a", "d"}));  // b went: a was renewed
    EXPECT_FALSE(set.contains("b"));
    EXPECT_TRUE(set.contains("a"));
    EXPECT_EQ(set.str(), "LimitedSet(['c', 'a', 'd'])");

    set.add("c");  // full, held: nothing evicted, size unchanged
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(items(set), (std::vector<std::string>{"a", "d", "c"}));

    // Adding 7 again only renews it; 8 then evicts it.
    LimitedSet<int> one(1);
    for (int i : {7, 7, 8}) one.add(i);
    EXPECT_EQ(items(one), (std::vector<int>{8}));
    EXPECT_EQ(one.str(), "LimitedSet([8])");
    EXPECT_EQ(LimitedSet<int>(5).str(), "LimitedSet([])");

    LimitedSet<std::string> quoted(2);
    // Text holding an apostrophe is printed in double quotes instead of single ones.
    quoted.add("it's");
    EXPECT_EQ(quoted.str(), "LimitedSet([\"it's\"])");
}

TEST(LimitedSet, TrackIdsAtTheRuleEnginesLimit) {
    LimitedSet<std::string> ids(5000);
    // Of 20000 distinct ids the last 5000 stay, so 15000 is the oldest survivor and 14999 the
    // newest one evicted.
    for (int i = 0; i < 20000; ++i) ids.add("track-" + std::to_string(i));
    EXPECT_EQ(ids.size(), 5000u);
    EXPECT_FALSE(ids.contains("track-14999"));
    EXPECT_TRUE(ids.contains("track-15000"));
    EXPECT_TRUE(ids.contains("track-19999"));
}

TEST(BoundedCollections, LimitZeroOrLessRefusesEveryAdd) {
    for (long long limit : {0LL, -1LL}) {
        LimitedList<int> list(limit);
        EXPECT_THROW(list.add(1), LookupError);
        EXPECT_EQ(list.size(), 0u);
        LimitedSet<int> set(limit);
        EXPECT_THROW(set.add(1), LookupError);
        // The second attempt shows that the refused value was not stored, since a held value would
        // count as a renewal.
        EXPECT_THROW(set.add(1), LookupError);
        EXPECT_EQ(set.size(), 0u);
        EXPECT_FALSE(set.contains(1));
    }
}

}  // namespace
}  // namespace tavik
