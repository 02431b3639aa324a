// The dashboard's model: feed frames, payload text, wrapping, layout and scrolling.
#include <malloc.h>

#include <algorithm>
#include <clocale>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/dashmodel.hpp"

namespace tavik::dash {
namespace {

using ::testing::ElementsAre;

// Checks the dashboard's model without a terminal: strings go in as frames or payloads, and the
// tests compare the styled lines, rectangles and scroll offsets that come out. DashModel sorts
// frames by topic into the panel texts, the log or the exit message. A payload becomes coloured
// lines through styled, wrap cuts those at a width, and LogLines and StyledText hand out the cut
// lines by index at a width that can change later. Layout and scrolling work on row and column
// counts alone. The fixture sets the process's character locale once, before the first test, and
// the wide and combining character cases depend on it.
class Dash : public ::testing::Test {
protected:
    // Display widths follow the character table of a UTF-8 locale, as on the operator's terminal.
    static void SetUpTestSuite() { std::setlocale(LC_CTYPE, "C.UTF-8"); }
};

// Drops the styles so that a wrapping case compares characters only; how a style survives a cut is
// checked apart from this.
std::vector<std::wstring> plain_lines(const std::vector<Line>& lines) {
    std::vector<std::wstring> out;
    for (const auto& l : lines) out.push_back(plain(l));
    return out;
}

// Reads the log by index up to size(), which counts wrapped rows and not entries, so the same log
// gives another list after set_width.
std::vector<std::wstring> log_lines(const LogLines& log) {
    std::vector<std::wstring> out;
    for (std::size_t i = 0; i < log.size(); ++i) out.push_back(plain(log.line(i)));
    return out;
}

// The task queue's status text as the task-queue process writes it (twelve lines, eight
// trailing spaces, no final line feed).
const std::string kWorkerInfo =
    " \\\nWorker Size: 16\n \\\nTask Queue Size: 3\n \\\n"
    "Priority Queue Sizes: TaskPriority.HIGH: 2, TaskPriority.MEDIUM: 0, TaskPriority.LOW: 1\n \\\n"
    "Processed Tasks: 5\n \\\nFailed Tasks: 1\n \\\n        ";

TEST_F(Dash, FramesGoToTheirPanelOrTheLogByTheirWholeTopicWord) {
    DashModel m;
    EXPECT_EQ(m.worker_info(), "Worker Info");
    EXPECT_EQ(m.camera_workers_info(), "Camera Workers");
    using C = DashModel::Change;
    // The table runs in order through one model, so its effects add up and the checks after the
    // loop see the final state. "print " has a topic and an empty payload and still makes an
    // entry, while "print" without the space makes none.
    const std::pair<std::string, C> frames[] = {
        {"print [*] two  spaces [b]not markup[/b]", C::Log},
        {"print ", C::Log},
        {"print one\ntwo", C::Log},
        {"worker_info " + kWorkerInfo, C::WorkerInfo},
        {"camera_workers_info first", C::CameraWorkersInfo},
        {"camera_workers_info \x1b[93m[!] No running camera actors found.\x1b[0m", C::CameraWorkersInfo},
        // Frames that pass a prefix subscription but name no topic of ours.
        {"printx hello", C::None},
        {"worker_info2 x", C::None},
        {"stopping now", C::None},
        {"print", C::None},  // no space: no topic and payload
        {" print x", C::None},
    };
    for (const auto& [frame, change] : frames) EXPECT_EQ(m.on_frame(frame), change) << frame;

    EXPECT_EQ(m.worker_info(), kWorkerInfo);
    EXPECT_EQ(m.camera_workers_info(), "\x1b[93m[!] No running camera actors found.\x1b[0m");
    // An entry is a frame, not a row: the three print frames give four rows, as the empty payload
    // keeps a blank one and "one\ntwo" takes two.
    EXPECT_EQ(m.log().entries(), 3u);
    EXPECT_THAT(log_lines(m.log()), ElementsAre(L"[*] two  spaces [b]not markup[/b]", L"", L"one", L"two"));
    // Still unset although "stopping now" went through, so a word that merely begins like the stop
    // topic does not end the dashboard.
    EXPECT_EQ(m.exit_message(), std::nullopt);

    // Has to come after the other frames, because the model refuses everything once it has
    // stopped.
    EXPECT_EQ(m.on_frame("stop [*] Received stop signal!\n[*] Exiting..."), C::Stop);
    EXPECT_EQ(m.exit_message(), "[*] Received stop signal!\n[*] Exiting...");
    // Nothing after "stop" is taken.
    EXPECT_EQ(m.on_frame("print late"), C::None);
    EXPECT_EQ(m.on_frame("worker_info late"), C::None);
    EXPECT_EQ(m.worker_info(), kWorkerInfo);
}

TEST_F(Dash, PayloadColoursComeFromSgrCodesOnlyAndOtherSequencesAreDropped) {
    const Style plain_style{};
    struct Row {
        const char* name;
        std::string text;
        std::vector<Line> lines;
    };
    // Colours 30 to 37 map to 0 to 7 and 90 to 97 to 8 to 15, so 92 gives 10; -1 is the default
    // colour. In "38;2;1;2;3;1" the code 38 takes the next four numbers and only the last 1 means
    // bold. A tab after "ab" adds six spaces to reach column 8, and after "c" seven to reach 16.
    // Some literals are split because a hex escape would swallow a following letter such as b or
    // c. Empty text is one empty line, not none.
    const Row rows[] = {
        {"camera summary heading", "\x1b[92m[*] Running camera actors:\x1b[0m\n\nCamera ID: 5",
         {{{L"[*] Running camera actors:", {10, false}}}, {}, {{L"Camera ID: 5", plain_style}}}},
        {"bold green", "\x1b[1;32m[*] Started listening...\x1b[0m", {{{L"[*] Started listening...", {2, true}}}}},
        {"the agent's colours", "\x1b[91mA\x1b[93mB\x1b[94mC\x1b[96mD\x1b[36mE\x1b[31mF\x1b[33mG\x1b[39mH",
         {{{L"A", {9, false}}, {L"B", {11, false}}, {L"C", {12, false}}, {L"D", {14, false}}, {L"E", {6, false}},
           {L"F", {1, false}}, {L"G", {3, false}}, {L"H", plain_style}}}},
        {"colour carries over line feeds", "\x1b[91mred\nstill\x1b[0m after",
         {{{L"red", {9, false}}}, {{L"still", {9, false}}, {L" after", plain_style}}}},
        {"bare reset and bold off", "\x1b[1;91mx\x1b[22my\x1b[mz",
         {{{L"x", {9, true}}, {L"y", {9, false}}, {L"z", plain_style}}}},
        {"256 and true colour ignored with their arguments", "\x1b[38;5;196ma\x1b[38;2;1;2;3;1mb",
         {{{L"a", plain_style}, {L"b", {-1, true}}}}},
        {"cursor, erase and private modes", "a\x1b[2Jb\x1b[10;5Hc\x1b[?1049hd\x1b[?25le",
         {{{L"abcde", plain_style}}}},
        {"title strings", "x\x1b]0;owned\x07y\x1b]2;t\x1b\\z\x1bP1$r\x1b\\!", {{{L"xyz!", plain_style}}}},
        {"two-byte escapes", "a\x1b" "cb\x1b(0c\x1b" "7d", {{{L"abcd", plain_style}}}},
        {"C1 controls", "a\xc2\x9b" "2Jb\xc2\x9d" "0;t\xc2\x9c" "c\xc2\x85", {{{L"abc", plain_style}}}},
        {"C0 controls", "a\rb\x08" "c\x07" "d\x7f", {{{L"abcd", plain_style}}}},
        {"tab to the next stop of eight", "ab\tc\t",
         {{{L"ab" + std::wstring(6, L' ') + L"c" + std::wstring(7, L' '), plain_style}}}},
        {"not UTF-8", "a\xff" "b\xc3", {{{L"a\uFFFDb\uFFFD", plain_style}}}},
        {"an escape cut off at the end", "ok\x1b[3", {{{L"ok", plain_style}}}},
        {"empty", "", {{}}},
    };
    for (const auto& r : rows) EXPECT_EQ(styled(r.text), r.lines) << r.name;
}

TEST_F(Dash, TheExitMessageKeepsOnlyTextColoursLineFeedsAndTabs) {
    EXPECT_EQ(terminal_safe("[*] Received stop signal!\n[*] Exiting..."), "[*] Received stop signal!\n[*] Exiting...");
    // Both colour codes and the tab stay. The title string, the erase sequence, the two-byte ESC
    // c, the carriage return and the erase sequence begun by a C1 byte all go, each together with
    // its arguments.
    EXPECT_EQ(terminal_safe("\x1b]0;x\x07\x1b[31mred\x1b[0m\x1b[2J\x1b" "c\tend\r\xc2\x9b" "2J"),
              "\x1b[31mred\x1b[0m\tend");
    // Valid multi-byte text passes unchanged, and the stray byte becomes the three bytes of
    // U+FFFD.
    EXPECT_EQ(terminal_safe("caf\xc3\xa9 \xff"), "caf\xc3\xa9 \xef\xbf\xbd");
}

TEST_F(Dash, LinesWrapAtTheWidthInTerminalColumns) {
    const Style red{9, false};
    struct Row {
        const char* name;
        Line line;
        int width;
        std::vector<std::wstring> pieces;
    };
    // At width 5 two wide characters fill four columns and the third would need a sixth, so the
    // piece ends one column short. A combining mark takes no column, so it fits even at width 1. A
    // width of 0 counts as 1, and an empty line still gives one piece.
    const Row rows[] = {
        {"fits", {{L"abcd", {}}}, 4, {L"abcd"}},
        {"cut", {{L"abcdefghij", {}}}, 4, {L"abcd", L"efgh", L"ij"}},
        {"spaces kept", {{L"ab  cd  ", {}}}, 4, {L"ab  ", L"cd  "}},
        {"wide characters take two columns", {{L"\u65e5\u672c\u8a9e", {}}}, 5, {L"\u65e5\u672c", L"\u8a9e"}},
        {"combining marks stay with their letter", {{L"e\u0301e\u0301", {}}}, 1, {L"e\u0301", L"e\u0301"}},
        {"empty", {}, 4, {L""}},
        {"width below one", {{L"ab", {}}}, 0, {L"a", L"b"}},
    };
    for (const auto& r : rows) EXPECT_EQ(plain_lines(wrap(r.line, r.width)), r.pieces) << r.name;

    // The cut falls inside the second span: its first letter joins "ab" to fill three columns, and
    // both halves of the span keep the red style.
    const auto pieces = wrap({{L"ab", {}}, {L"cde", red}}, 3);
    EXPECT_EQ(pieces, (std::vector<Line>{{{L"ab", {}}, {L"c", red}}, {{L"de", red}}}));
    EXPECT_EQ(columns({{L"ab", {}}, {L"\u65e5", red}}), 4);
}

// Rounding down leaves the remainder to the right half and the log: 25 rows by 81 columns have a
// body of 23, so 9 rows go on top, 14 to the log, and the halves are 40 and 41 wide. With 3 rows
// the only body row goes to the log, and with 2 the log is empty but header and footer remain.
TEST_F(Dash, LayoutSplitsTheBodyFortySixtyAndTheTopRowInHalves) {
    struct Row {
        int rows, cols;
        Rect header, worker, cameras, log, footer;
    };
    // Body = rows - 2; upper part = floor(body * 0.4); left half = floor(cols / 2).
    const Row rows[] = {
        {24, 80, {0, 0, 1, 80}, {1, 0, 8, 40}, {1, 40, 8, 40}, {9, 0, 14, 80}, {23, 0, 1, 80}},
        {40, 120, {0, 0, 1, 120}, {1, 0, 15, 60}, {1, 60, 15, 60}, {16, 0, 23, 120}, {39, 0, 1, 120}},
        {25, 81, {0, 0, 1, 81}, {1, 0, 9, 40}, {1, 40, 9, 41}, {10, 0, 14, 81}, {24, 0, 1, 81}},
        {3, 10, {0, 0, 1, 10}, {1, 0, 0, 5}, {1, 5, 0, 5}, {1, 0, 1, 10}, {2, 0, 1, 10}},
        {2, 10, {0, 0, 1, 10}, {1, 0, 0, 5}, {1, 5, 0, 5}, {1, 0, 0, 10}, {1, 0, 1, 10}},
    };
    for (const auto& r : rows) {
        const Layout l = layout(r.rows, r.cols);
        EXPECT_EQ(l.header, r.header) << r.rows << "x" << r.cols;
        EXPECT_EQ(l.worker, r.worker) << r.rows << "x" << r.cols;
        EXPECT_EQ(l.cameras, r.cameras) << r.rows << "x" << r.cols;
        EXPECT_EQ(l.log, r.log) << r.rows << "x" << r.cols;
        EXPECT_EQ(l.footer, r.footer) << r.rows << "x" << r.cols;
    }
}

TEST_F(Dash, TheLogFollowsItsNewestLinesUntilScrolledUp) {
    Scroll log(true);
    // Fewer lines than the view holds gives 0 and not a negative offset.
    EXPECT_EQ(log.top(3, 10), 0);
    EXPECT_EQ(log.top(100, 10), 90);
    log.by(-5, 100, 10);
    EXPECT_FALSE(log.following());
    EXPECT_EQ(log.top(100, 10), 85);
    EXPECT_EQ(log.top(120, 10), 85) << "new lines do not move a view scrolled up";
    log.by(-1000, 120, 10);
    EXPECT_EQ(log.top(120, 10), 0);
    // Overshooting stops at the last full view, 120 - 10 = 110, and reaching the end by scrolling
    // turns following on again, so at 130 lines the top moves to 120.
    log.by(1000, 120, 10);
    EXPECT_TRUE(log.following());
    EXPECT_EQ(log.top(130, 10), 120);
    log.to_start();
    EXPECT_EQ(log.top(130, 10), 0);
    log.to_end(130, 10);
    EXPECT_EQ(log.top(140, 10), 130);

    Scroll panel(false);
    EXPECT_EQ(panel.top(100, 10), 0);
    panel.by(5, 100, 10);
    EXPECT_EQ(panel.top(100, 10), 5);
    // A panel goes to the end once but does not stay with it: 20 more lines leave its top at 90,
    // where a following view would move to 110.
    panel.to_end(100, 10);
    EXPECT_FALSE(panel.following());
    EXPECT_EQ(panel.top(120, 10), 90);
    EXPECT_EQ(panel.top(50, 10), 40) << "a shorter text clamps the view";
}

TEST_F(Dash, TheLogKeepsItsNewestEntriesWrappedAtTheCurrentWidth) {
    // The limit counts entries and not rows, so five adds drop "one" and the two-row "two\nlines"
    // whole, and the three left take six rows at width 4.
    LogLines log(3);
    log.set_width(4);
    for (const char* e : {"one", "two\nlines", "three", "abcdefghi", "last"}) log.add(e);
    EXPECT_EQ(log.entries(), 3u);
    EXPECT_THAT(log_lines(log), ElementsAre(L"thre", L"e", L"abcd", L"efgh", L"i", L"last"));
    // Entries already held are wrapped again, so pieces cut at the narrower width join up.
    log.set_width(10);
    EXPECT_THAT(log_lines(log), ElementsAre(L"three", L"abcdefghi", L"last"));

    DashModel m;
    // The loop adds one entry more than the limit, which pushes out "0" and leaves "1" as the
    // oldest.
    for (int i = 0; i <= static_cast<int>(DashModel::kLogLimit); ++i) m.on_frame("print " + std::to_string(i));
    EXPECT_EQ(m.log().entries(), DashModel::kLogLimit);
    EXPECT_EQ(plain(m.log().line(0)), L"1");
    EXPECT_EQ(plain(m.log().line(m.log().size() - 1)), std::to_wstring(DashModel::kLogLimit));
}

TEST_F(Dash, StyledTextShowsAsTheLinesItWrapsInto) {
    const std::string payload = "\x1b[31mred \x1b[1mbold\x1b[0m plain\n\tx\n\n\u65e5\u672c\u8a9e end";
    StyledText t(payload, 6);
    // The same lines as the payload's styled lines cut at the width.
    std::vector<Line> expected;
    // Builds the expected rows from styled and wrap, so StyledText is held to the same cuts and
    // styles. A blank line counts too, since wrapping it gives one empty piece.
    for (const auto& l : styled(payload))
        for (auto& piece : wrap(l, 6)) expected.push_back(std::move(piece));
    ASSERT_EQ(t.size(), expected.size());
    for (std::size_t i = 0; i < t.size(); ++i) EXPECT_EQ(t.line(i), expected[i]) << i;
    t.set_width(100);
    EXPECT_EQ(t.size(), 4u);
    EXPECT_EQ(plain(t.line(1)), L"        x");
    EXPECT_EQ(t.line(0), (Line{{L"red ", {1, false}}, {L"bold", {1, true}}, {L" plain", {}}}));
}

TEST_F(Dash, TheLogHoldsAtMostItsBudgetWhateverThePayloadsHold) {
    // The payloads that cost most for their size: line feeds, a colour change per character,
    // tabs, wide characters; each well under the budget.
    std::string colours;
    while (colours.size() < 8000) colours += "\x1b[31ma\x1b[32mb";
    // Fifty rounds of these four come to about 1.3 million bytes of raw text, more than the budget
    // of 1,048,576, so entries have to be dropped even before the cost of holding lines and
    // styles.
    const std::vector<std::string> payloads = {std::string(8000, '\n'), colours, std::string(8000, '\t'),
                                               std::string(2000, ' ') + "\xe6\x97\xa5"};
    constexpr std::size_t kBudget = std::size_t(1) << 20;
    // Taken after the payloads are built, so their own memory does not count against the log.
    const std::size_t before = ::mallinfo2().uordblks;
    std::size_t in_use = 0;
    {
        LogLines log(DashModel::kLogLimit, kBudget);
        for (int i = 0; i < 200; ++i) {
            log.add(payloads[static_cast<std::size_t>(i) % payloads.size()]);
            // Keeps the highest reading over the adds, so a peak that later shrinks is still
            // caught.
            in_use = std::max(in_use, ::mallinfo2().uordblks - before);
        }
        EXPECT_LE(log.held_bytes(), kBudget);
        // With fewer entries than adds, the log must have dropped some. The last add has index
        // 199, and 199 % 4 = 3 picks the payload that ends in the wide character looked for below.
        EXPECT_LT(log.entries(), 200u);
        // The newest entry is the last one shown.
        EXPECT_EQ(plain(log.line(log.size() - 1)).back(), L'\u65e5');
        // A narrower width makes more rows out of the same entries, and the budget has to hold
        // after that as well.
        log.set_width(7);
        EXPECT_LE(log.held_bytes(), kBudget);
    }
    // What the heap really holds: the budget, and a little for the bookkeeping of allocations.
    EXPECT_LE(in_use, kBudget + kBudget / 4);
}

}  // namespace
}  // namespace tavik::dash
