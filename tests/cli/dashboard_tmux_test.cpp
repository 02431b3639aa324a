// `tavik ui` in a real terminal: tmux runs it, a test publisher sends frames on the UI feed's
// address, and the screen is read back with capture-pane.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zmq.hpp>

#include "cli/dashview.hpp"
#include "tests/cli/tmux_screen.hpp"
#include "tests/support/private_network.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavik {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::cell;
using testing::eventually;
using testing::kCols;
using testing::kRows;
using testing::split_lines;
using testing::Tmux;

// The UI broker's side of the feed, bound on the dashboard's fixed address.
class Publisher {
public:
    Publisher() : sock_(ctx_, zmq::socket_type::pub) {
        sock_.set(zmq::sockopt::linger, 0);
        sock_.bind(DashView::socket_uri);
    }
    void send(std::string_view frame) { sock_.send(zmq::buffer(frame), zmq::send_flags::none); }

    // Frames published before a subscription arrives are lost: publish a marker until the
    // dashboard shows it.
    bool join(Tmux& tmux, const std::string& session, const std::string& mark = "joined-") {
        int n = 0;
        return eventually([&] {
            const std::string marker = mark + std::to_string(++n);
            send("worker_info " + marker);
            return eventually([&] { return tmux.screen(session).find(mark) != std::string::npos; },
                              std::chrono::seconds(1));
        });
    }

private:
    zmq::context_t ctx_;
    zmq::socket_t sock_;
};

const std::string kWorkerInfo =
    " \\\nWorker Size: 16\n \\\nTask Queue Size: 3\n \\\n"
    "Priority Queue Sizes: TaskPriority.HIGH: 2, TaskPriority.MEDIUM: 0, TaskPriority.LOW: 1\n \\\n"
    "Processed Tasks: 5\n \\\nFailed Tasks: 1\n \\\n        ";

const std::string kCameras =
    "\x1b[92m[*] Running camera actors:\x1b[0m\n\n"
    "Camera ID: 5\nPID: 4242\nAlive: True\nLimit FPS: 10\nStream FPS: 25.0\nProcessing FPS: 9.5\n\n"
    "Camera ID: cam-b\nPID: 4243\nAlive: False\nLimit FPS: 0\nStream FPS: 0\nProcessing FPS: 0";

class DashboardScreen : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "`tavik ui` runs as root only";
        TAVIK_REQUIRE_PRIVATE_NETWORK();
    }
    Tmux tmux_;
};

