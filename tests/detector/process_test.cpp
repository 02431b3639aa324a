// The detection process as the listener starts it: a child of the built `tavik` program with
// the title "tavik-ai: detector-<id>", inheriting the backend client and the task queue, with
// the camera's stop event and the statistics table handed over.
#include <signal.h>

#include <gtest/gtest.h>

#include "tests/detector/process_fixture.hpp"
#include "tests/sources/support.hpp"
#include "tools/teststream/mjpeg_server.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;

class DetectionProcess : public testing::DetectionProcessFixture {
protected:
    void SetUp() override {
        DetectionProcessFixture::SetUp();
        use_model(testing::tiny_model("tiny_v8.onnx"));
    }
    void start() { DetectionProcessFixture::start(camera_.url()); }

    testing::MjpegServer camera_{20};
};

TEST_F(DetectionProcess, RunsUnderItsTitleUntilTheStopEvent) {
    const auto sign_ins = backend().requests({"POST /admin/token/generate"}).size();
    start();
    ASSERT_TRUE(child_.valid());
    EXPECT_TRUE(testing::wait_until([&] { return testing::proc_cmdline(child_.pid()) == "tavik-ai: detector-cam-1"; }))
        << testing::proc_cmdline(child_.pid());
    // It works with the parent's token (no second sign-in) and writes its rates to the table.
    ASSERT_TRUE(testing::wait_until([&] { return stats_.get("cam-1").contains("processing_fps"); }))
        << console();
    EXPECT_EQ(backend().requests({"POST /admin/token/generate"}).size(), sign_ins);
    // The first frame's heartbeat, sent on a thread of its own.
    EXPECT_EQ(backend().wait_for("POST /cameras/ping/{id}", 1).size(), 1u);
    stop_.set();
    EXPECT_EQ(child_.wait_for(testing::kPatience), 0);
    const std::string out = console();
    EXPECT_NE(out.find("\x1b[92m[>] Started processing for cam-1\x1b[0m\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\x1b[92m[>] Stopped processing for cam-1\x1b[0m\n"), std::string::npos) << out;
}

// A camera id from the push channel can hold control characters: the title shows them escaped.
TEST_F(DetectionProcess, TheTitleShowsAnIdsControlCharactersEscaped) {
    {
        testing::RedirectFd out(STDOUT_FILENO, console_);
        child_ = start_detection_process("cam\x1b]0;pwned\x07\xc2\x9b", stop_, stats_, seats_);
    }
    EXPECT_TRUE(testing::wait_until(
        [&] { return testing::proc_cmdline(child_.pid()) == "tavik-ai: detector-cam\\x1b]0;pwned\\x07\\x9b"; }))
        << testing::proc_cmdline(child_.pid());
    stop_.set();
    EXPECT_TRUE(child_.wait_for(testing::kPatience).has_value());
}

TEST_F(DetectionProcess, AStopSignalSetsTheCamerasStopEvent) {
    start();
    ASSERT_TRUE(testing::wait_until([&] { return stats_.get("cam-1").contains("processing_fps"); }))
        << console();
    child_.signal(SIGINT);
    EXPECT_TRUE(testing::wait_until([&] { return stop_.is_set(); }));
    const auto status = child_.wait_for(testing::kPatience);
    ASSERT_TRUE(status.has_value());
    const std::string out = console();
    EXPECT_NE(out.find("\x1b[92m[>] Stopped processing for cam-1\x1b[0m\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace tavik
