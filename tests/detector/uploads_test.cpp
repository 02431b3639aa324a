// The images of reported frames, made and queued for upload off the frame loop: the bytes and
// their order, the bound on frames held, errors, and the stop.
#include "detector/uploads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/detector/fixture.hpp"
#include "tests/runtime/support.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using testing::frames;
using testing::missing;
using testing::operator+;
using testing::RecordingSink;

// Holds every thread that passes until it is opened.
class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        changed_.wait(lock, [&] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    int arrived() const {
        std::lock_guard lock(mutex_);
        return arrived_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int arrived_ = 0;
};

std::shared_ptr<const cv::Mat> noise(int width, int height, int seed) {
    cv::Mat m(height, width, CV_8UC3);
    cv::RNG rng(static_cast<std::uint64_t>(seed));
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return std::make_shared<const cv::Mat>(std::move(m));
}

ClientSnapshot upload_op() { return ClientSnapshot{}; }

std::vector<unsigned char> jpeg_of(const cv::Mat& image) {
    std::vector<unsigned char> out;
    cv::imencode(".jpg", image, out);
    return out;
}

// The keyword arguments the upload travels with on the queue.
Record kwargs_of(const Task& task) { return call_args(task.call).kwargs; }

std::vector<unsigned char> bytes_of(const Task& task) {
    const auto& b = std::get<calls::S3UploadFile>(task.call).source.get_binary();
    return std::vector<unsigned char>(b.begin(), b.end());
}

TEST(FrameUploads, EachFramesJpegThenItsThumbnailsInTheOrderHandedOver) {
    RecordingSink sink;
    const std::vector<cv::Size> sizes = {{640, 480}, {1920, 1080}, {97, 50}, {480, 640}, {768, 576}};
    std::vector<std::shared_ptr<const cv::Mat>> handed;
    {
        FrameUploads uploads(sink);
        for (int i = 0; i < 10; ++i) {
            const cv::Size s = sizes[static_cast<std::size_t>(i) % sizes.size()];
            handed.push_back(noise(s.width, s.height, i));
            uploads.add(handed.back(), "k" + std::to_string(i) + ".jpg", "preview_k" + std::to_string(i) + ".jpg",
                        upload_op());
        }
        uploads.finish();
        EXPECT_EQ(uploads.held(), 0u);
    }
    const auto tasks = sink.tasks();
    ASSERT_EQ(tasks.size(), 20u);
    for (std::size_t i = 0; i < handed.size(); ++i) {
        const cv::Mat& frame = *handed[i];
        // The thumbnail: the longer side (the height on ties) scaled to 400, each side
        // truncated, area interpolation.
        const double factor = frame.cols > frame.rows ? 400.0 / frame.cols : 400.0 / frame.rows;
        cv::Mat thumbnail;
        cv::resize(frame, thumbnail, cv::Size(int(frame.cols * factor), int(frame.rows * factor)), 0, 0, cv::INTER_AREA);
        const Task& full = tasks[2 * i];
        const Task& preview = tasks[2 * i + 1];
        EXPECT_EQ(full.op(), TaskOp::s3_upload_file);
        EXPECT_EQ(preview.op(), TaskOp::s3_upload_file);
        EXPECT_EQ(full.priority, TaskPriority::LOW);
        EXPECT_EQ(preview.priority, TaskPriority::MEDIUM);
        EXPECT_EQ(call_args(full.call).args, Record::array());
        EXPECT_EQ(call_args(preview.call).args, Record::array());
        const Record full_kwargs = kwargs_of(full);
        std::vector<std::string> names;
        for (auto& [k, v] : full_kwargs.items()) names.push_back(k);
        EXPECT_EQ(names, (std::vector<std::string>{"source", "destination_path", "content_type"}));
        EXPECT_EQ(kwargs_of(full)["destination_path"], "k" + std::to_string(i) + ".jpg");
        EXPECT_EQ(kwargs_of(preview)["destination_path"], "preview_k" + std::to_string(i) + ".jpg");
        EXPECT_EQ(kwargs_of(full)["content_type"], "image/jpeg");
        EXPECT_EQ(kwargs_of(preview)["content_type"], "image/jpeg");
        EXPECT_TRUE(bytes_of(full) == jpeg_of(frame)) << "frame " << i;
        EXPECT_TRUE(bytes_of(preview) == jpeg_of(thumbnail)) << "thumbnail " << i;
    }
}

TEST(FrameUploads, HoldsAFewFramesAndLosesNone) {
    RecordingSink sink;
    Gate gate;
    sink.on_put = [&](const Task&) { gate.pass(); };
    FrameUploads uploads(sink);
    const int count = 12;
    std::atomic<int> added{0};
    std::thread adder([&] {
        for (int i = 0; i < count; ++i) {
            uploads.add(noise(64, 48, i), std::to_string(i), "p" + std::to_string(i), upload_op());
            ++added;
        }
    });
    struct Done {
        Gate& gate;
        std::thread& adder;
        ~Done() {
            gate.open();
            if (adder.joinable()) adder.join();
        }
    } done{gate, adder};
    // The first frame's upload waits at the gate; behind it the adds go on until the frames
    // held reach the bound, and the next add waits for room.
    ASSERT_TRUE(testing::wait_until([&] { return gate.arrived() == 1 && added == int(FrameUploads::kHeldFrames); }));
    EXPECT_EQ(uploads.held(), FrameUploads::kHeldFrames);
    EXPECT_FALSE(testing::wait_until([&] { return added > int(FrameUploads::kHeldFrames); }, 300ms));
    EXPECT_EQ(uploads.held(), FrameUploads::kHeldFrames);
    gate.open();
    adder.join();
    uploads.finish();
    const auto tasks = sink.tasks();
    ASSERT_EQ(tasks.size(), std::size_t(2 * count));
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(kwargs_of(tasks[std::size_t(2 * i)])["destination_path"], std::to_string(i));
        EXPECT_EQ(kwargs_of(tasks[std::size_t(2 * i + 1)])["destination_path"], "p" + std::to_string(i));
    }
}