TEST_F(DashboardScreen, EachTopicShowsInItsPlace) {
    tmux_.start_ui("dash");
    // No publisher yet: the initial texts, and the dashboard waits. The screen is whole once its
    // last row, the footer, is drawn (a busy machine can show a draw half done).
    auto rows = tmux_.rows("dash");
    ASSERT_TRUE(eventually([&] {
        rows = tmux_.rows("dash");
        return rows[kRows - 1].find("q Quit") != std::string::npos;
    })) << tmux_.screen("dash");
    EXPECT_EQ(cell(rows, 0, 0, kCols), std::string((kCols - 8) / 2, ' ') + "Tavik AI");
    EXPECT_EQ(cell(rows, 1, 0, 60), "Worker Info");
    EXPECT_EQ(cell(rows, 1, 60, kCols), "Camera Workers");

    Publisher feed;
    ASSERT_TRUE(feed.join(tmux_, "dash"));
    feed.send("worker_info " + kWorkerInfo);
    feed.send("camera_workers_info " + kCameras);
    for (const char* frame : {"print two  spaces  inside", "print [*] [b]not markup[/b]",
                              "print \x1b[92m[+] green line\x1b[0m", "print a\x1b[2J\x1b]0;title\x07" "b",
                              "printx not shown", "worker_info2 not shown", "print two\nlines", "print last"})
        feed.send(frame);
    ASSERT_TRUE(eventually([&] { return tmux_.screen("dash").find("last") != std::string::npos; }))
        << tmux_.screen("dash");

    rows = tmux_.rows("dash");
    // Upper 40% of the 38 rows between the bars (15 rows): worker panel left, cameras right.
    // The worker panel's text as sent, its long line wrapped at the panel's 60 columns less
    // the one that separates it from the camera panel.
    const std::string sizes = "Priority Queue Sizes: TaskPriority.HIGH: 2, TaskPriority.MEDIUM: 0, TaskPriority.LOW: 1";
    const std::vector<std::string> worker = {" \\", "Worker Size: 16", " \\", "Task Queue Size: 3", " \\",
                                             sizes.substr(0, 59), sizes.substr(59), " \\", "Processed Tasks: 5",
                                             " \\", "Failed Tasks: 1", " \\", ""};
    for (std::size_t i = 0; i < worker.size(); ++i) EXPECT_EQ(cell(rows, 1 + static_cast<int>(i), 0, 60), worker[i]) << i;
    const std::vector<std::string> cameras = {"[*] Running camera actors:", "", "Camera ID: 5", "PID: 4242",
                                              "Alive: True", "Limit FPS: 10", "Stream FPS: 25.0",
                                              "Processing FPS: 9.5", "", "Camera ID: cam-b", "PID: 4243",
                                              "Alive: False", "Limit FPS: 0", "Stream FPS: 0", "Processing FPS: 0"};
    for (std::size_t i = 0; i < cameras.size(); ++i)
        EXPECT_EQ(cell(rows, 1 + static_cast<int>(i), 60, kCols - 1), cameras[i]) << i;
    // The log fills the rest, oldest entry first.
    const std::vector<std::string> log = {"two  spaces  inside", "[*] [b]not markup[/b]", "[+] green line", "ab", "two",
                                          "lines", "last"};
    for (std::size_t i = 0; i < log.size(); ++i) EXPECT_EQ(cell(rows, 16 + static_cast<int>(i), 0, kCols - 1), log[i]);
    EXPECT_THAT(tmux_.screen("dash"), Not(HasSubstr("not shown")));
    // Colours from the payloads' SGR codes.
    const std::string coloured = tmux_.screen("dash", true);
    EXPECT_THAT(coloured, HasSubstr("92m[+] green line"));
    EXPECT_THAT(coloured, HasSubstr("92m[*] Running camera actors:"));

    // A second frame of a topic replaces the first.
    feed.send("worker_info replaced");
    ASSERT_TRUE(eventually([&] { return cell(tmux_.rows("dash"), 1, 0, 60) == "replaced"; }));
    EXPECT_THAT(tmux_.screen("dash"), Not(HasSubstr("Worker Size")));
}

TEST_F(DashboardScreen, AFloodOfFramesArrivesInOrderAndTheLogScrolls) {
    tmux_.start_ui("dash");
    Publisher feed;
    ASSERT_TRUE(feed.join(tmux_, "dash"));
    // Fewer than the feed's queues hold (1000 frames a side), so none is dropped.
    constexpr int kFrames = 800;
    for (int i = 0; i < kFrames; ++i) feed.send("print line " + std::to_string(i));
    const std::string last = "line " + std::to_string(kFrames - 1);
    ASSERT_TRUE(eventually([&] { return cell(tmux_.rows("dash"), kRows - 2, 0, kCols - 1) == last; }))
        << tmux_.screen("dash");
    const auto rows = tmux_.rows("dash");
    for (int r = 16; r < kRows - 1; ++r)
        EXPECT_EQ(cell(rows, r, 0, kCols - 1), "line " + std::to_string(kFrames - (kRows - 1 - r))) << r;

    tmux_.keys("dash", "PageUp");
    ASSERT_TRUE(eventually([&] { return cell(tmux_.rows("dash"), kRows - 2, 0, kCols - 1) != last; }));
    // A view scrolled up stays where it is while lines arrive.
    feed.send("print newest");
    feed.send("worker_info after newest");
    ASSERT_TRUE(eventually([&] { return tmux_.screen("dash").find("after newest") != std::string::npos; }));
    EXPECT_THAT(tmux_.screen("dash"), Not(HasSubstr("newest\n")));
    tmux_.keys("dash", "End");
    ASSERT_TRUE(eventually([&] { return cell(tmux_.rows("dash"), kRows - 2, 0, kCols - 1) == "newest"; }));
}

