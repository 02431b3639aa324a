// `tavik debug -i <camera>`: one camera in the foreground of the command, against the test
// backend and a camera served on loopback, with the organisation's weight already on disk.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/cli/tavik_run.hpp"
#include "tools/teststream/mjpeg_server.hpp"
#include "tests/sources/support.hpp"
#include "tests/support/test_backend.hpp"

namespace tavik::testing {
namespace {

namespace fs = std::filesystem;

// Processes whose process group is `group` (the command and the children it started).
std::vector<pid_t> group_members(pid_t group) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0, pgrp = 0;
        fields >> state >> ppid >> pgrp;
        if (pgrp == group && state != "Z") out.push_back(std::stoi(name));
    }
    return out;
}

class Debug : public ::testing::Test {
protected:
    Debug() {
        fs::create_directories(dir_.path() / "weights");
        fs::copy_file(tiny_model("tiny_v8.onnx"), dir_.path() / "weights" / "test.onnx");
        Record seed = TestBackend::default_seed();
        seed["cameras"][0]["stream_url"] = camera_.url();
        backend_.seed(seed);
    }
    TavikRun run(const std::string& camera_id) {
        TavikRun r;
        r.args = {"debug", "-i", camera_id};
        r.env = valid_settings(backend_.url());
        r.env["API_USERNAME"] = TestBackend::default_email();
        r.env["API_PASSWORD"] = TestBackend::default_password();
        r.etc = &etc_;
        r.cwd = dir_.path();
        r.own_group = true;
        return r;
    }

    TempDir dir_{"tavik-cli-debug"};
    FakeEtc etc_;
    MjpegServer camera_{20};
    TestBackend backend_;
};

TEST_F(Debug, ReportsEventsUntilCtrlC) {
    pid_t group = 0;
    bool interrupted = false;
    // Ctrl-C in a terminal reaches the whole job once an event and its images have arrived.
    const auto r = run_tavik(run("cam-1"), [&](pid_t pid, const std::string&) {
        group = pid;
        if (interrupted || backend_.requests({"POST /event-logs"}).empty() ||
            backend_.requests({"PUT /storage/{rest}"}).empty())
            return;
        ::kill(-pid, SIGINT);
        interrupted = true;
    });
    ASSERT_TRUE(interrupted) << r.out << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\x1b[92m[>] Started processing for cam-1\x1b[0m\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\x1b[92m[>] Stopped processing for cam-1\x1b[0m\n"), std::string::npos) << r.out;

    const Record events = backend_.requests({"POST /event-logs"});
    ASSERT_FALSE(events.empty());
    // No instance registration, no push channel: only the camera's own traffic.
    EXPECT_TRUE(backend_.requests({"POST /instances"}).empty());
    EXPECT_EQ(backend_.requests({"GET /cameras/{id}"}).at(0).at("path"), "/cameras/cam-1");
    // The command's children ended with it.
    EXPECT_TRUE(group_members(group).empty());
}

TEST_F(Debug, ACameraThatCannotStartEndsTheCommand) {
    pid_t group = 0;
    const auto r = run_tavik(run("cam-404"), [&](pid_t pid, const std::string&) { group = pid; });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\x1b[91m[-] Camera not found!\x1b[0m\n"), std::string::npos) << r.out;
    EXPECT_TRUE(backend_.requests({"POST /event-logs"}).empty());
    // Its task-queue process was ended, not left behind.
    EXPECT_TRUE(group_members(group).empty());
}

}  // namespace
}  // namespace tavik::testing
