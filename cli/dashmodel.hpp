#pragma once
// What the terminal dashboard shows, apart from drawing it: the frames of the UI feed turned
// into panel texts and a bounded log, payload text turned into coloured lines, the screen's
// layout and the scroll position of a view. Everything here is plain data and unit-tested;
// the ncurses screen only draws it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::dash {

// ---------------------------------------------------------------------------------------------
// Payload text

// The colours a payload may choose: the agent's console lines carry SGR codes only.
struct Style {
    int fg = -1;  // -1 the terminal's default, 0-7 the basic colours, 8-15 their bright forms
    bool bold = false;
    bool operator==(const Style&) const = default;
};

struct Span {
    std::wstring text;
    Style style;
    bool operator==(const Span&) const = default;
};
using Line = std::vector<Span>;

// Payload text as lines of styled spans. SGR sequences set the style (the style carries over
// line feeds, as on a terminal); every other escape or control sequence and every other
// control character is dropped, a tab becomes spaces to the next multiple of 8 and a byte
// that is no UTF-8 shows as U+FFFD. An empty text is one empty line.
std::vector<Line> styled(std::string_view text);

// The text with its SGR sequences, line feeds and tabs, and nothing else that could steer a
// terminal (the exit message, printed after leaving full-screen mode).
std::string terminal_safe(std::string_view text);

// Columns the line takes on a terminal.
int columns(const Line& line);
// The line cut into pieces of at most `width` columns (at least one piece).
std::vector<Line> wrap(const Line& line, int width);
// The characters of a line without their styles.
std::wstring plain(const Line& line);

// ---------------------------------------------------------------------------------------------
// Screen layout

struct Rect {
    int top = 0, left = 0, height = 0, width = 0;
    bool operator==(const Rect&) const = default;
};

// Header bar on the first row, footer bar on the last; of the rows between, the upper 40%
// (rounded down) hold the worker panel (left half, rounded down) and the camera panel (right),
// the rest the log at full width.
struct Layout {
    Rect header, worker, cameras, log, footer;
};
Layout layout(int rows, int cols);

// ---------------------------------------------------------------------------------------------
// Views

// The first shown line of a view of `total` lines in `height` rows. A view that follows its
// end shows the newest lines and keeps doing so as lines arrive; scrolling up stops that,
// reaching the end again resumes it.
class Scroll {
public:
    explicit Scroll(bool follow_end) : follows_end_(follow_end), follow_(follow_end) {}

    int top(int total, int height) const;
    void by(int delta, int total, int height);
    void to_start();
    void to_end(int total, int height);
    bool following() const { return follow_; }

private:
    bool follows_end_;
    bool follow_;
    int offset_ = 0;
};

// A payload's text as it shows: its styled characters cut into screen lines at a width. Held
// compactly (every character once, the style changes, where each line starts), so what it
// costs is a small multiple of the payload's size whatever the payload holds; lines are made
// when they are drawn.
class StyledText {
public:
    explicit StyledText(std::string_view payload = {}, int width = 80);

    // Cuts the text again when the width changes.
    void set_width(int width);
    // Screen lines at the current width (at least one).
    std::size_t size() const { return screen_lines_.size(); }
    Line line(std::size_t i) const;
    // Bytes this text holds, the object itself included.
    std::size_t footprint() const;

private:
    struct Run {
        std::uint32_t start;  // the style holds from this character on
        Style style;
    };
    friend struct TextBuilder;

    std::wstring chars_;                       // line feeds left out
    std::vector<Run> runs_;                    // ascending by start
    std::vector<std::uint32_t> text_lines_;    // first character of each line of the text
    std::vector<std::uint32_t> screen_lines_;  // first character of each screen line
    int width_ = 0;
};

// The log: one entry per `print` frame, kept as styled text wrapped at the current width. It
// holds at most `limit` entries and at most `budget` bytes (StyledText::footprint and its own
// bookkeeping; the newest entry is kept even when it alone is over): the oldest go first.
class LogLines {
public:
    explicit LogLines(std::size_t limit, std::size_t budget = static_cast<std::size_t>(-1))
        : limit_(limit), budget_(budget) {}

    void add(std::string_view payload);
    // Re-wraps every entry when the width changes.
    void set_width(int width);

    std::size_t entries() const { return entries_.size(); }
    // Screen lines at the current width.
    std::size_t size() const { return end_ - base_; }
    Line line(std::size_t i) const;
    // Bytes held: what the budget is held to.
    std::size_t held_bytes() const { return held_; }

private:
    static std::size_t cost(const StyledText& entry) { return entry.footprint() + sizeof(std::size_t); }
    void trim();

    std::size_t limit_;
    std::size_t budget_;
    int width_ = 80;
    std::deque<StyledText> entries_;
    std::deque<std::size_t> first_;  // index of each entry's first screen line, counted since the start
    std::size_t base_ = 0;           // index of the oldest entry's first screen line
    std::size_t end_ = 0;            // one past the newest screen line
    std::size_t held_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The feed

class DashModel {
public:
    static constexpr std::size_t kLogLimit = 10000;
    // What the log may hold in bytes: 10,000 console lines of a hundred characters take about
    // a third of it, so under ordinary output the entry limit binds first.
    static constexpr std::size_t kLogBudget = std::size_t(16) << 20;

    enum class Change { None, WorkerInfo, CameraWorkersInfo, Log, Stop };

    DashModel() : log_(kLogLimit, kLogBudget) {}

    // One frame of the feed: "<topic> <payload>". A panel topic replaces its panel's text, a
    // `print` frame adds a log entry, a `stop` frame sets the exit message; any other topic
    // (one that only begins with a subscribed word, say) and a frame without a space change
    // nothing.
    Change on_frame(std::string_view frame);

    const std::string& worker_info() const { return worker_info_; }
    const std::string& camera_workers_info() const { return camera_workers_info_; }
    LogLines& log() { return log_; }
    const LogLines& log() const { return log_; }
    const std::optional<std::string>& exit_message() const { return exit_message_; }

private:
    std::string worker_info_ = "Worker Info";
    std::string camera_workers_info_ = "Camera Workers";
    LogLines log_;
    std::optional<std::string> exit_message_;
};

}  // namespace tavik::dash
