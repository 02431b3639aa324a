// The dashboard's screen and its one loop: feed frames and keys in, the model drawn with
// ncursesw. One thread; the terminal is given back on every way out.
#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <langinfo.h>
#include <malloc.h>
#include <ncurses.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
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

// Frames and bytes of frames taken per turn at most, so keys are still read under a flood of
// frames (the rest wait in the subscriber, in order).
constexpr int kFramesPerTurn = 256;
constexpr std::size_t kBytesPerTurn = std::size_t(1) << 20;
constexpr std::chrono::milliseconds kPollWait{100};

constexpr std::string_view kFooterKeys = " q Quit   Tab Focus   Up Down PgUp PgDn Home End Scroll";

class Terminal {
public:
    Terminal() {
        // Keys come from standard input and the screen goes to standard output: both must be
        // the terminal (a script's input at its end would otherwise read as a key forever).
        if (!::isatty(STDIN_FILENO)) throw Error("the dashboard reads its keys from a terminal: standard input is not one");
        if (!::isatty(STDOUT_FILENO)) throw Error("the dashboard draws on a terminal: standard output is not one");
        std::setlocale(LC_ALL, "");
        // Payloads are UTF-8 whatever the operator's locale says.
        if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
        const char* term = std::getenv("TERM");
        const std::string term_name = term != nullptr && *term != '\0' ? term : "(not set)";
        screen_ = newterm(nullptr, stdout, stdin);
        if (!screen_) throw Error("the dashboard cannot use the terminal type TERM=" + term_name);
        // A terminal without cursor addressing (TERM=dumb, a printing terminal) cannot draw
        // panels: say so instead of scribbling lines.
        const char* cup = tigetstr("cup");
        if (cup == nullptr || cup == reinterpret_cast<char*>(-1) || tigetflag("hc") > 0) {
            close();
            throw Error("the terminal type TERM=" + term_name + " cannot draw the dashboard (no cursor addressing)");
        }
        cbreak();
        noecho();
        nonl();
        keypad(stdscr, TRUE);
        nodelay(stdscr, TRUE);
        curs_set(0);
        if (has_colors()) {
            start_color();
            use_default_colors();
            for (short fg = 0; fg < 16; ++fg) {
                const short colour = fg < COLORS ? fg : static_cast<short>(fg % 8);
                init_pair(static_cast<short>(fg + 1), colour, -1);
            }
        }
    }
    ~Terminal() { close(); }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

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
    attrset(extra);
    for (; used < width; ++used) addch(' ');
    attrset(A_NORMAL);
}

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
    const int thumb = overflow ? std::max(1, r.height * r.height / total) : 0;
    const int thumb_top = overflow ? (r.height - thumb) * top / (total - r.height) : 0;
    for (int k = 0; k < r.height; ++k) {
        const bool in_thumb = overflow && k >= thumb_top && k < thumb_top + thumb;
        attrset(in_thumb ? (focused ? A_REVERSE : A_REVERSE | A_DIM) : A_NORMAL);
        mvaddch(r.top + k, col, ' ');
    }
    attrset(A_NORMAL);
}

// The feed's subscriber. Whoever binds the feed's address decides what arrives: a frame over
// the size limit ends the connection before it is held, and the queue of frames not yet taken
// is short, so what the feed can make the dashboard hold has a ceiling. ZeroMQ does not make
// a connection that a frame over the limit ended again, so every lost connection is followed
// by a new subscriber (no sooner than kReopenPause after the last one).
class Subscriber {
public:
    static constexpr std::chrono::milliseconds kReopenPause{100};

    explicit Subscriber(zmq::context_t& ctx) : ctx_(ctx) { open(); }
    ~Subscriber() { close(); }
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    zmq::socket_t& socket() { return *sub_; }
    void* monitor_handle() { return monitor_->handle(); }

    // Reads what the monitor reported; true when the connection was lost.
    bool lost() {
        bool lost = false;
        zmq::message_t event, endpoint;
        while (monitor_->recv(event, zmq::recv_flags::dontwait)) {
            if (event.more()) (void)monitor_->recv(endpoint, zmq::recv_flags::dontwait);
            std::uint16_t id = 0;
            if (event.size() >= sizeof id) std::memcpy(&id, event.data(), sizeof id);
            if (id == ZMQ_EVENT_DISCONNECTED) lost = true;
        }
        return lost;
    }

