/*
 * Turns feed frames into the dashboard's state and payload text into styled lines. One tokenizer,
 * scan, reads a payload and calls a builder for what it keeps, so what gets dropped is decided in
 * one place for the panels, the log and the exit message. DashModel::on_frame routes a frame by
 * topic; print payloads become StyledText entries in LogLines, which numbers their screen lines in
 * one running count and evicts from the front. Widths come from wcwidth, so the process locale
 * must be set before text is measured.
 */
#include "cli/dashmodel.hpp"

#include <wchar.h>

#include <algorithm>
#include <charconv>

#include "backend/unicode.hpp"
#include "common/text.hpp"

namespace tavik::dash {

namespace {

constexpr char32_t kEsc = 0x1B;
constexpr char32_t kReplacement = 0xFFFD;
constexpr int kTabStop = 8;

// wcwidth gives -1 for a character the current locale cannot print; that counts as one column, so
// a running width cannot shrink. Combining marks keep their 0.
int char_columns(wchar_t c) {
    const int w = ::wcwidth(c);
    return w < 0 ? 1 : w;
}

// Walks a payload and tells the visitor about its printable characters, line feeds, tabs and
// SGR sequences (their parameter text); everything else that a terminal would act on (other
// CSI sequences, OSC/DCS/APC strings, two-byte escapes, C0 and C1 controls) is skipped.
template <class Visitor>
void scan(std::string_view s, Visitor& v) {
    std::size_t i = 0;
    auto next = [&](std::size_t& at) -> char32_t {
        const char32_t c = text::decode_utf8(s, at);
        return c == text::kInvalidCodePoint ? kReplacement : c;
    };
    // A control string (OSC, DCS, SOS, PM, APC) runs to BEL, ESC \ or U+009C.
    auto skip_string = [&] {
        // With no terminator the loop consumes the rest of the payload, so an unfinished string
        // shows nothing.
        while (i < s.size()) {
            std::size_t at = i;
            const char32_t c = next(at);
            if (c == 0x07 || c == 0x9C) {
                i = at;
                return;
            }
            if (c == kEsc) {
                i = at;
                if (i < s.size() && s[i] == '\\') ++i;
                return;
            }
            i = at;
        }
    };
    // CSI: parameter bytes, intermediate bytes, one final byte. A sequence broken by another
    // byte ends before it; that byte is read as text again.
    auto csi = [&] {
        const std::size_t start = i;
        while (i < s.size() && s[i] >= 0x30 && s[i] <= 0x3F) ++i;
        const std::size_t params_end = i;
        while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2F) ++i;
        // ESC [ 1 followed by a line feed stops here with i on the line feed, which the main loop
        // then reads as a newline.
        if (i >= s.size() || s[i] < 0x40 || s[i] > 0x7E) return;
        const char final_byte = s[i++];
        const std::string_view params = s.substr(start, params_end - start);
        // Intermediate bytes or a private marker such as ? make it another command even with a
        // final m. Past this test params holds only digits, ; and :, which is what lets
        // SafeBuilder copy it out unchanged.
        const bool sgr = final_byte == 'm' && params_end == i - 1 &&
                         params.find_first_not_of("0123456789;:") == std::string_view::npos;
        if (sgr) v.sgr(params);
    };
    while (i < s.size()) {
        const char32_t c = next(i);
        if (c == '\n') {
            v.newline();
        } else if (c == '\t') {
            v.tab();
        } else if (c == kEsc) {
            if (i >= s.size()) break;
            const char k = s[i++];
            if (k == '[') {
                csi();
            } else if (k == ']' || k == 'P' || k == 'X' || k == '^' || k == '_') {
                skip_string();
            } else {
                // nF escapes carry intermediate bytes before their final byte.
                if (k >= 0x20 && k <= 0x2F) {
                    while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2F) ++i;
                    if (i < s.size()) ++i;
                }
            }
        } else if (c == 0x9B) {
            // Tests the decoded code point U+009B; a lone byte 0x9B is no UTF-8 and has already
            // become U+FFFD.
            csi();
        } else if (c == 0x9D || c == 0x90 || c == 0x98 || c == 0x9E || c == 0x9F) {
            skip_string();
        } else if (text::is_control(c)) {
            // other controls: dropped
        } else {
            v.text(c);
        }
    }
}

