// Recordings: the pending limit, when a recording comes due, which frames its clip holds
// (read back from clips the real ffmpeg made), clock changes during a recording, failed
// renders, and the stop that renders what is still pending.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "recorder/recorder.hpp"
#include "runtime/upload_note.hpp"
#include "tests/recorder/support.hpp"
#include "tests/support/scoped_env.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ConsoleLines;
using testing::FakeClock;

std::vector<int> range(int from, int to) {
    std::vector<int> v;
    for (int n = from; n <= to; ++n) v.push_back(n);
    return v;
}

std::string script(const fs::path& dir, const std::string& name, const std::string& body) {
    const fs::path p = dir / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
}

// Frames are pushed every half second, each carrying its number: the half seconds since the
// scene began.
class RecordingTest : public testing::RecorderFixture {
protected:
    RecordingTest() { begin(testing::local_time("2024-03-09 11:59:40")); }

    void begin(std::chrono::system_clock::time_point at) { clock_ = std::make_unique<FakeClock>(at); }

    // A recorder whose scene begins now; clips at the rate of the frames.
    std::unique_ptr<Recorder> make(RecorderOptions options = {}, std::string ffmpeg = "ffmpeg") {
        start_ = clock_->steady();
        next_ = 0ms;
        if (options.s3_path.empty()) options.s3_path = "org-1/cam-1";
        auto r = RecorderFixture::make(std::move(options), std::move(ffmpeg));
        r->set_fps(2.0);
        return r;
    }

    // Pushes the frames due up to `until` after the scene began.
    void feed(Recorder& r, std::chrono::milliseconds until) {
        while (next_ <= until) {
            clock_->advance(std::chrono::duration_cast<std::chrono::microseconds>(start_ + next_ - clock_->steady()));
            r.push(testing::numbered_picture(static_cast<int>(next_ / 500ms)));
            next_ += 500ms;
        }
    }
    // Moves the clock to `at` after the scene began without a frame.
    void idle_to(std::chrono::milliseconds at) {
        clock_->advance(std::chrono::duration_cast<std::chrono::microseconds>(start_ + at - clock_->steady()));
        next_ = std::max(next_, at + 500ms);
    }

    std::vector<Task> wait_tasks(std::size_t n) {
        EXPECT_TRUE(testing::wait_until([&] { return tasks_.tasks().size() >= n; }, 60s));
        return tasks_.tasks();
    }

    std::chrono::steady_clock::time_point start_;
    std::chrono::milliseconds next_{0};
};

TEST_F(RecordingTest, ComesDueAtHalfTheWindowWithTheFramesOfTheWholeWindow) {
    struct Case {
        std::int64_t window;
        std::chrono::milliseconds due;
        int half;  // whole seconds each side
    };
    const Case cases[] = {{30, 15000ms, 15}, {31, 15500ms, 15}, {4, 2000ms, 2}};
    for (const auto& c : cases) {
        tasks_.clear();
        begin(testing::local_time("2024-03-09 11:59:40"));
        ConsoleLines console;
        auto r = make({.max_duration = c.window, .id = "rec-1"});
        feed(*r, 20s);  // 11:59:40 to 12:00:00
        const Record rec = r->start();
        const std::string clip = (fs::path(r->frame_dir()) / "VID_12.00.00.000.mp4").string();
        EXPECT_EQ(rec.dump(), Record({{"s3_recording_path", "org-1/cam-1/2024/03/09/VID_12.00.00.000.mp4"},
                                      {"recording_path", clip},
                                      {"start_time", "2024-03-09 12:00:00"},
                                      {"id", rec.at("id")}})
                                  .dump());
        EXPECT_EQ(console.with("Recording started"),
                  std::vector<std::string>{"\x1b[36m[#] Recording started at 2024-03-09 12:00:00 on '" + clip +
                                           " for Recorder rec-1'\x1b[0m"});
        feed(*r, 20s + c.due - 500ms);
        EXPECT_EQ(r->pending_recordings(), 1u) << c.window;
        feed(*r, 20s + c.due);
        EXPECT_EQ(r->pending_recordings(), 0u) << c.window;

        // The line follows the queued upload.
        ASSERT_TRUE(testing::wait_until([&] { return !console.with("Recording saved").empty(); }, 60s));
        const auto tasks = tasks_.tasks();
        ASSERT_EQ(tasks.size(), 1u);
        EXPECT_EQ(tasks[0].op(), TaskOp::s3_upload_file);
        EXPECT_EQ(tasks[0].priority, TaskPriority::LOW);
        // By keyword, as the queue carries it.
        EXPECT_EQ(call_args(tasks[0].call).args, Record::array());
        EXPECT_EQ(call_args(tasks[0].call).kwargs.dump(), Record({{"source", clip},
                                                  {"destination_path", "org-1/cam-1/2024/03/09/VID_12.00.00.000.mp4"},
                                                  {"content_type", "video/mp4"},
                                                  {"delete_source", true}})
                                              .dump());
        const std::string from = c.half == 15 ? "11:59:45" : "11:59:58";
        const std::string to = c.half == 15 ? "12:00:15" : "12:00:02";
        EXPECT_EQ(console.with("Recording saved"),
                  std::vector<std::string>{"\x1b[36m[#] Recording saved to '" + clip + "' from 2024-03-09 " + from +
                                           " to 2024-03-09 " + to + "\x1b[0m"});

        // Both ends of the window are in the clip, at the capture's rate.
        EXPECT_EQ(testing::clip_numbers(clip), range(40 - 2 * c.half, 40 + 2 * c.half)) << c.window;
        const auto facts = testing::probe_clip(clip);
        EXPECT_EQ(facts.codec, "h264");
        EXPECT_EQ(facts.pix_fmt, "yuv420p");
        EXPECT_EQ(facts.frame_rate, "2/1");
        EXPECT_EQ(facts.frames, 4 * c.half + 1);
        EXPECT_NEAR(facts.duration, (4 * c.half + 1) / 2.0, 0.01);
        EXPECT_TRUE(testing::names_in(r->frame_dir(), [](const std::string& n) { return n.rfind("render_", 0) == 0; })
                        .empty());
        r->stop();
        EXPECT_EQ(tasks_.tasks().size(), 1u);  // saved once
    }
}

