// The dashboard's screen and its one loop: feed frames and keys in, the model drawn with
// ncursesw. One thread; the terminal is given back on every way out.
#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <langinfo.h>
#include <ncurses.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include <zmq.hpp>

#include "cli/dashmodel.hpp"
#include "cli/dashview.hpp"
#include "common/console.hpp"
#include "common/errors.hpp"
#include "runtime/process.hpp"

namespace tavik {

namespace {

using dash::Line;
using dash::Rect;

// Frames taken per turn at most, so keys are still read under a flood of frames (the rest
// wait in the subscriber, in order).
constexpr int kFramesPerTurn = 256;
// The longest wait of one turn. get_wch can report a resize with nothing readable on stdin, and
// this bounds the delay until it is asked.
constexpr int kPollMillis = 100;

constexpr std::string_view kFooterKeys = " q Quit   Tab Focus   Up Down PgUp PgDn Home End Scroll";

class Terminal {
public:
    Terminal() {
        std::setlocale(LC_ALL, "");
        // Payloads are UTF-8 whatever the operator's locale says.
        if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
        // newterm returns null on failure where initscr would end the process, so the caller gets
        // an exception.
        screen_ = newterm(nullptr, stdout, stdin);
        if (!screen_) throw Error("the dashboard needs a terminal (TERM is not usable)");
        cbreak();
        noecho();
        nonl();
        keypad(stdscr, TRUE);
        // Makes get_wch return ERR when no key waits; read_keys loops until then and would
        // otherwise hold up the feed.
        nodelay(stdscr, TRUE);
        curs_set(0);
        if (has_colors()) {
            start_color();
            use_default_colors();
            for (short fg = 0; fg < 16; ++fg) {
                // The pair is fg + 1 because init_pair cannot set pair 0. With 8 colours, fg 9
                // gets colour 1 in pair 10 and attributes() adds bold; background -1 is the
                // terminal's own.
                const short colour = fg < COLORS ? fg : static_cast<short>(fg % 8);
                init_pair(static_cast<short>(fg + 1), colour, -1);
            }
        }
    }
    ~Terminal() { close(); }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // May be called twice: run() closes before it prints, and the destructor then finds screen_
    // null.
    void close() {
        if (!screen_) return;
        endwin();
        delscreen(screen_);
        screen_ = nullptr;
    }

private:
    SCREEN* screen_ = nullptr;
};

attr_t attributes(const dash::Style& s) {
    attr_t a = s.bold ? A_BOLD : A_NORMAL;
    if (s.fg >= 0 && has_colors()) {
        a |= COLOR_PAIR(s.fg + 1);
        // Bright colours on an 8-colour terminal show as bold.
        if (s.fg >= 8 && COLORS < 16) a |= A_BOLD;
    }
    return a;
}

// Draws `line` at (row, col) in at most `width` columns and blanks the rest of them.
void draw_line(int row, int col, int width, const Line& line, attr_t extra = A_NORMAL) {
    move(row, col);
    int used = 0;
    for (const auto& span : line) {
        attrset(attributes(span.style) | extra);
        for (const wchar_t c : span.text) {
            const int w = std::max(wcwidth(c), 0);
            if (used + w > width) break;
            const wchar_t one[2] = {c, L'\0'};
            addnwstr(one, 1);
            used += w;
        }
    }
    // The padding takes extra only, so a reversed bar spans the full width and the last span's
    // colour does not run on.
    attrset(extra);
    for (; used < width; ++used) addch(' ');
    attrset(A_NORMAL);
}

// styled gives at least one line even for empty text, so front() is valid; text after a line feed
// is left out.
Line plain_line(std::string_view text) { return dash::styled(text).front(); }

// A view of lines in a rectangle, with a one-column scroll bar on its right when `bar`.
template <class LineAt>
void draw_view(const Rect& r, int total, int top, LineAt line_at, bool bar, bool focused) {
    const int text_width = bar ? r.width - 1 : r.width;
    for (int k = 0; k < r.height; ++k) {
        const int i = top + k;
        draw_line(r.top + k, r.left, text_width, i < total ? line_at(i) : Line{});
    }
    if (!bar || r.width < 1) return;
    const int col = r.left + r.width - 1;
    const bool overflow = total > r.height;
    // The thumb's share of the bar is the share of lines shown. With 20 rows and 100 lines it is 4
    // rows high; top 40 puts it at 8 and the last top, 80, at 16, touching the bottom. overflow
    // also keeps the divisors above zero.
    const int thumb = overflow ? std::max(1, r.height * r.height / total) : 0;
    const int thumb_top = overflow ? (r.height - thumb) * top / (total - r.height) : 0;
    for (int k = 0; k < r.height; ++k) {
        const bool in_thumb = overflow && k >= thumb_top && k < thumb_top + thumb;
        attrset(in_thumb ? (focused ? A_REVERSE : A_REVERSE | A_DIM) : A_NORMAL);
        mvaddch(r.top + k, col, ' ');
    }
    attrset(A_NORMAL);
}

class Dashboard {
public:
    Dashboard() : sub_(ctx_, zmq::socket_type::sub) {
        // A dashboard that ends must not wait for its subscriptions to leave.
        sub_.set(zmq::sockopt::linger, 0);
        sub_.connect(DashView::socket_uri);
        for (const auto topic : DashView::topics) sub_.set(zmq::sockopt::subscribe, topic);
        relayout();
    }