    // A new subscriber in place of this one, once the pause since the last one has passed.
    void reopen() {
        if (!reopen_at_) reopen_at_ = std::max(std::chrono::steady_clock::now(), opened_ + kReopenPause);
    }
    // Makes a due new subscriber; the time until one is due, at most `wait`.
    std::chrono::milliseconds tend(std::chrono::milliseconds wait) {
        if (!reopen_at_) return wait;
        const auto now = std::chrono::steady_clock::now();
        if (now < *reopen_at_)
            return std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*reopen_at_ - now));
        close();
        open();
        return wait;
    }

private:
    void open() {
        sub_.emplace(ctx_, zmq::socket_type::sub);
        // A dashboard that ends must not wait for its subscriptions to leave.
        sub_->set(zmq::sockopt::linger, 0);
        sub_->set(zmq::sockopt::maxmsgsize, static_cast<int64_t>(DashView::kMaxFrameBytes));
        sub_->set(zmq::sockopt::rcvhwm, DashView::kQueuedFrames);
        const std::string events = "inproc://tavik-dashboard-feed-" + std::to_string(++opened_count_);
        if (zmq_socket_monitor(sub_->handle(), events.c_str(), ZMQ_EVENT_DISCONNECTED) != 0)
            throw Error(std::string("feed monitor: ") + zmq_strerror(zmq_errno()));
        monitor_.emplace(ctx_, zmq::socket_type::pair);
        monitor_->set(zmq::sockopt::linger, 0);
        monitor_->connect(events);
        sub_->connect(DashView::socket_uri);
        for (const auto topic : DashView::topics) sub_->set(zmq::sockopt::subscribe, topic);
        opened_ = std::chrono::steady_clock::now();
        reopen_at_.reset();
    }
    void close() {
        if (sub_) zmq_socket_monitor(sub_->handle(), nullptr, 0);
        monitor_.reset();
        sub_.reset();
    }

    zmq::context_t& ctx_;
    std::optional<zmq::socket_t> sub_;
    std::optional<zmq::socket_t> monitor_;
    unsigned opened_count_ = 0;
    std::chrono::steady_clock::time_point opened_{};
    std::optional<std::chrono::steady_clock::time_point> reopen_at_;
};

class Dashboard {
public:
    Dashboard() : feed_(ctx_) { relayout(); }

    int run() {
        bool quit = false;
        bool input_closed = false;
        while (!quit && !input_closed && !model_.exit_message()) {
            if (dirty_) draw();
            const auto wait = feed_.tend(kPollWait);
            zmq::pollitem_t items[] = {
                {feed_.socket().handle(), 0, ZMQ_POLLIN, 0},
                {nullptr, STDIN_FILENO, ZMQ_POLLIN, 0},
                {nullptr, process::wake_fd(), ZMQ_POLLIN, 0},
                {feed_.monitor_handle(), 0, ZMQ_POLLIN, 0},
            };
            if (zmq_poll(items, 4, static_cast<long>(wait.count())) < 0 && zmq_errno() != EINTR)
                throw Error(std::string("feed poll: ") + zmq_strerror(zmq_errno()));
            if (process::stop_signalled()) break;
            bool any_key = false;
            quit = read_keys(any_key);
            if (!any_key && items[1].revents != 0) input_closed = at_end_of_input();
            if (quit || input_closed) break;
            const bool lost = items[3].revents != 0 && feed_.lost();
            // What the lost connection delivered before it ended is still shown.
            take_frames(lost ? DashView::kQueuedFrames + kFramesPerTurn : kFramesPerTurn);
            if (lost) feed_.reopen();
        }
        terminal_.close();
        if (input_closed) throw Error("the dashboard's input was closed (its terminal is gone)");
        if (const auto& msg = model_.exit_message()) console::print(dash::terminal_safe(*msg));
        return 0;
    }

private:
    enum class Focus { Cameras, Log };