TEST_F(RecordingTest, AtMostFourPendingAndRoomAgainOnceOneIsTaken) {
    auto r = make({.id = "rec-1"}, "true");
    for (int k = 0; k < 4; ++k) {
        feed(*r, std::chrono::seconds(k));
        EXPECT_FALSE(r->start().empty()) << k;
    }
    // No tick without a pushed frame: time alone takes nothing out.
    idle_to(100s);
    ConsoleLines console;
    EXPECT_EQ(r->start(), Record::object());
    EXPECT_EQ(console.lines(),
              std::vector<std::string>{"\x1b[31m[-] Error: Maximum number of recordings reached for rec-1.\x1b[0m"});
    EXPECT_EQ(r->pending_recordings(), 4u);

    auto fresh = make({}, "true");
    for (int k = 0; k < 4; ++k) {
        feed(*fresh, std::chrono::seconds(k));
        ASSERT_FALSE(fresh->start().empty());
    }
    feed(*fresh, 15s);  // the first is due, the second not yet
    EXPECT_EQ(fresh->pending_recordings(), 3u);
    EXPECT_FALSE(fresh->start().empty());
    EXPECT_EQ(fresh->pending_recordings(), 4u);
}

TEST_F(RecordingTest, TwoDueInOneTickGiveTwoClipsEachSavedOnce) {
    auto r = make({.max_duration = 4});
    feed(*r, 10s);
    const Record a = r->start();
    clock_->advance(1ms);
    const Record b = r->start();
    EXPECT_NE(a.at("recording_path"), b.at("recording_path"));
    feed(*r, 11500ms);
    idle_to(12500ms);
    feed(*r, 13s);  // the first tick after both came due
    EXPECT_EQ(r->pending_recordings(), 0u);
    wait_tasks(2);
    feed(*r, 20s);
    r->stop();
    const auto tasks = tasks_.tasks();
    ASSERT_EQ(tasks.size(), 2u);
    std::map<std::string, std::vector<int>> clips;
    for (const auto& t : tasks) {
        const std::string source = std::get<calls::S3UploadFile>(t.call).source;
        clips[source] = testing::clip_numbers(source);
    }
    // No frame came between 11.5 s and 13 s; the second window begins a millisecond after the
    // frame of 8.0 s.
    EXPECT_EQ(clips, (std::map<std::string, std::vector<int>>{{a.at("recording_path"), range(16, 23)},
                                                              {b.at("recording_path"), range(17, 23)}}));
}

