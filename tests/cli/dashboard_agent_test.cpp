// `tavik ui` against a real `tavik listen -x`: the agent runs in one tmux session and the
// dashboard in another, with the test backend and the push test server on loopback.
// The UI feed's address is the fixed tcp://127.0.0.1:8123, in the test's own network namespace.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/cli/tmux_screen.hpp"
#include "tests/runtime/feed.hpp"
#include "tests/support/private_network.hpp"
#include "tests/support/push_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_backend.hpp"

namespace tavik {
namespace {

using ::testing::HasSubstr;
using testing::cell;
using testing::eventually;
using testing::Tmux;

// The working folder of the parent of `pid` (for a UI broker: its master's).
std::filesystem::path parents_folder(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    long ppid = 0;
    const auto close = stat.rfind(')');
    if (close == std::string::npos || std::sscanf(stat.c_str() + close + 2, "%*c %ld", &ppid) != 1) return {};
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(ppid) + "/cwd", ec);
}

TEST(DashboardWithAgent, ShowsTheTaskQueueCamerasAndConsoleOfARealListen) {
    if (::geteuid() != 0) GTEST_SKIP() << "`tavik ui` and `listen -x` run as root only";
    TAVIK_REQUIRE_PRIVATE_NETWORK();
    testing::TestBackend backend;
    testing::TestPushServer push;
    testing::TempDir work("tavik-ui-agent");
    Tmux tmux;

    // The dashboard first: it shows its initial texts and fills in once the agent's broker is up.
    tmux.start_ui("ui");
    ASSERT_TRUE(eventually([&] { return tmux.screen("ui").find("Worker Info") != std::string::npos; }));

    const std::string settings =
        "API_ENDPOINT=" + backend.url() + " API_USERNAME='" + testing::TestBackend::default_email() +
        "' API_PASSWORD='" + testing::TestBackend::default_password() + "' PUSHER_KEY='" + push.key() +
        "' PUSHER_SECRET='" + push.secret() + "' PUSHER_HOST=" + push.host() +
        " PUSHER_PORT=" + std::to_string(push.port()) + " PUSHER_SSL=false PUSHER_APP_ID='" + push.app_id() +
        "' OPENCV_THREADS=1 TMPDIR=" + work.path().string();
    // The backend is down at first: the agent's UI broker is up while the master waits, so the
    // dashboard's subscription is in place before the task-queue process sends its first status.
    backend.script("GET /health", Record::parse(R"([{"status": 503, "times": -1}])"));
    tmux.start("agent", "cd " + work.path().string() + " && env " + settings + " " + Tmux::program() + " listen -x");
    ASSERT_TRUE(eventually([&] { return tmux.screen("agent").find("[-] Server is down!") != std::string::npos; }))
        << tmux.screen("agent");
    ASSERT_TRUE(eventually([] { return testing::connected_to(8123); }))
        << "the dashboard never reached the agent's UI broker";
    // The feed's address is held by this agent's broker (its master runs in this test's folder).
    EXPECT_TRUE(eventually([&] {
        const pid_t broker = testing::listener_on(8123);
        return broker > 0 && parents_folder(broker) == work.path();
    })) << "127.0.0.1:8123 is held by process " << testing::listener_on(8123);
    backend.reset();

    // The task queue's status as the task-queue process sends it when it starts: its pool size
    // is max(processors, 8) x 2, nothing queued or done yet.
    const long cpus = std::max(::sysconf(_SC_NPROCESSORS_ONLN), 8L);
    const std::string size = "Worker Size: " + std::to_string(cpus * 2);
    // The panel is whole once its last line is drawn (a busy machine can show a draw half done).
    auto rows = tmux.rows("ui");
    ASSERT_TRUE(eventually(
        [&] {
            rows = tmux.rows("ui");
            return cell(rows, 2, 0, 60) == size && cell(rows, 10, 0, 60).starts_with("Failed Tasks: ");
        },
        std::chrono::seconds(120)))
        << tmux.screen("ui") << "\nagent:\n" << tmux.screen("agent");
    EXPECT_EQ(cell(rows, 1, 0, 60), " \\");
    EXPECT_EQ(cell(rows, 4, 0, 60), "Task Queue Size: 0");
    EXPECT_EQ(cell(rows, 6, 0, 60), "Priority Queue Sizes: HIGH: 0, MEDIUM: 0, LOW: 0");
    EXPECT_EQ(cell(rows, 8, 0, 60), "Processed Tasks: 0");
    EXPECT_EQ(cell(rows, 10, 0, 60), "Failed Tasks: 0");
    // The camera summary of every master-loop turn.
    EXPECT_TRUE(eventually([&] {
        return cell(tmux.rows("ui"), 1, 60, 119) == "[!] No running camera actors found.";
    })) << tmux.screen("ui");

    // The feed keeps no history, so console lines count from here, with the subscription in
    // place: a camera event makes the master start a detection process and say so.
    const auto subs = push.wait("subscribe");
    ASSERT_EQ(subs.size(), 1u);
    ASSERT_EQ(push.send(subs[0].at("channel").get<std::string>(), "App\\Events\\CameraEvent",
                        R"({"cameraId": "cam-9", "eventType": "added", "cameraStatus": true})"),
              1);
    EXPECT_TRUE(eventually([&] {
        return tmux.screen("ui").find("[+] Started daemon for camera id: cam-9") != std::string::npos;
    })) << tmux.screen("ui") << "\nagent:\n" << tmux.screen("agent");
    EXPECT_TRUE(eventually([&] { return cell(tmux.rows("ui"), 3, 60, 119) == "Camera ID: cam-9"; }))
        << tmux.screen("ui");

    // Ctrl-C to the agent: its broker's farewell ends the dashboard.
    tmux.keys("agent", "C-c");
    ASSERT_TRUE(tmux.ended_with("ui", 0)) << tmux.screen("ui");
    EXPECT_THAT(tmux.screen("ui"), HasSubstr("[*] Received stop signal!\n[*] Exiting...\n"));
    EXPECT_TRUE(tmux.ended_with("agent", 0)) << tmux.screen("agent");
}

}  // namespace
}  // namespace tavik