// Splits the parameters into numbers first, because a colour form has to look ahead. 1;31 gives
// {1, 31}: bold, then colour 1. An empty field stays 0, so ESC [ m resets the style. In 38;5;31
// the index moves past 5 and 31, so 31 is not taken for a colour code of its own.
void apply_sgr(std::string_view params, Style& style) {
    std::vector<int> codes;
    for (std::size_t pos = 0;;) {
        const std::size_t end = std::min(params.find_first_of(";:", pos), params.size());
        int n = 0;
        std::from_chars(params.data() + pos, params.data() + end, n);
        codes.push_back(n);
        if (end >= params.size()) break;
        pos = end + 1;
    }
    for (std::size_t k = 0; k < codes.size(); ++k) {
        const int n = codes[k];
        if (n == 0) {
            style = Style{};
        } else if (n == 1) {
            style.bold = true;
        } else if (n == 22) {
            style.bold = false;
        } else if (n >= 30 && n <= 37) {
            style.fg = n - 30;
        } else if (n == 39) {
            style.fg = -1;
        } else if (n >= 90 && n <= 97) {
            style.fg = 8 + n - 90;
        } else if ((n == 38 || n == 48) && k + 1 < codes.size()) {
            // 256-colour and true-colour forms: not ours to show, their arguments skipped.
            k += codes[k + 1] == 5 ? 2 : codes[k + 1] == 2 ? 4 : 1;
        }
    }
}

struct StyledBuilder {
    std::vector<Line> lines{Line{}};
    Style style;
    int column = 0;

    void put(wchar_t c, int cols) {
        Line& line = lines.back();
        // A span opens only when a character arrives in a changed style, so SGR sequences with no
        // text between them leave no empty spans.
        if (line.empty() || !(line.back().style == style)) line.push_back(Span{{}, style});
        line.back().text += c;
        column += cols;
    }
    void text(char32_t c) { put(static_cast<wchar_t>(c), char_columns(static_cast<wchar_t>(c))); }
    void newline() {
        lines.emplace_back();
        column = 0;
    }
    void tab() {
        // From column 5 this gives 3 spaces, from column 8 a full 8. column counts from the last
        // line feed, before any wrapping.
        const int n = kTabStop - column % kTabStop;
        for (int k = 0; k < n; ++k) put(L' ', 1);
    }
    void sgr(std::string_view params) { apply_sgr(params, style); }
};

struct SafeBuilder {
    std::string out;
    void text(char32_t c) { out += unicode::encode(std::u32string_view(&c, 1)); }
    void newline() { out += '\n'; }
    void tab() { out += '\t'; }
    void sgr(std::string_view params) {
        out += "\x1b[";
        out += params;
        out += 'm';
    }
};

}  // namespace

std::vector<Line> styled(std::string_view text) {
    StyledBuilder b;
    scan(text, b);
    return std::move(b.lines);
}

std::string terminal_safe(std::string_view text) {
    SafeBuilder b;
    scan(text, b);
    return std::move(b.out);
}

int columns(const Line& line) {
    int n = 0;
    for (const auto& span : line)
        for (const wchar_t c : span.text) n += char_columns(c);
    return n;
}

std::vector<Line> wrap(const Line& line, int width) {
    width = std::max(width, 1);
    std::vector<Line> out{Line{}};
    int used = 0;
    for (const auto& span : line) {
        for (const wchar_t c : span.text) {
            const int w = char_columns(c);
            // used > 0 lets a character wider than the whole width stand alone instead of leaving
            // an empty piece before it. At width 5 the third two-column character starts a new
            // piece, since 4 + 2 > 5.
            if (used + w > width && used > 0) {
                out.emplace_back();
                used = 0;
            }
            Line& piece = out.back();
            if (piece.empty() || !(piece.back().style == span.style)) piece.push_back(Span{{}, span.style});
            piece.back().text += c;
            used += w;
        }
    }
    return out;
}