    int run() {
        bool quit = false;
        while (!quit && !model_.exit_message()) {
            // Frames and keys only mark the state dirty, so a burst of up to kFramesPerTurn frames
            // costs one redraw.
            if (dirty_) draw();
            zmq::pollitem_t items[] = {
                {sub_.handle(), 0, ZMQ_POLLIN, 0},
                {nullptr, STDIN_FILENO, ZMQ_POLLIN, 0},
                {nullptr, process::wake_fd(), ZMQ_POLLIN, 0},
            };
            // EINTR is no failure: a signal ended the wait. The results in items are not looked
            // at, because keys and frames are both read without blocking.
            if (zmq_poll(items, 3, kPollMillis) < 0 && zmq_errno() != EINTR)
                throw Error(std::string("feed poll: ") + zmq_strerror(zmq_errno()));
            if (process::stop_signalled()) break;
            quit = read_keys();
            if (!quit) take_frames();
        }
        // Full-screen mode has to end first, or the message would be written onto the dashboard's
        // screen instead of the ordinary one.
        terminal_.close();
        if (const auto& msg = model_.exit_message()) console::print(dash::terminal_safe(*msg));
        return 0;
    }

private:
    enum class Focus { Cameras, Log };

    void relayout() {
        int rows = 0, cols = 0;
        getmaxyx(stdscr, rows, cols);
        layout_ = dash::layout(rows, cols);
        // One column less, for the scroll bar draw_view puts on the right; the log must be cut to
        // the width it is drawn at. A result below 1 is raised to 1 in set_width.
        model_.log().set_width(layout_.log.width - 1);
        dirty_ = true;
    }

    // Returns true for the quit key.
    bool read_keys() {
        wint_t key = 0;
        // Takes the waiting keys until none is left or quit is pressed. rc has to be checked along
        // with key, because the numbers overlap: KEY_UP is 259, which is also the character
        // U+0103.
        for (int rc; (rc = get_wch(&key)) != ERR;) {
            if (rc == OK && (key == static_cast<wint_t>(DashView::kQuitKey) || key == L'Q')) return true;
            if (rc == OK && key == L'\t') {
                focus_ = focus_ == Focus::Log ? Focus::Cameras : Focus::Log;
                dirty_ = true;
                continue;
            }
            if (rc != KEY_CODE_YES) continue;
            if (key == KEY_RESIZE) {
                relayout();
                continue;
            }
            if (key == KEY_BTAB) {
                focus_ = focus_ == Focus::Log ? Focus::Cameras : Focus::Log;
                dirty_ = true;
                continue;
            }
            scroll_key(static_cast<int>(key));
        }
        return false;
    }

