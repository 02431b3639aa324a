#pragma once
// Fixtures of the recorder tests: a settable clock whose sleeps pass at once, a task sink that
// keeps what is put (as the queue carries it), a scripted stream reader, the console lines,
// pictures that carry their frame number, and clip inspection with ffprobe and OpenCV.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "backend/api.hpp"
#include "common/clock.hpp"
#include "recorder/recorder.hpp"
#include "runtime/task_sink.hpp"
#include "sources/frame_reader.hpp"
#include "tests/runtime/support.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavik::testing {

// The host's zone for a test: TZ set and read again. The tests run in Europe/Berlin, set
// before the first test.
void set_time_zone(const char* tz);

// A local time of the test's zone, "YYYY-MM-DD HH:MM:SS[.ffffff]", as an instant.
std::chrono::system_clock::time_point local_time(const std::string& text);

// Both clocks move only when told, or when a sleep passes (it ends at once at its deadline).
class FakeClock : public Clock {
public:
    explicit FakeClock(std::chrono::system_clock::time_point wall) : wall_(wall) {}

    std::chrono::system_clock::time_point wall() const override {
        std::lock_guard lock(mutex_);
        return wall_;
    }
    std::chrono::steady_clock::time_point steady() const override {
        std::lock_guard lock(mutex_);
        return steady_;
    }
    bool sleep_until(std::chrono::steady_clock::time_point deadline, const Event& wake) const override;

    // Both clocks forward, as time passes.
    void advance(std::chrono::microseconds d);
    // The wall clock alone, as a clock correction does.
    void step_wall(std::chrono::microseconds d);

    // Sleeps that passed, and a hook run at each (tests stop the loop from it).
    int sleeps() const { return sleeps_; }
    std::function<void()> on_sleep;

private:
    mutable std::mutex mutex_;
    mutable std::chrono::system_clock::time_point wall_;  // sleeps move them
    mutable std::chrono::steady_clock::time_point steady_{std::chrono::hours(1000)};
    mutable std::atomic<int> sleeps_{0};
};

// Keeps every task put, after the trip through the queue's wire form.
class TaskLog : public TaskSink {
public:
    void put(const ClientSnapshot& client, TaskPriority priority, TaskCall call) override;
    std::vector<Task> tasks() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Task> tasks_;
};

// A reader whose frames come from a function (nullptr: no frame); counts its reads.
class ScriptedReader : public FrameReader {
public:
    explicit ScriptedReader(std::function<std::shared_ptr<const cv::Mat>(int read)> script)
        : script_(std::move(script)) {}
    void start() override {}
    std::shared_ptr<const cv::Mat> read() const override { return script_(reads_++); }
    void stop() override {}
    bool is_opened() const override { return true; }
    double fps() const override { return 0; }
    int reads() const { return reads_; }

private:
    std::function<std::shared_ptr<const cv::Mat>(int)> script_;
    mutable std::atomic<int> reads_{0};
};

// The console lines printed while it lives (through the console's mirror).
class ConsoleLines {
public:
    ConsoleLines();
    ~ConsoleLines();
    std::vector<std::string> lines() const;
    // Lines that contain `part`.
    std::vector<std::string> with(std::string_view part) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A picture that carries `n` (0..4095) as twelve black or white squares, which survive JPEG
// and H.264 encoding; read_number gives it back (-1 when a square is neither).
cv::Mat numbered_picture(int n, cv::Size size = {160, 120});
int read_number(const cv::Mat& picture);

// The numbers of a clip's frames, in order, decoded with OpenCV.
std::vector<int> clip_numbers(const std::string& path);

// ffprobe's view of a clip's video stream.
struct ClipFacts {
    std::string codec;
    std::string pix_fmt;
    std::string frame_rate;  // r_frame_rate, "10/1"
    int frames = 0;
    double duration = 0;
};
ClipFacts probe_clip(const std::string& path);

// A client of a backend nobody asks: enough for tasks, which carry a copy of it.
API offline_api();

// Files directly inside `dir` whose names match the predicate.
std::vector<std::string> names_in(const std::string& dir, const std::function<bool(const std::string&)>& pred);

// A recorder on a fake clock (12:00:00 on 9 March 2024, local time, unless a test sets
// another) in the test's private temporary folder, with the tasks it queues kept.
class RecorderFixture : public ::testing::Test {
protected:
    std::unique_ptr<Recorder> make(RecorderOptions options = {}, std::string ffmpeg = "ffmpeg");

    TempDir tmp_;
    std::unique_ptr<FakeClock> clock_ = std::make_unique<FakeClock>(local_time("2024-03-09 12:00:00"));
    API api_ = offline_api();
    TaskLog tasks_;
};

}  // namespace tavik::testing