std::wstring plain(const Line& line) {
    std::wstring out;
    for (const auto& span : line) out += span.text;
    return out;
}

Layout layout(int rows, int cols) {
    rows = std::max(rows, 0);
    cols = std::max(cols, 0);
    Layout l;
    l.header = {0, 0, std::min(rows, 1), cols};
    l.footer = {std::max(rows - 1, 1), 0, rows >= 2 ? 1 : 0, cols};
    // At 24 rows the body is 22 and upper is 8: the panels take rows 1 to 8, the log rows 9 to 22
    // and the footer row 23. The log's height is found by subtraction, so it gets the rounding
    // remainder. With a single row only the header has height.
    const int body = std::max(rows - 2, 0);
    const int upper = body * 2 / 5;
    const int left = cols / 2;
    l.worker = {1, 0, upper, left};
    l.cameras = {1, left, upper, cols - left};
    l.log = {1 + upper, 0, body - upper, cols};
    return l;
}

int Scroll::top(int total, int height) const {
    // The clamp is needed on reading, because offset_ can lie beyond the end after a re-wrap or a
    // shorter panel text.
    const int last = std::max(total - std::max(height, 0), 0);
    return follow_ ? last : std::clamp(offset_, 0, last);
}

void Scroll::by(int delta, int total, int height) {
    const int last = std::max(total - std::max(height, 0), 0);
    // Starts from the shown position, since offset_ is stale while following. With 100 lines in 20
    // rows last is 80: one line up gives 79 and ends following, one down gives 80 and resumes it.
    const int t = std::clamp(top(total, height) + delta, 0, last);
    offset_ = t;
    if (follows_end_) follow_ = t == last;
}

void Scroll::to_start() {
    offset_ = 0;
    follow_ = false;
}

void Scroll::to_end(int total, int height) {
    offset_ = std::max(total - std::max(height, 0), 0);
    follow_ = follows_end_;
}

// Builds a StyledText from a payload, as StyledBuilder builds lines.
struct TextBuilder {
    StyledText& t;
    Style style;
    int column = 0;

    void put(wchar_t c, int cols) {
        // A run is added only where the style differs from the last run's. The first character
        // opens a run at 0, which line() depends on.
        if (t.runs_.empty() || !(t.runs_.back().style == style))
            t.runs_.push_back({static_cast<std::uint32_t>(t.chars_.size()), style});
        t.chars_ += c;
        column += cols;
    }
    void text(char32_t c) { put(static_cast<wchar_t>(c), char_columns(static_cast<wchar_t>(c))); }
    void newline() {
        t.text_lines_.push_back(static_cast<std::uint32_t>(t.chars_.size()));
        column = 0;
    }
    void tab() {
        const int n = kTabStop - column % kTabStop;
        for (int k = 0; k < n; ++k) put(L' ', 1);
    }
    void sgr(std::string_view params) { apply_sgr(params, style); }
};

StyledText::StyledText(std::string_view payload, int width) {
    text_lines_.push_back(0);
    TextBuilder b{*this, {}, 0};
    scan(payload, b);
    chars_.shrink_to_fit();
    runs_.shrink_to_fit();
    text_lines_.shrink_to_fit();
    // width_ is still 0 and set_width raises its argument to at least 1, so this first call always
    // cuts.
    set_width(width);
}

void StyledText::set_width(int width) {
    width = std::max(width, 1);
    if (width == width_) return;
    width_ = width;
    screen_lines_.clear();
    const auto total = static_cast<std::uint32_t>(chars_.size());
    for (std::size_t k = 0; k < text_lines_.size(); ++k) {
        const std::uint32_t begin = text_lines_[k];
        const std::uint32_t end = k + 1 < text_lines_.size() ? text_lines_[k + 1] : total;
        // Pushed before any character is looked at, so an empty line of text still takes a screen
        // line and size() is at least 1.
        screen_lines_.push_back(begin);
        int used = 0;
        for (std::uint32_t i = begin; i < end; ++i) {
            const int w = char_columns(chars_[i]);
            if (used + w > width && used > 0) {
                screen_lines_.push_back(i);
                used = 0;
            }
            used += w;
        }
    }
    screen_lines_.shrink_to_fit();
}