    void scroll_key(int key) {
        const bool log = focus_ == Focus::Log;
        dash::Scroll& s = log ? log_scroll_ : camera_scroll_;
        const Rect& r = log ? layout_.log : layout_.cameras;
        // The camera total comes from text wrapped at the same width draw() uses, so scrolling and
        // drawing agree on the last line.
        const int total = log ? static_cast<int>(model_.log().size()) : static_cast<int>(camera_lines().size());
        // A page keeps one line of the previous view; in a panel of one row or none it still moves
        // by 1.
        const int page = std::max(r.height - 1, 1);
        switch (key) {
            case KEY_UP: s.by(-1, total, r.height); break;
            case KEY_DOWN: s.by(1, total, r.height); break;
            case KEY_PPAGE: s.by(-page, total, r.height); break;
            case KEY_NPAGE: s.by(page, total, r.height); break;
            case KEY_HOME: s.to_start(); break;
            case KEY_END: s.to_end(total, r.height); break;
            default: return;
        }
        dirty_ = true;
    }

    void take_frames() {
        zmq::message_t msg;
        for (int n = 0; n < kFramesPerTurn; ++n) {
            // An empty result means no frame is waiting. msg is reused, which works because
            // on_frame copies what it keeps out of the view.
            if (!sub_.recv(msg, zmq::recv_flags::dontwait)) return;
            const auto change = model_.on_frame(msg.to_string_view());
            if (change != dash::DashModel::Change::None) dirty_ = true;
            if (change == dash::DashModel::Change::Stop) return;
        }
    }

    // Each text line is wrapped on its own and gives at least one piece, so blank lines in the
    // payload keep their row.
    std::vector<Line> wrapped(const std::string& text, int width) const {
        std::vector<Line> out;
        for (const auto& l : dash::styled(text))
            for (auto& piece : dash::wrap(l, width)) out.push_back(std::move(piece));
        return out;
    }
    std::vector<Line> camera_lines() const { return wrapped(model_.camera_workers_info(), layout_.cameras.width - 1); }

    void draw() {
        erase();
        const Rect& h = layout_.header;
        if (h.height > 0) {
            const int title = static_cast<int>(DashView::TITLE.size());
            // On a screen narrower than the title the difference is negative; without the max the
            // cast would ask for a huge string. At 80 columns a 20-character title gets 30 blanks.
            const std::string pad(static_cast<std::size_t>(std::max((h.width - title) / 2, 0)), ' ');
            draw_line(h.top, h.left, h.width, plain_line(pad + std::string(DashView::TITLE)), A_REVERSE);
        }
        // One blank column keeps the worker text off the camera panel's.
        const auto worker = wrapped(model_.worker_info(), layout_.worker.width - 1);
        draw_view(layout_.worker, static_cast<int>(worker.size()), 0, [&](int i) { return worker[i]; }, false, false);

        const auto cameras = camera_lines();
        const int ctotal = static_cast<int>(cameras.size());
        draw_view(layout_.cameras, ctotal, camera_scroll_.top(ctotal, layout_.cameras.height),
                  [&](int i) { return cameras[i]; }, true, focus_ == Focus::Cameras);

        const auto& log = model_.log();
        const int ltotal = static_cast<int>(log.size());
        // The top line is worked out at each draw, so a following log shows newly added lines
        // without any scroll call.
        draw_view(layout_.log, ltotal, log_scroll_.top(ltotal, layout_.log.height),
                  [&](int i) { return log.line(static_cast<std::size_t>(i)); }, true, focus_ == Focus::Log);

        const Rect& f = layout_.footer;
        if (f.height > 0) {
            const std::string keys = std::string(kFooterKeys) + "   [" + (focus_ == Focus::Log ? "Logs" : "Cameras") + "]";
            draw_line(f.top, f.left, f.width, plain_line(keys), A_REVERSE);
        }
        refresh();
        dirty_ = false;
    }

    // Declared first: its constructor sets the locale and opens the screen that relayout()
    // measures, and if connecting throws, its destructor still restores the terminal. ctx_ comes
    // before sub_ so that the socket closes first; ending a context waits for its sockets.
    Terminal terminal_;
    zmq::context_t ctx_;
    zmq::socket_t sub_;
    dash::DashModel model_;
    dash::Layout layout_;
    // With false, End jumps to the last line but later text does not pull the view along, unlike
    // the log's.
    dash::Scroll camera_scroll_{false};
    dash::Scroll log_scroll_{true};
    Focus focus_ = Focus::Log;
    bool dirty_ = true;
};

}  // namespace

int DashView::run() {
    // Ctrl-C and SIGTERM end the dashboard through its loop, which gives the terminal back.
    process::install_stop_signals();
    Dashboard dashboard;
    return dashboard.run();
}

}  // namespace tavik