TEST_F(DashboardScreen, TheQuitKeyAndCtrlCGiveTheTerminalBack) {
    for (const char* key : {"q", "C-c"}) {
        const std::string session = std::string("quit-") + (key[0] == 'q' ? "q" : "c");
        tmux_.start_ui(session);
        ASSERT_TRUE(eventually([&] { return tmux_.screen(session).find("Worker Info") != std::string::npos; }));
        tmux_.keys(session, key);
        EXPECT_TRUE(tmux_.ended_with(session, 0)) << key << ": " << tmux_.screen(session);
        // Full-screen mode left: the dashboard's screen is gone.
        EXPECT_THAT(tmux_.screen(session), Not(HasSubstr("Worker Info"))) << key;
    }
}

TEST_F(DashboardScreen, AStopFrameEndsTheDashboardAndLeavesItsTextOnTheTerminal) {
    tmux_.start_ui("a");
    tmux_.start_ui("b");
    Publisher feed;
    ASSERT_TRUE(feed.join(tmux_, "a"));
    ASSERT_TRUE(feed.join(tmux_, "b"));
    // Both dashboards get every frame.
    feed.send("print for both");
    for (const char* s : {"a", "b"})
        EXPECT_TRUE(eventually([&] { return tmux_.screen(s).find("for both") != std::string::npos; })) << s;

    feed.send("stop [*] Received stop signal!\n[*] Exiting...");
    feed.send("print after stop");
    for (const char* s : {"a", "b"}) {
        ASSERT_TRUE(tmux_.ended_with(s, 0)) << s << ": " << tmux_.screen(s);
        // What the command printed before the dashboard took over comes back, then the stop text.
        std::vector<std::string> text;
        for (const auto& l : split_lines(tmux_.screen(s)))
            if (!l.empty()) text.push_back(l);
        ASSERT_GE(text.size(), 3u) << tmux_.screen(s);
        EXPECT_THAT(std::vector<std::string>(text.end() - 3, text.end()),
                    ::testing::ElementsAre("[*] Received stop signal!", "[*] Exiting...", "tavik-exit=0"))
            << s << ": " << tmux_.screen(s);
        EXPECT_THAT(tmux_.screen(s), Not(HasSubstr("after stop")));
    }
}

TEST_F(DashboardScreen, AFrameOverTheSizeLimitIsNeverHeldAndTheFeedGoesOn) {
    tmux_.start_ui("dash");
    Publisher feed;
    ASSERT_TRUE(feed.join(tmux_, "dash"));
    // A `print` frame of `size` bytes in all whose last line is `last`.
    const auto frame_of = [](std::size_t size, const std::string& last) {
        const std::string head = "print ";
        return head + std::string(size - head.size() - last.size(), '\n') + last;
    };
    feed.send(frame_of(DashView::kMaxFrameBytes, "at-the-limit"));
    ASSERT_TRUE(eventually([&] { return tmux_.screen("dash").find("at-the-limit") != std::string::npos; }))
        << tmux_.screen("dash");
    feed.send(frame_of(DashView::kMaxFrameBytes + 1, "over-the-limit"));
    // The frame cost the connection, which is made again: frames arrive as before.
    ASSERT_TRUE(feed.join(tmux_, "dash", "rejoined-"));
    feed.send("print after-the-limit");
    ASSERT_TRUE(eventually([&] { return cell(tmux_.rows("dash"), kRows - 2, 0, kCols - 1) == "after-the-limit"; }))
        << tmux_.screen("dash");
    EXPECT_EQ(cell(tmux_.rows("dash"), kRows - 3, 0, kCols - 1), "at-the-limit");
    EXPECT_THAT(tmux_.screen("dash"), Not(HasSubstr("over-the-limit")));
}