Line StyledText::line(std::size_t i) const {
    const std::uint32_t begin = screen_lines_.at(i);
    const std::uint32_t end =
        i + 1 < screen_lines_.size() ? screen_lines_[i + 1] : static_cast<std::uint32_t>(chars_.size());
    Line out;
    if (begin >= end) return out;
    // The run that holds the first character, then every run up to the line's end.
    auto run = std::upper_bound(runs_.begin(), runs_.end(), begin,
                                [](std::uint32_t at, const Run& r) { return at < r.start; });
    // The first run starts at 0 and begin is below the character count, so upper_bound lands past
    // the first run and stepping back is valid. With runs at 0, 5 and 9, characters 3 to 6 come
    // out as 3-4 from the first run and 5-6 from the second.
    --run;
    for (std::uint32_t from = begin; from < end; ++run) {
        const std::uint32_t to = run + 1 != runs_.end() ? std::min(end, (run + 1)->start) : end;
        out.push_back(Span{chars_.substr(from, to - from), run->style});
        from = to;
    }
    return out;
}

std::size_t StyledText::footprint() const {
    // Capacity is counted, not size, which is why the containers are shrunk after they are filled.
    return sizeof(*this) + chars_.capacity() * sizeof(wchar_t) + runs_.capacity() * sizeof(Run) +
           (text_lines_.capacity() + screen_lines_.capacity()) * sizeof(std::uint32_t);
}

void LogLines::add(std::string_view payload) {
    StyledText entry(payload, width_);
    // The cost is taken before the move empties entry, and first_ takes end_ before it grows, as
    // the old end is the entry's first line.
    held_ += cost(entry);
    first_.push_back(end_);
    end_ += entry.size();
    entries_.push_back(std::move(entry));
    trim();
}

void LogLines::trim() {
    // An entry is charged off at its current cost, so its footprint may change only where held_ is
    // recounted. A limit of 0 empties the log, and base_ then meets end_.
    while (entries_.size() > limit_ || (held_ > budget_ && entries_.size() > 1)) {
        held_ -= cost(entries_.front());
        entries_.pop_front();
        first_.pop_front();
        base_ = first_.empty() ? end_ : first_.front();
    }
}

void LogLines::set_width(int width) {
    width = std::max(width, 1);
    if (width == width_) return;
    width_ = width;
    // Line numbers restart at 0, since cutting again changes how many lines an entry has. Narrower
    // lines mean more line starts to hold, hence the trim at the end.
    base_ = end_ = held_ = 0;
    for (std::size_t k = 0; k < entries_.size(); ++k) {
        entries_[k].set_width(width);
        first_[k] = end_;
        end_ += entries_[k].size();
        held_ += cost(entries_[k]);
    }
    trim();
}

Line LogLines::line(std::size_t i) const {
    const std::size_t at = base_ + i;
    const auto next = std::upper_bound(first_.begin(), first_.end(), at);
    const auto k = static_cast<std::size_t>(next - first_.begin()) - 1;
    return entries_.at(k).line(at - first_[k]);
}

DashModel::Change DashModel::on_frame(std::string_view frame) {
    if (exit_message_) return Change::None;  // nothing is shown after "stop"
    const std::size_t space = frame.find(' ');
    if (space == std::string_view::npos) return Change::None;
    const std::string_view topic = frame.substr(0, space);
    // Only the first space separates, so the payload may hold more spaces or be empty; an empty
    // print payload still adds one blank log line.
    const std::string_view payload = frame.substr(space + 1);
    if (topic == "print") {
        log_.add(payload);
        return Change::Log;
    }
    if (topic == "stop") {
        exit_message_ = std::string(payload);
        return Change::Stop;
    }
    if (topic == "worker_info") {
        worker_info_ = payload;
        return Change::WorkerInfo;
    }
    if (topic == "camera_workers_info") {
        camera_workers_info_ = payload;
        return Change::CameraWorkersInfo;
    }
    return Change::None;
}

}  // namespace tavik::dash
