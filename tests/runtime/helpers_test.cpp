/*
 * Checks the helper functions by calling them on small hand-built records and comparing against
 * exact texts, byte counts, addresses or error types. The size tests work out the expected bytes
 * from the live capacities of the same record they measure, so they don't depend on how a
 * container grows. The lookup tests compare pointers, because a hit has to be the element inside
 * the list and a miss the caller's own fallback. Console output is caught through a process-wide
 * mirror that must be unset before the vector it fills goes away.
 */
#include "runtime/helpers.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "common/console.hpp"

namespace tavik {
namespace {

TEST(SizeofFmt, Table) {
    // The unit is picked before rounding: 1048575 is still below 1024 * 1024, so it stays in KB
    // and rounds up to 1024.0. YB is the last unit, so 2^90 shows as 1024.0 YB. The sign doesn't
    // affect the choice of unit.
    const std::pair<double, const char*> cases[] = {
        {0, "0.0 B"},
        {1023, "1023.0 B"},
        {1024, "1.0 KB"},
        {1280, "1.2 KB"},  // the tie 1.25 goes to the even digit
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {-2048, "-2.0 KB"},
        {std::ldexp(1.0, 80), "1.0 YB"},
        {std::ldexp(1.0, 90), "1024.0 YB"},
        {std::ldexp(1.0, 100), "1048576.0 YB"},
        {0.5, "0.5 B"},
    };
    for (const auto& [num, want] : cases) EXPECT_EQ(sizeof_fmt(num), want) << num;
}

TEST(GetSize, ShallowSizesAddUp) {
    const std::size_t node = sizeof(Record);
    EXPECT_EQ(std::get<std::size_t>(get_size(Record(5))), node);
    EXPECT_EQ(std::get<std::size_t>(get_size(Record(nullptr))), node);
    // A short text sits inside the string object, so no heap buffer is added; the 100-character
    // one below adds its capacity plus the closing NUL.
    EXPECT_EQ(std::get<std::size_t>(get_size(Record("short"))), node + sizeof(std::string));
    const Record long_text(std::string(100, 'x'));
    const auto& text = long_text.get_ref<const std::string&>();
    EXPECT_EQ(std::get<std::size_t>(get_size(long_text)),
              node + sizeof(std::string) + text.capacity() + 1);
    EXPECT_EQ(std::get<std::size_t>(get_size(Record::object())), node + sizeof(Record::object_t));
    const Record bytes = Record::binary(std::vector<std::uint8_t>(1000, 0));
    EXPECT_EQ(std::get<std::size_t>(get_size(bytes)),
              node + sizeof(Record::binary_t) + bytes.get_binary().capacity());

    Record rec = Record::object();
    // Forty characters are too long for a string's inline buffer, so the key's heap bytes must
    // show up in the sum.
    rec[std::string(40, 'k')] = Record::array({1, 2});
    const auto& storage = rec.get_ref<const Record::object_t&>();
    const auto& key = storage.begin()->first;
    const auto& list = rec.begin().value();
    // In order: the outer node and its object, the entry slots, the key's heap text, then the
    // list's node, array and slots, and last its two integers. The key's string object is already
    // part of its entry slot.
    const std::size_t want = node + sizeof(Record::object_t) +
                             storage.capacity() * sizeof(Record::object_t::value_type) +
                             key.capacity() + 1 + node + sizeof(Record::array_t) +
                             list.get_ref<const Record::array_t&>().capacity() * node + 2 * node;
    EXPECT_EQ(std::get<std::size_t>(get_size(rec)), want);
    EXPECT_EQ(std::get<std::string>(get_size(rec, nullptr, true)),
              sizeof_fmt(static_cast<double>(want)));
}

TEST(GetSize, SeenSetSharedAcrossMeasurements) {
    const Record rec = Record::parse(R"({"a": [1, {"b": "text"}], "c": null})");
    SeenSet seen;
    const auto first = std::get<std::size_t>(get_size(rec, &seen));
    EXPECT_GT(first, 0u);
    EXPECT_TRUE(seen.count(&rec));
    // The set holds addresses, so this works only because const indexing returns the stored node
    // and not a copy.
    EXPECT_TRUE(seen.count(&rec["a"][1]["b"]));
    EXPECT_TRUE(seen.count(&rec["c"]));
    // Every node and every key text: 6 nodes, 3 keys.
    EXPECT_EQ(seen.size(), 9u);

    // Already measured: the integer 0, even when a text was asked for.
    EXPECT_EQ(std::get<std::size_t>(get_size(rec, &seen, true)), 0u);
    EXPECT_EQ(std::get<std::size_t>(get_size(rec["a"], &seen)), 0u);

    // A part measured first is not counted again within the whole.
    SeenSet partial;
    // The list under "a" goes in first; the second pass then adds only the rest, such as the root,
    // the key texts "a" and "c" and the null.
    const auto part = std::get<std::size_t>(get_size(rec["a"], &partial));
    EXPECT_EQ(part + std::get<std::size_t>(get_size(rec, &partial)), first);
}

TEST(GetSize, DeepNestingDoesNotExhaustTheStack) {
    constexpr int kDepth = 100000;
    const Record deep = Record::parse(std::string(kDepth, '[') + std::string(kDepth, ']'));
    const auto size = std::get<std::size_t>(get_size(deep));
    // A lower bound only, since the slots of each outer array come on top.
    EXPECT_GE(size, kDepth * (sizeof(Record) + sizeof(Record::array_t)));
}

TEST(PrintNestedTypes, OneLinePerKeyNestedRightAfterItsKey) {
    std::vector<std::string> lines;
    console::set_mirror([&](std::string_view line) { lines.emplace_back(line); });
    print_nested_types(Record::object());
    EXPECT_TRUE(lines.empty());
    // Keys come out in the order written, not sorted, and an empty list still gets its line.
    print_nested_types(Record::parse(
        R"({"camera": {"id": 5}, "fps": 2.5, "name": "gate", "on": true, "zones": [],
            "meta": null, "deep": {"a": {"b": "x"}, "c": 1}})"));
    console::set_mirror(nullptr);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "camera: <class 'dict'>",
                         "id: <class 'int'>",
                         "fps: <class 'float'>",
                         "name: <class 'str'>",
                         "on: <class 'bool'>",
                         "zones: <class 'list'>",
                         "meta: <class 'NoneType'>",
                         "deep: <class 'dict'>",
                         "a: <class 'dict'>",
                         "b: <class 'str'>",
                         "c: <class 'int'>",
                     }));
    EXPECT_THROW(print_nested_types(Record()), ValueError);
    EXPECT_THROW(print_nested_types(Record::array({1})), ValueError);
}

