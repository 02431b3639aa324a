#pragma once
// Detection processes of the built program, as the listener starts them: a child titled
// "tavik-ai: detector-<id>" that inherits the backend client and the task queue, with the
// camera's stop event and the statistics table handed over. Each test runs in a private folder
// (the weights, the recorder's frames) with its own task-queue process, against one test
// backend for the whole suite (the backend client is the process's one: children inherit it).
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "backend/api.hpp"
#include "detector/inference_threads.hpp"
#include "detector/process.hpp"
#include "runtime/process.hpp"
#include "runtime/processtree.hpp"
#include "runtime/shm.hpp"
#include "runtime/statstable.hpp"
#include "runtime/worker.hpp"
#include "tests/runtime/support.hpp"
#include "tests/support/test_backend.hpp"

namespace tavik::testing {

class DetectionProcessFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { backend_ = new TestBackend(); }
    static void TearDownTestSuite() {
        delete backend_;
        backend_ = nullptr;
    }
    static TestBackend& backend() { return *backend_; }

    void SetUp() override {
        backend().reset();
        process::set_program(tavik_program());
        old_dir_ = std::filesystem::current_path();
        std::filesystem::create_directories(dir_.path() / "weights");
        std::filesystem::current_path(dir_.path());
        ::setenv("TMPDIR", dir_.path().c_str(), 1);  // the recorder's frame folder
        ::setenv("API_ENDPOINT", backend().url().c_str(), 1);
        ::setenv("API_USERNAME", TestBackend::default_email(), 1);
        ::setenv("API_PASSWORD", TestBackend::default_password(), 1);
        console_ = path_in(dir_, "console");
        RedirectFd out(STDOUT_FILENO, console_);
        process_client();
        Worker::set_instance(std::make_unique<Worker>());
        Worker::instance()->start();
    }
    void TearDown() override {
        using namespace std::chrono_literals;
        if (child_.valid() && child_.running()) child_.end(2s);
        if (Worker* w = Worker::instance(); w && w->process().valid()) w->process().end(2s);
        Worker::set_instance(nullptr);
        std::filesystem::current_path(old_dir_);
        ::unsetenv("TMPDIR");
    }

    // The organisation's weight file: a copy of `model`, or a link to it.
    void use_model(const std::filesystem::path& model, bool link = false) {
        const auto weight = dir_.path() / "weights" / "test.onnx";
        if (link)
            std::filesystem::create_symlink(model, weight);
        else
            std::filesystem::copy_file(model, weight);
    }
    // Seeds the default organisation with its camera "cam-1" on `stream_url` as a udp camera
    // (its rules replaced by `rules` when given), then starts the camera's detection process.
    void start(const std::string& stream_url, const Record& rules = nullptr) {
        Record seed = TestBackend::default_seed();
        Record& cam = seed["cameras"][0];
        cam["stream_url"] = stream_url;
        cam["stream_protocol"] = "udp";
        if (!rules.is_null()) cam["rules_sets"][0]["rules"] = rules;
        backend().seed(seed);
        RedirectFd out(STDOUT_FILENO, console_);
        child_ = start_detection_process("cam-1", stop_, stats_, seats_);
        ASSERT_TRUE(child_.valid());
    }

    std::string console() const { return read_file(console_); }
    bool printed(const std::string& line) const { return console().find(line) != std::string::npos; }

    TempDir dir_;
    std::filesystem::path old_dir_;
    std::string console_;
    SharedFlag stop_;
    StatsTable stats_ = StatsTable::create();
    CameraSeats seats_ = CameraSeats::create();
    ChildProcess child_;

private:
    static inline TestBackend* backend_ = nullptr;
};

}  // namespace tavik::testing
