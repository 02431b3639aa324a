// The detection process as the listener starts it: a child of the built `tavik` program with
// the title "tavik-ai: detector-<id>", inheriting the backend client and the task queue, with
// the camera's stop event and the statistics table handed over.
#include "detector/process.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "backend/api.hpp"
#include "runtime/process.hpp"
#include "runtime/processtree.hpp"
#include "runtime/shm.hpp"
#include "runtime/statstable.hpp"
#include "runtime/worker.hpp"
#include "tests/runtime/support.hpp"
#include "tools/teststream/mjpeg_server.hpp"
#include "tests/sources/support.hpp"
#include "tests/support/test_backend.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;

class DetectionProcess : public ::testing::Test {
protected:
    // The backend client is the process's one (children inherit it): one backend for all tests.
    static void SetUpTestSuite() { backend_ = new testing::TestBackend(); }
    static void TearDownTestSuite() {
        delete backend_;
        backend_ = nullptr;
    }

    void SetUp() override {
        backend().reset();
        process::set_program(testing::tavik_program());
        old_dir_ = std::filesystem::current_path();
        std::filesystem::create_directories(dir_.path() / "weights");
        std::filesystem::copy_file(testing::tiny_model("tiny_v8.onnx"), dir_.path() / "weights" / "test.onnx");
        std::filesystem::current_path(dir_.path());
        ::setenv("TMPDIR", dir_.path().c_str(), 1);  // the recorder's frame folder
        ::setenv("API_ENDPOINT", backend().url().c_str(), 1);
        ::setenv("API_USERNAME", testing::TestBackend::default_email(), 1);
        ::setenv("API_PASSWORD", testing::TestBackend::default_password(), 1);
        Record seed = testing::TestBackend::default_seed();
        seed["cameras"][0]["stream_url"] = camera_.url();
        seed["cameras"][0]["stream_protocol"] = "udp";
        backend().seed(seed);
        console_ = testing::path_in(dir_, "console");
        testing::RedirectFd out(STDOUT_FILENO, console_);
        process_client();
        Worker::set_instance(std::make_unique<Worker>());
        Worker::instance()->start();
    }
    void TearDown() override {
        if (child_.valid() && child_.running()) child_.end(2s);
        if (Worker* w = Worker::instance(); w && w->process().valid()) w->process().end(2s);
        Worker::set_instance(nullptr);
        std::filesystem::current_path(old_dir_);
        ::unsetenv("TMPDIR");
    }

    void start() {
        testing::RedirectFd out(STDOUT_FILENO, console_);
        child_ = start_detection_process("cam-1", stop_, stats_);
    }
    std::string console() const { return testing::read_file(console_); }

    testing::TempDir dir_;
    std::filesystem::path old_dir_;
    static testing::TestBackend& backend() { return *backend_; }
    static inline testing::TestBackend* backend_ = nullptr;
    testing::MjpegServer camera_{20};
    std::string console_;
    SharedFlag stop_;
    StatsTable stats_ = StatsTable::create();
    ChildProcess child_;
};

TEST_F(DetectionProcess, RunsUnderItsTitleUntilTheStopEvent) {
    const auto sign_ins = backend().requests({"POST /admin/token/generate"}).size();
    start();
    ASSERT_TRUE(child_.valid());
    EXPECT_TRUE(testing::wait_until([&] { return testing::proc_cmdline(child_.pid()) == "tavik-ai: detector-cam-1"; }))
        << testing::proc_cmdline(child_.pid());
    // It works with the parent's token (no second sign-in) and writes its rates to the table.
    ASSERT_TRUE(testing::wait_until([&] { return stats_.get("cam-1").contains("processing_fps"); }, 30s))
        << console();
    EXPECT_EQ(backend().requests({"POST /admin/token/generate"}).size(), sign_ins);
    EXPECT_EQ(backend().requests({"POST /cameras/ping/{id}"}).size(), 1u);
    stop_.set();
    EXPECT_EQ(child_.wait_for(10s), 0);
    const std::string out = console();
    EXPECT_NE(out.find("\x1b[92m[>] Started processing for cam-1\x1b[0m\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\x1b[92m[>] Stopped processing for cam-1\x1b[0m\n"), std::string::npos) << out;
}

// A camera id from the push channel can hold control characters: the title shows them escaped.
TEST_F(DetectionProcess, TheTitleShowsAnIdsControlCharactersEscaped) {
    {
        testing::RedirectFd out(STDOUT_FILENO, console_);
        child_ = start_detection_process("cam\x1b]0;pwned\x07\xc2\x9b", stop_, stats_);
    }
    EXPECT_TRUE(testing::wait_until(
        [&] { return testing::proc_cmdline(child_.pid()) == "tavik-ai: detector-cam\\x1b]0;pwned\\x07\\x9b"; }))
        << testing::proc_cmdline(child_.pid());
    stop_.set();
    EXPECT_TRUE(child_.wait_for(30s).has_value());
}

TEST_F(DetectionProcess, AStopSignalSetsTheCamerasStopEvent) {
    start();
    ASSERT_TRUE(testing::wait_until([&] { return stats_.get("cam-1").contains("processing_fps"); }, 30s))
        << console();
    child_.signal(SIGINT);
    EXPECT_TRUE(testing::wait_until([&] { return stop_.is_set(); }, 10s));
    const auto status = child_.wait_for(10s);
    ASSERT_TRUE(status.has_value());
    const std::string out = console();
    EXPECT_NE(out.find("\x1b[92m[>] Stopped processing for cam-1\x1b[0m\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace tavik
