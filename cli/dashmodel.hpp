#pragma once
// What the terminal dashboard shows, apart from drawing it: the frames of the UI feed turned
// into panel texts and a bounded log, payload text turned into coloured lines, the screen's
// layout and the scroll position of a view. Everything here is plain data and unit-tested;
// the ncurses screen only draws it.
#include <cstddef>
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

// The log: one entry per `print` frame, at most `limit` entries (the oldest go first), kept
// as wrapped screen lines for the current width.
class LogLines {
public:
    explicit LogLines(std::size_t limit) : limit_(limit) {}

    void add(std::string_view payload);
    // Re-wraps every entry when the width changes.
    void set_width(int width);

    std::size_t entries() const { return entries_.size(); }
    // Screen lines at the current width.
    std::size_t size() const { return lines_.size(); }
    const Line& line(std::size_t i) const { return lines_[i]; }

private:
    std::size_t append_wrapped(const std::vector<Line>& entry);

    std::size_t limit_;
    int width_ = 80;
    std::deque<std::vector<Line>> entries_;  // styled, unwrapped
    std::deque<std::size_t> wrapped_count_;  // screen lines per entry
    std::deque<Line> lines_;
};

// ---------------------------------------------------------------------------------------------
// The feed

class DashModel {
public:
    static constexpr std::size_t kLogLimit = 10000;

    enum class Change { None, WorkerInfo, CameraWorkersInfo, Log, Stop };

    DashModel() : log_(kLogLimit) {}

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