TEST_F(DashboardScreen, AFeedThatGoesAwayAndComesBackIsFollowedAgain) {
    tmux_.start_ui("dash");
    {
        Publisher first;
        ASSERT_TRUE(first.join(tmux_, "dash"));
        first.send("print from-the-first");
        ASSERT_TRUE(eventually([&] { return tmux_.screen("dash").find("from-the-first") != std::string::npos; }));
    }
    // The broker gone without a stop frame, and another one on the address.
    Publisher second;
    ASSERT_TRUE(second.join(tmux_, "dash", "second-"));
    second.send("print from-the-second");
    // The log's first two rows (below the 15 of the upper panels): both entries, in order.
    ASSERT_TRUE(eventually([&] { return cell(tmux_.rows("dash"), 17, 0, kCols - 1) == "from-the-second"; }))
        << tmux_.screen("dash");
    EXPECT_EQ(cell(tmux_.rows("dash"), 16, 0, kCols - 1), "from-the-first");
}

TEST_F(DashboardScreen, InputThatIsNoTerminalOrATerminalThatCannotDrawEndsItWithAMessage) {
    struct Case {
        std::string session, command, message;
    };
    const std::string no_keys = "tavik: the dashboard reads its keys from a terminal: standard input is not one";
    const Case cases[] = {
        // A script's input at its end, or a pipe already closed: no key will ever come.
        {"devnull", Tmux::ui_command() + " < /dev/null", no_keys},
        {"closed-pipe", "true | " + Tmux::ui_command(), no_keys},
        {"dumb", Tmux::ui_command("dumb"),
         "tavik: the terminal type TERM=dumb cannot draw the dashboard (no cursor addressing)"},
    };
    for (const auto& c : cases) tmux_.start(c.session, c.command);
    for (const auto& c : cases) {
        EXPECT_TRUE(tmux_.ended_with(c.session, 1)) << c.session << ": " << tmux_.screen(c.session);
        EXPECT_THAT(tmux_.screen(c.session), HasSubstr(c.message)) << c.session;
    }
}

// The dashboard's process id, written by the shell that then becomes the dashboard.
class DashboardPid {
public:
    std::string shell(const std::string& before_exec = "") const {
        return "sh -c 'echo $$ > " + file_.string() + "; " + before_exec + " exec " + Tmux::ui_command() + "'";
    }
    pid_t pid() const {
        pid_t pid = 0;
        eventually([&] { return (std::ifstream(file_) >> pid) && pid > 0; });
        return pid;
    }
    // Gone, or ended and not yet reaped by whoever inherited it.
    static bool ended(pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        return text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
    }

private:
    testing::TempDir dir_{"tavik-dash-pid"};
    std::filesystem::path file_ = dir_.path() / "pid";
};

TEST_F(DashboardScreen, AHangUpGivesTheTerminalBackAsQuittingDoes) {
    DashboardPid ui;
    tmux_.start("hup", ui.shell());
    ASSERT_TRUE(eventually([&] { return tmux_.screen("hup").find("Worker Info") != std::string::npos; }));
    const pid_t pid = ui.pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGHUP), 0);
    EXPECT_TRUE(tmux_.ended_with("hup", 0)) << tmux_.screen("hup");
    EXPECT_THAT(tmux_.screen("hup"), Not(HasSubstr("Worker Info")));
}

TEST_F(DashboardScreen, ATerminalThatGoesAwayEndsItWhenTheHangUpIsIgnored) {
    DashboardPid ui;
    // As under nohup: the hang-up signal is ignored, so only the terminal's end tells.
    tmux_.start("gone", ui.shell("trap \"\" HUP;"));
    ASSERT_TRUE(eventually([&] { return tmux_.screen("gone").find("Worker Info") != std::string::npos; }));
    const pid_t pid = ui.pid();
    ASSERT_GT(pid, 0);
    tmux_.tmux({"kill-session", "-t", "gone"});
    const bool ended = eventually([&] { return DashboardPid::ended(pid); }, std::chrono::seconds(60));
    if (!ended) ::kill(pid, SIGKILL);  // ours: it would spin on without its terminal
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace tavik