TEST_F(RecordingTest, AnUnreadableFrameNameIsReportedAndTheClipMadeOfTheOthers) {
    auto r = make({.max_duration = 4});
    std::ofstream(fs::path(r->frame_dir()) / "frame_x.jpg") << "not a frame";
    feed(*r, 10s);
    r->start();
    ConsoleLines console;
    feed(*r, 12s);
    const auto tasks = wait_tasks(1);
    ASSERT_EQ(tasks.size(), 1u);
    const std::string bad = (fs::path(r->frame_dir()) / "frame_x.jpg").string();
    EXPECT_EQ(console.with("Unable to parse"),
              std::vector<std::string>{"\x1b[31m[-] Error: Unable to parse timestamp from file '" + bad + "'.\x1b[0m"});
    EXPECT_EQ(testing::clip_numbers(std::get<calls::S3UploadFile>(tasks[0].call).source), range(16, 24));
}

TEST_F(RecordingTest, AWindowWithoutFramesQueuesNothing) {
    auto r = make({.max_duration = 4});
    idle_to(10s);
    r->start();
    idle_to(12500ms);
    ConsoleLines console;
    feed(*r, 13s);  // one frame after the window: the tick that makes it due
    r->stop();
    EXPECT_EQ(console.with("No frames"), std::vector<std::string>{"\x1b[33m[!] No frames found for recording.\x1b[0m"});
    EXPECT_TRUE(tasks_.tasks().empty());
}

TEST_F(RecordingTest, FailedRendersQueueNothingAndLeaveNoFiles) {
    struct Case {
        std::string program;
        std::string line;  // the console line that starts so; empty: none of the three
    };
    const std::string last_two = "for a; do clip=$prev; prev=$a; done\n";
    const Case cases[] = {
        {script(tmp_.path(), "fails", last_two + "printf partial > \"$clip\"\necho boom >&2\nexit 1\n"),
         "\x1b[31m[-] Error during ffmpeg processing: exit status 1: boom \x1b[0m"},
        {script(tmp_.path(), "silent", "exit 0\n"), "\x1b[31m[-] Error: File '"},
        {(tmp_.path() / "missing-ffmpeg").string(), ""},
    };
    for (const auto& c : cases) {
        auto r = make({.max_duration = 4}, c.program);
        feed(*r, 10s);
        const Record rec = r->start();
        ConsoleLines console;
        feed(*r, 12s);
        r->stop();  // waits for the save
        const auto errors = console.with("\x1b[31m");
        if (c.line.empty()) {
            EXPECT_TRUE(errors.empty()) << c.program;
        } else {
            ASSERT_EQ(errors.size(), 1u) << c.program;
            EXPECT_EQ(errors[0].rfind(c.line, 0), 0u) << errors[0];
        }
        EXPECT_TRUE(tasks_.tasks().empty()) << c.program;
        EXPECT_FALSE(fs::exists(r->frame_dir())) << c.program;  // no partial clip, no render directory
    }
}

TEST_F(RecordingTest, TheRenderSeesNoneOfTheAgentsEnvironmentButPathLocaleAndTimeZone) {
    const fs::path seen = tmp_.path() / "render.env";
    const std::string program = script(tmp_.path(), "env-ffmpeg",
                                       "env > '" + seen.string() + "'\nfor a; do clip=$prev; prev=$a; done\n"
                                       "printf clip > \"$clip\"\n");
    {
        const testing::ScopedEnv operator_env(testing::kOperatorEnvironment);
        auto r = make({.max_duration = 4}, program);
        feed(*r, 10s);
        r->start();
        feed(*r, 12s);
        r->stop();  // waits for the save
    }
    std::ifstream in(seen);
    std::vector<std::string> env;
    for (std::string l; std::getline(in, l);)
        if (!l.starts_with("PWD=")) env.push_back(l);  // the script's shell sets it
    std::sort(env.begin(), env.end());
    EXPECT_EQ(env, testing::kOutsideEnvironment);
    EXPECT_EQ(tasks_.tasks().size(), 1u);
}

