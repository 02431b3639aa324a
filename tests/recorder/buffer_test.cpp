// The frame buffer on disk: the private folders, whole frame files, the age rule judged by
// steady instants, files the buffer did not write, the clean-up and the start-up sweep.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "recorder/frame_dir.hpp"
#include "recorder/recorder.hpp"
#include "runtime/upload_note.hpp"
#include "tests/recorder/support.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ConsoleLines;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

bool is_hex32(const std::string& s) {
    return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

void touch(const fs::path& p, std::string_view bytes = "x") { std::ofstream(p) << bytes; }

// Sets a path's modification time (not following links) `age` into the past of `now`.
void age_path(const fs::path& p, std::chrono::system_clock::time_point now, std::chrono::seconds age) {
    const auto t = std::chrono::duration_cast<std::chrono::nanoseconds>((now - age).time_since_epoch()).count();
    const timespec ts[2] = {{t / 1000000000, t % 1000000000}, {t / 1000000000, t % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

class FrameBufferTest : public testing::RecorderFixture {
protected:
    std::vector<std::string> frames(const Recorder& r) const { return testing::names_in(r.frame_dir(), is_frame_name); }

    cv::Mat frame_ = testing::numbered_picture(7);
};

TEST_F(FrameBufferTest, PrivateFolderAndDirectoryNamedApartFromTheId) {
    ConsoleLines console;
    auto a = make();
    auto b = make({.id = "camera-7"});
    const fs::path folder = tmp_.path() / "Tavik";
    EXPECT_EQ(mode_of(folder), 0700u);
    for (const Recorder* r : {a.get(), b.get()}) {
        EXPECT_EQ(fs::path(r->frame_dir()).parent_path(), folder);
        EXPECT_EQ(mode_of(r->frame_dir()), 0700u);
        EXPECT_TRUE(is_hex32(fs::path(r->frame_dir()).filename().string()));
        EXPECT_NE(fs::path(r->frame_dir()).filename().string(), r->id());
    }
    EXPECT_TRUE(is_hex32(a->id()));
    EXPECT_EQ(b->id(), "camera-7");
    EXPECT_NE(a->frame_dir(), b->frame_dir());
    EXPECT_EQ(a->fps(), 25);
    EXPECT_EQ(a->max_buffer_duration(), 30);
    EXPECT_TRUE(console.lines().empty());
}

TEST_F(FrameBufferTest, FolderThatIsNotPrivateToThisUserIsNotUsed) {
    // A link planted where the folder goes: footage must not follow it.
    const fs::path elsewhere = tmp_.path() / "elsewhere";
    fs::create_directory(elsewhere);
    fs::create_directory_symlink(elsewhere, tmp_.path() / "Tavik");
    ConsoleLines console;
    auto r = make();
    const fs::path own = tmp_.path() / ("Tavik-" + std::to_string(::geteuid()));
    EXPECT_EQ(fs::path(r->frame_dir()).parent_path(), own);
    EXPECT_EQ(mode_of(own), 0700u);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    ASSERT_EQ(console.with("[!]").size(), 1u);
    EXPECT_NE(console.with("[!]")[0].find(own.string()), std::string::npos);

    // Our own folder with loose modes (an older install) is tightened and used.
    const testing::TempDir other;
    fs::create_directory(other.path() / "Tavik");
    fs::permissions(other.path() / "Tavik", fs::perms::all);
    RecorderEnvironment env;
    env.temp_dir = other.path().string();
    Recorder loose(api_, tasks_, {}, env);
    EXPECT_EQ(fs::path(loose.frame_dir()).parent_path(), other.path() / "Tavik");
    EXPECT_EQ(mode_of(other.path() / "Tavik"), 0700u);
}

TEST_F(FrameBufferTest, FramesAreWrittenWholeAndPrivate) {
    auto r = make();
    r->push(frame_);
    clock_->advance(100ms);
    r->push(frame_);
    const auto names = frames(*r);
    ASSERT_EQ(names, (std::vector<std::string>{"frame_20240309_120000000000.jpg", "frame_20240309_120000100000.jpg"}));
    const fs::path first = fs::path(r->frame_dir()) / names[0];
    EXPECT_EQ(mode_of(first), 0600u);
    const cv::Mat back = cv::imread(first.string());
    ASSERT_EQ(back.size(), frame_.size());
    EXPECT_EQ(testing::read_number(back), 7);
    // Nothing but the two frames: no temporary file is left beside them.
    EXPECT_EQ(testing::names_in(r->frame_dir(), [](const std::string&) { return true; }).size(), 2u);
}

TEST_F(FrameBufferTest, AgeRuleKeepsTheCutOffAndDropsAMicrosecondOlder) {
    auto r = make();  // keeps 30 + 30 s
    r->push(frame_);  // 12:00:00
    clock_->advance(60s);
    r->push(frame_);
    EXPECT_EQ(frames(*r).size(), 2u);  // the first is exactly at the cut-off
    clock_->advance(1us);
    r->push(frame_);
    EXPECT_EQ(frames(*r),
              (std::vector<std::string>{"frame_20240309_120100000000.jpg", "frame_20240309_120100000001.jpg"}));

    auto shorter = make({.max_duration = 10});  // keeps 40 s
    shorter->push(frame_);
    clock_->advance(40s + 1us);
    shorter->push(frame_);
    EXPECT_EQ(frames(*shorter).size(), 1u);
}

TEST_F(FrameBufferTest, WallClockStepsNeitherDropNorKeepFramesByTheirNames) {
    struct Case {
        std::chrono::seconds step;
        const char* why;
    };
    const Case cases[] = {
        {-3600s, "back an hour: the old frame's name looks young"},
        {3600s, "forward an hour: the old frame's name looks expired"},
        {-86400s, "back a day"},
    };
    for (const auto& c : cases) {
        auto r = make();
        r->push(frame_);
        clock_->step_wall(c.step);
        clock_->advance(59s);
        r->push(frame_);
        EXPECT_EQ(frames(*r).size(), 2u) << c.why;
        clock_->advance(2s);
        r->push(frame_);
        EXPECT_EQ(frames(*r).size(), 2u) << c.why;  // the first one, 61 s old, is gone
        clock_->step_wall(-c.step);
    }
}

TEST_F(FrameBufferTest, FilesTheBufferDidNotWrite) {
    auto r = make();
    const fs::path dir = r->frame_dir();
    touch(dir / "frame_x.jpg");                         // never reads as a time
    touch(dir / "frame_20240309_115830000000.jpg");      // 90 s old by its name
    touch(dir / "frame_20240309_115930000000.jpg");      // 30 s old by its name
    touch(dir / "VID_11.59.00.000.mp4");                 // a clip whose upload is queued
    fs::create_directory(dir / "render_abc");
    touch(dir / "render_abc" / "frame_000001.jpg");
    touch(dir / "notes.txt");

    r->push(frame_);
    EXPECT_EQ(frames(*r), (std::vector<std::string>{"frame_20240309_115930000000.jpg",
                                                    "frame_20240309_120000000000.jpg", "frame_x.jpg"}));
    clock_->advance(35s);  // the named one is now 65 s old; the next sweep takes it
    r->push(frame_);
    EXPECT_EQ(frames(*r), (std::vector<std::string>{"frame_20240309_120000000000.jpg",
                                                    "frame_20240309_120035000000.jpg", "frame_x.jpg"}));
    EXPECT_TRUE(fs::exists(dir / "render_abc" / "frame_000001.jpg"));
    EXPECT_TRUE(fs::exists(dir / "VID_11.59.00.000.mp4"));

    // The clean-up takes everything but the clip, whose upload removes it; then the directory goes.
    r->stop();
    EXPECT_EQ(testing::names_in(dir, [](const std::string&) { return true; }),
              (std::vector<std::string>{"VID_11.59.00.000.mp4"}));
    fs::remove(dir / "VID_11.59.00.000.mp4");
    r->stop();
    EXPECT_FALSE(fs::exists(dir));
}

// What a recorder's start sweeps: the directories of this user's recorders that no recorder
// holds any more, of which only clips that wait for their upload (noted) and are younger than
// a day are kept; a live recorder's directory, other names and links are left alone.
TEST_F(FrameBufferTest, StartUpSweepKeepsOnlyLiveRecordersAndClipsWaitingForUpload) {
    const fs::path folder = tmp_.path() / "Tavik";
    fs::create_directory(folder);
    const auto now = clock_->wall();
    const auto day = std::chrono::seconds(std::chrono::hours(24));
    auto live = make();  // holds its directory
    const fs::path live_dir = live->frame_dir();
    touch(live_dir / "frame_20240307_120000000000.jpg");
    touch(live_dir / "VID_10.00.00.000.mp4");
    age_path(live_dir / "frame_20240307_120000000000.jpg", now, 2 * day);
    age_path(live_dir / "VID_10.00.00.000.mp4", now, 2 * day);

    // Whose clips they are; other agents on this machine share the folder.
    const Record ours{{"tag", "siteA"}, {"backend", "http://a.example"}, {"instance", "host-1a2b3c"}};
    const Record other_tag{{"tag", "siteB"}, {"backend", "http://a.example"}, {"instance", "host-4d5e6f"}};
    const Record other_backend{{"tag", "siteA"}, {"backend", "http://b.example"}, {"instance", "host-1a2b3c"}};
    const auto old_leftover = folder / "0123456789abcdef0123456789abcdef";
    const auto ended = folder / "11111111111111111111111111111111";  // a camera ended a minute ago
    const auto empty = folder / "22222222222222222222222222222222";
    const auto foreign_name = folder / "keep-me";
    const auto linked = folder / "33333333333333333333333333333333";
    const auto link_target = tmp_.path() / "target";
    for (const auto& d : {old_leftover, ended, empty, foreign_name, link_target}) fs::create_directory(d);
    touch(old_leftover / "frame_20240307_120000000000.jpg");
    touch(old_leftover / "VID_12.00.00.000.mp4");
    upload_note::write((old_leftover / "VID_12.00.00.000.mp4").string(), "org/cam/2024/03/07/VID_12.00.00.000.mp4",
                       "video/mp4", ours);
    touch(ended / "frame_20240309_115959000000.jpg");             // frames a killed camera left
    fs::create_directory(ended / "render_abc");
    touch(ended / "render_abc" / "frame_000001.jpg");
    touch(ended / "VID_11.59.00.000.mp4");                         // waits for its upload
    upload_note::write((ended / "VID_11.59.00.000.mp4").string(), "org/cam/2024/03/09/VID_11.59.00.000.mp4",
                       "video/mp4", ours);
    touch(ended / "VID_11.58.00.000.mp4");                         // nothing will upload it
    for (const char* waiting : {"VID_10.30.00.000.mp4", "VID_10.31.00.000.mp4"}) {
        touch(ended / waiting);
        upload_note::write((ended / waiting).string(), std::string("org/cam/2024/03/08/") + waiting, "video/mp4", ours);
    }
    touch(ended / "VID_10.00.00.000.mp4.upload", "{}");            // a note without its clip
    // Other agents' clips waiting for their upload, and one whose note names no owner.
    const auto others = folder / "44444444444444444444444444444444";
    fs::create_directory(others);
    const std::vector<std::pair<std::string, Record>> theirs = {
        {"VID_09.00.00.000.mp4", other_tag}, {"VID_09.01.00.000.mp4", other_backend}, {"VID_09.02.00.000.mp4", {}}};
    for (const auto& [name, owner] : theirs) {
        touch(others / name);
        upload_note::write((others / name).string(), "org/cam/2024/03/09/" + name, "video/mp4", owner);
    }
    touch(others / "VID_09.03.00.000.mp4");
    touch(others / "VID_09.03.00.000.mp4.upload",
          R"({"destination_path": "org/cam/VID_09.03.00.000.mp4", "content_type": "video/mp4", "owner": {"tag": 1}})");
    touch(others / "frame_20240309_090000000000.jpg");
    touch(link_target / "VID_10.00.00.000.mp4");
    fs::create_directory_symlink(link_target, linked);

    for (const auto& p : {old_leftover / "frame_20240307_120000000000.jpg", old_leftover / "VID_12.00.00.000.mp4",
                          old_leftover / "VID_12.00.00.000.mp4.upload", old_leftover})
        age_path(p, now, day + 1s);
    age_path(ended / "VID_11.59.00.000.mp4", now, 60s);
    // The boundary: a clip a day old or older is taken, even one waiting for its upload.
    age_path(ended / "VID_10.30.00.000.mp4", now, day);
    age_path(ended / "VID_10.31.00.000.mp4", now, day - 1s);
    age_path(foreign_name, now, 3 * day);
    age_path(link_target / "VID_10.00.00.000.mp4", now, 3 * day);
    age_path(link_target, now, 3 * day);
    age_path(linked, now, 3 * day);

    auto r = make();
    const auto all = [](const std::string&) { return true; };
    EXPECT_FALSE(fs::exists(old_leftover));
    EXPECT_FALSE(fs::exists(empty));
    EXPECT_EQ(testing::names_in(ended.string(), all),
              (std::vector<std::string>{"VID_10.31.00.000.mp4", "VID_10.31.00.000.mp4.upload", "VID_11.59.00.000.mp4",
                                        "VID_11.59.00.000.mp4.upload"}));
    EXPECT_EQ(testing::names_in(live_dir.string(), all),
              (std::vector<std::string>{"VID_10.00.00.000.mp4", "frame_20240307_120000000000.jpg"}));
    // Swept by the age rule alone, whoever's they are: their frames go, their clips wait.
    EXPECT_EQ(testing::names_in(others.string(), all),
              (std::vector<std::string>{"VID_09.00.00.000.mp4", "VID_09.00.00.000.mp4.upload", "VID_09.01.00.000.mp4",
                                        "VID_09.01.00.000.mp4.upload", "VID_09.02.00.000.mp4",
                                        "VID_09.02.00.000.mp4.upload", "VID_09.03.00.000.mp4",
                                        "VID_09.03.00.000.mp4.upload"}));
    EXPECT_TRUE(fs::exists(foreign_name));
    EXPECT_TRUE(fs::is_symlink(linked));
    EXPECT_TRUE(fs::exists(link_target / "VID_10.00.00.000.mp4"));
    EXPECT_TRUE(fs::exists(r->frame_dir()));

    // What a later start of the same agent queues again: its clips waiting for their upload,
    // oldest first, under their keys; nobody's clips are not taken by anyone.
    const auto left = left_uploads(folder.string(), ours);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].source, (ended / "VID_10.31.00.000.mp4").string());
    EXPECT_EQ(left[0].destination_path, "org/cam/2024/03/08/VID_10.31.00.000.mp4");
    EXPECT_EQ(left[1].source, (ended / "VID_11.59.00.000.mp4").string());
    EXPECT_EQ(left[1].destination_path, "org/cam/2024/03/09/VID_11.59.00.000.mp4");
    EXPECT_EQ(left[1].content_type, "video/mp4");
    EXPECT_EQ(left[1].owner, ours);
    for (const auto& [name, owner] : theirs) {
        if (owner.is_null()) continue;
        const auto took = left_uploads(folder.string(), owner);
        ASSERT_EQ(took.size(), 1u) << owner;
        EXPECT_EQ(took[0].source, (others / name).string());
    }
    EXPECT_TRUE(left_uploads(folder.string(), Record{{"tag", "siteA"}, {"backend", "http://a.example"},
                                                     {"instance", "host-other"}}).empty());
    // Once the live recorder is gone its directory is swept like the others.
    live.reset();
    EXPECT_FALSE(recorder_dir_in_use(live_dir.string()));
    EXPECT_TRUE(recorder_dir_in_use(r->frame_dir()));
}

// Two runs of one agent claiming what an earlier run left: each clip goes, with its note, to the
// held directory of the one that claimed it first, named by the note where it now is; the other
// finds nothing; a directory emptied so goes, and other agents' clips stay where they are.
TEST_F(FrameBufferTest, AClipLeftIsClaimedByOneRunOnly) {
    const fs::path folder = recorder_folder(tmp_.path().string());
    const Record ours{{"tag", "siteA"}, {"backend", "http://a.example"}, {"instance", "host-1a2b3c"}};
    const Record theirs{{"tag", "siteB"}, {"backend", "http://a.example"}, {"instance", "host-4d5e6f"}};
    const auto left = folder / "0123456789abcdef0123456789abcdef";
    const auto shared = folder / "11111111111111111111111111111111";
    fs::create_directory(left);
    fs::create_directory(shared);
    for (const char* name : {"VID_10.00.00.000.mp4", "VID_10.01.00.000.mp4"}) {
        touch(left / name, name);
        upload_note::write((left / name).string(), std::string("org/cam/") + name, "video/mp4", ours);
    }
    touch(shared / "VID_11.00.00.000.mp4");
    upload_note::write((shared / "VID_11.00.00.000.mp4").string(), "org/cam/VID_11.00.00.000.mp4", "video/mp4", ours);
    touch(shared / "VID_12.00.00.000.mp4");
    upload_note::write((shared / "VID_12.00.00.000.mp4").string(), "org/cam/VID_12.00.00.000.mp4", "video/mp4", theirs);

    RecorderDir first = RecorderDir::make(folder.string());
    RecorderDir second = RecorderDir::make(folder.string());
    const auto took = left_uploads(folder.string(), ours, first.path());
    EXPECT_TRUE(left_uploads(folder.string(), ours, second.path()).empty());
    std::vector<std::string> keys;
    for (const auto& note : took) {
        keys.push_back(note.destination_path);
        EXPECT_EQ(fs::path(note.source).parent_path(), fs::path(first.path())) << note.source;
        EXPECT_TRUE(fs::exists(upload_note::path_of(note.source))) << note.source;
        EXPECT_GT(fs::file_size(note.source), 0u) << note.source;
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"org/cam/VID_10.00.00.000.mp4", "org/cam/VID_10.01.00.000.mp4",
                                              "org/cam/VID_11.00.00.000.mp4"}));
    EXPECT_FALSE(fs::exists(left)) << "emptied, it goes";
    EXPECT_TRUE(fs::exists(shared / "VID_12.00.00.000.mp4"));
    EXPECT_TRUE(fs::exists(upload_note::path_of((shared / "VID_12.00.00.000.mp4").string())));
    // Held by the run that claimed them, they are nobody else's to take or sweep.
    sweep_leftovers(folder.string(), std::chrono::system_clock::now(), std::chrono::hours(24));
    for (const auto& note : took) EXPECT_TRUE(fs::exists(note.source)) << note.source;
}

}  // namespace
}  // namespace tavik