TEST(FrameUploads, AnEncoderErrorReachesTheNextHandOver) {
    RecordingSink sink;
    FrameUploads uploads(sink);
    // An empty picture cannot be encoded: its uploads are not queued, and the error comes out
    // of the next hand-over, which itself is refused.
    uploads.add(std::make_shared<const cv::Mat>(), "bad", "preview_bad", upload_op());
    ASSERT_TRUE(testing::wait_until([&] { return uploads.held() == 0; }));
    EXPECT_THROW(uploads.add(noise(32, 32, 1), "refused", "preview_refused", upload_op()), std::exception);
    uploads.add(noise(32, 32, 2), "good", "preview_good", upload_op());
    uploads.finish();
    const auto tasks = sink.tasks();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(kwargs_of(tasks[0])["destination_path"], "good");
    EXPECT_EQ(kwargs_of(tasks[1])["destination_path"], "preview_good");

    // Told nobody by a hand-over, the error is printed when the uploads finish.
    testing::StderrCapture err;
    uploads.add(std::make_shared<const cv::Mat>(), "bad", "preview_bad", upload_op());
    uploads.finish();
    EXPECT_NE(err.text().find("Frame images not uploaded"), std::string::npos);
    EXPECT_EQ(sink.tasks().size(), 2u);
}

class Uploads : public testing::DetectorFixture {};

TEST_F(Uploads, FramesReportedBeforeTheStopAreQueuedBeforeItsLine) {
    // Every frame shows a newcomer far from the others, so every frame reports an event.
    int n = 0;
    predict = [&](Model&, const cv::Mat&, const PredictOptions&) {
        const float x = float(2000 * n++);
        return std::vector<Prediction>{Prediction{{Box{{x, 10, x + 40, 90}, 0.9f, 0}}}};
    };
    // The uploads wait at the gate until the frame loop has ended, and note whether the stop
    // line was already out when they were queued.
    Gate gate;
    std::atomic<int> after_stop{0};
    sink.on_put = [&](const Task& t) {
        if (t.op() != TaskOp::s3_upload_file) return;
        gate.pass();
        if (console.index_of(testing::kStopped) >= 0) ++after_stop;
    };
    const std::size_t reported = FrameUploads::kHeldFrames;
    auto& d = make(frames(1 + reported) + missing(16));
    std::thread run([&] { d.start(); });
    // Whatever happens below, the upload thread is done with the gate before it goes.
    struct Done {
        Uploads& t;
        Gate& gate;
        std::thread& run;
        ~Done() {
            gate.open();
            if (run.joinable()) run.join();
            t.detector.reset();
        }
    } done{*this, gate, run};
    // The first-frame read, the reported frames and the 16 missing ones.
    ASSERT_TRUE(testing::wait_until([&] { return reader->reads() >= 1 + reported + 16; }));
    gate.open();
    run.join();
    EXPECT_EQ(sink.of(TaskOp::register_event).size(), reported);
    const auto uploads = sink.of(TaskOp::s3_upload_file);
    ASSERT_EQ(uploads.size(), 2 * reported);
    EXPECT_EQ(after_stop, 0);
    EXPECT_EQ(console.count(testing::kStopped), 1u);
    // In the order the reports named them.
    const auto events = sink.of(TaskOp::register_event);
    for (std::size_t i = 0; i < reported; ++i) {
        const auto& event = std::get<calls::RegisterEvent>(events[i].call);
        EXPECT_EQ(std::get<calls::S3UploadFile>(uploads[2 * i].call).destination_path, event.img_url);
        EXPECT_EQ(std::get<calls::S3UploadFile>(uploads[2 * i + 1].call).destination_path, event.preview_img_url);
    }
}

}  // namespace
}  // namespace tavik