// A service manager's stop signals ffmpeg too: a render that a stop signal ended runs once
// more; one ended so again is an ordinary failure.
TEST_F(RecordingTest, ARenderEndedByAStopSignalRunsOnceMore) {
    struct Case {
        std::string name;
        std::string body;
        bool clip;
    };
    const std::string last_two = "for a; do clip=$prev; prev=$a; done\n";
    const std::string marker = (tmp_.path() / "signalled-once").string();
    const Case cases[] = {
        {"term-once", "[ -e '" + marker + "' ] || { touch '" + marker + "'; kill -TERM $$; }\n" + last_two +
                          "printf clip > \"$clip\"\n", true},
        {"ffmpeg-exit-once",
         "[ -e '" + marker + "' ] || { touch '" + marker + "'; echo 'Exiting normally, received signal 15.' >&2; exit 255; }\n" +
             last_two + "printf clip > \"$clip\"\n",
         true},
        {"term-always", "kill -TERM $$\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(marker);
        tasks_.clear();
        auto r = make({.max_duration = 4}, script(tmp_.path(), c.name, c.body));
        feed(*r, 10s);
        r->start();
        ConsoleLines console;
        feed(*r, 12s);
        r->stop();
        const auto errors = console.with("Error during ffmpeg processing");
        if (c.clip) {
            EXPECT_TRUE(errors.empty());
            EXPECT_EQ(tasks_.tasks().size(), 1u);
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0], "\x1b[31m[-] Error during ffmpeg processing: killed by signal 15 \x1b[0m");
            EXPECT_TRUE(tasks_.tasks().empty());
        }
    }
}

TEST_F(RecordingTest, ClockStepsDuringARecordingDoNotMixFootage) {
    const std::chrono::seconds steps[] = {-3600s, 3600s, -86400s, 20s};
    for (const auto step : steps) {
        tasks_.clear();
        begin(testing::local_time("2024-03-09 11:59:40"));
        auto r = make();
        feed(*r, 20s);
        r->start();
        feed(*r, 25s);
        clock_->step_wall(step);
        feed(*r, 34500ms);
        EXPECT_EQ(r->pending_recordings(), 1u) << step.count();  // due by the time that passed
        feed(*r, 35s);
        const auto tasks = wait_tasks(1);
        ASSERT_EQ(tasks.size(), 1u);
        EXPECT_EQ(testing::clip_numbers(std::get<calls::S3UploadFile>(tasks[0].call).source), range(10, 70)) << step.count();
        r->stop();
    }
}

TEST_F(RecordingTest, SummerTimeEndingDuringARecording) {
    // 02:59:30 CEST on the night the clocks go back: from 03:00 CEST it is 02:00 CET again,
    // and frame names repeat the hour.
    using namespace std::chrono;
    begin(sys_days{2024y / October / 27} + 0h + 59min + 30s);
    auto r = make();
    feed(*r, 25s);  // 02:59:55 CEST
    const Record rec = r->start();
    EXPECT_EQ(rec.at("s3_recording_path"), "org-1/cam-1/2024/10/27/VID_02.59.55.000.mp4");
    feed(*r, 40s);  // 02:00:10 CET
    EXPECT_EQ(testing::names_in(r->frame_dir(), is_frame_name).front(), "frame_20241027_020000000000.jpg");
    const auto tasks = wait_tasks(1);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(testing::clip_numbers(std::get<calls::S3UploadFile>(tasks[0].call).source), range(20, 80));
    r->stop();
}

TEST_F(RecordingTest, StopRendersWhatIsPendingBeforeTheFramesGo) {
    auto r = make();
    feed(*r, 20s);
    const Record rec = r->start();
    feed(*r, 25s);
    ConsoleLines console;
    r->stop();
    const auto tasks = tasks_.tasks();
    ASSERT_EQ(tasks.size(), 1u);
    const std::string clip = rec.at("recording_path");
    EXPECT_EQ(std::get<calls::S3UploadFile>(tasks[0].call).source, clip);
    // The window is cut at the stop.
    EXPECT_EQ(testing::clip_numbers(clip), range(10, 50));
    EXPECT_EQ(console.lines().front(), "\x1b[36m[#] Stopping recorder...\x1b[0m");
    EXPECT_EQ(console.lines().back(), "\x1b[36m[#] Cleaning up recorder...\x1b[0m");
    // Only the clip is left, for its queued upload to take, with the note of the key it goes
    // under should the agent end before storage takes it.
    const std::string name = fs::path(clip).filename().string();
    EXPECT_EQ(testing::names_in(r->frame_dir(), [](const std::string&) { return true; }),
              (std::vector<std::string>{name, name + ".upload"}));
    const auto note = upload_note::read(clip);
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->destination_path, rec.at("s3_recording_path").get<std::string>());
    EXPECT_EQ(note->content_type, "video/mp4");
    // ... and whose it is: what this agent's next start takes up as its own.
    EXPECT_EQ(note->owner, clip_owner(api_));
    EXPECT_EQ(note->owner.value("backend", ""), api_.endpoint());
}

}  // namespace
}  // namespace tavik