TEST(GetItemByKeyValue, FirstMatchItselfOrTheDefault) {
    Record items = Record::parse(
        R"([{"id": 1, "name": "a"}, {"id": 2.0, "name": "b"}, {"id": 2, "name": "c"}])");
    const Record fallback = "none";
    // With nothing to search the result is the fallback pointer itself, or null when none is
    // given.
    EXPECT_EQ(get_item_by_key_value(Record::array(), "id", 1, &fallback), &fallback);
    EXPECT_EQ(get_item_by_key_value(Record::array(), "id", 1), nullptr);

    const Record& view = items;
    EXPECT_EQ(get_item_by_key_value(view, "id", 2), &view[1]);  // 2.0 == 2, first match
    EXPECT_EQ(get_item_by_key_value(view, "id", true), &view[0]);  // True == 1
    EXPECT_EQ(get_item_by_key_value(view, "name", "z", &fallback), &fallback);

    Record* found = get_item_by_key_value(items, "name", "c");
    ASSERT_NE(found, nullptr);
    (*found)["seen"] = true;  // the item itself, not a copy
    EXPECT_EQ(items[2]["seen"], true);

    const Record rows = Record::parse(R"([[1, "x"], [2, "y"]])");
    // Negative indexes count from the end: -1 picks "x" in the first row and "y" in the second.
    EXPECT_EQ(get_item_by_key_value(rows, -1, "y"), &rows[1]);
    EXPECT_EQ(get_item_by_key_value(rows, 0, 1), &rows[0]);
    EXPECT_EQ(get_item_by_key_value(rows, Record::parse("1"), "y"), &rows[1]);
}

TEST(GetItemByKeyValue, LookupErrorsStopTheSearch) {
    // The second item would match, but the first lacks the key and the search must throw there
    // instead of skipping it.
    const Record lacking = Record::parse(R"([{"name": "a"}, {"id": 1}])");
    try {
        get_item_by_key_value(lacking, "id", 1);
        FAIL() << "no error";
    } catch (const LookupError& e) {
        EXPECT_STREQ(e.what(), "missing key 'id'");
    }
    EXPECT_THROW(get_item_by_key_value(Record::parse("[[1], [1, 2]]"), 1, 2), LookupError);
    // A row of two accepts indexes -2 to 1, so -3 is out of range.
    EXPECT_THROW(get_item_by_key_value(Record::parse("[[1, 2]]"), -3, 1), LookupError);
    EXPECT_THROW(get_item_by_key_value(Record::parse("[[1, 2]]"), "id", 1), ValueError);
    EXPECT_THROW(get_item_by_key_value(Record::parse("[5]"), "id", 5), ValueError);
    EXPECT_THROW(get_item_by_key_value(Record::parse(R"({"id": 1})"), "id", 1), ValueError);
    // An integer key is not turned into the text "0", so the object counts as lacking it.
    EXPECT_THROW(get_item_by_key_value(Record::parse(R"([{"0": 1}])"), 0, 1), LookupError);
}

}  // namespace
}  // namespace tavik