    void relayout() {
        int rows = 0, cols = 0;
        getmaxyx(stdscr, rows, cols);
        layout_ = dash::layout(rows, cols);
        model_.log().set_width(layout_.log.width - 1);
        dirty_ = true;
    }

    // Standard input looked ready but gave no key: ready because it hung up or reached its end
    // (nothing waiting to be read), not because a key is on its way.
    static bool at_end_of_input() {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (::poll(&p, 1, 0) < 0) return false;
        if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
        if ((p.revents & POLLIN) == 0) return false;
        int waiting = 0;
        return ::ioctl(STDIN_FILENO, FIONREAD, &waiting) != 0 || waiting == 0;
    }

    // Returns true for the quit key; `any` tells whether a key was read.
    bool read_keys(bool& any) {
        wint_t key = 0;
        for (int rc; (rc = get_wch(&key)) != ERR;) {
            any = true;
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
        const int total = log ? static_cast<int>(model_.log().size()) : static_cast<int>(camera_text().size());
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

    void take_frames(int most) {
        zmq::message_t msg;
        std::size_t bytes = 0;
        for (int n = 0; n < most && bytes < kBytesPerTurn; ++n) {
            if (!feed_.socket().recv(msg, zmq::recv_flags::dontwait)) return;
            bytes += msg.size();
            const auto change = model_.on_frame(msg.to_string_view());
            if (change == dash::DashModel::Change::WorkerInfo) worker_stale_ = true;
            if (change == dash::DashModel::Change::CameraWorkersInfo) cameras_stale_ = true;
            if (change != dash::DashModel::Change::None) dirty_ = true;
            if (change == dash::DashModel::Change::Stop) return;
        }
    }

    // The panels' texts, styled once per change rather than on every draw.
    const dash::StyledText& worker_text() {
        if (worker_stale_) worker_text_ = dash::StyledText(model_.worker_info());
        worker_stale_ = false;
        worker_text_.set_width(layout_.worker.width - 1);
        return worker_text_;
    }
    const dash::StyledText& camera_text() {
        if (cameras_stale_) camera_text_ = dash::StyledText(model_.camera_workers_info());
        cameras_stale_ = false;
        camera_text_.set_width(layout_.cameras.width - 1);
        return camera_text_;
    }

    void draw() {
        erase();
        const Rect& h = layout_.header;
        if (h.height > 0) {
            const int title = static_cast<int>(DashView::TITLE.size());
            const std::string pad(static_cast<std::size_t>(std::max((h.width - title) / 2, 0)), ' ');
            draw_line(h.top, h.left, h.width, plain_line(pad + std::string(DashView::TITLE)), A_REVERSE);
        }
        // One blank column keeps the worker text off the camera panel's.
        const auto& worker = worker_text();
        draw_view(layout_.worker, static_cast<int>(worker.size()), 0,
                  [&](int i) { return worker.line(static_cast<std::size_t>(i)); }, false, false);

        const auto& cameras = camera_text();
        const int ctotal = static_cast<int>(cameras.size());
        draw_view(layout_.cameras, ctotal, camera_scroll_.top(ctotal, layout_.cameras.height),
                  [&](int i) { return cameras.line(static_cast<std::size_t>(i)); }, true, focus_ == Focus::Cameras);

        const auto& log = model_.log();
        const int ltotal = static_cast<int>(log.size());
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

    Terminal terminal_;
    zmq::context_t ctx_;
    Subscriber feed_;
    dash::DashModel model_;
    dash::Layout layout_;
    dash::Scroll camera_scroll_{false};
    dash::Scroll log_scroll_{true};
    Focus focus_ = Focus::Log;
    bool dirty_ = true;
    dash::StyledText worker_text_;
    dash::StyledText camera_text_;
    bool worker_stale_ = true;
    bool cameras_stale_ = true;
};

}  // namespace

int DashView::run() {
    // Large buffers (a panel's text, a long log entry) go back to the system when freed,
    // instead of staying in the heap as the allocator's sliding threshold would have it.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // Ctrl-C, SIGTERM and a hang-up end the dashboard through its loop, which gives the
    // terminal back.
    process::install_stop_signals();
    process::stop_on_hangup();
    Dashboard dashboard;
    return dashboard.run();
}

}  // namespace tavik
