// `listen -x`: the UI broker process exists before the master waits for the backend, every
// console line of the master (once it knows the broker) and of the processes it starts later
// reaches the UI feed as a "print" message, and the master loop publishes the camera summary.
// The feed's address is the fixed tcp://127.0.0.1:8123, in the test's own network namespace.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/listener/agent_run.hpp"
#include "tests/runtime/feed.hpp"
#include "tests/support/private_network.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using testing::FeedLog;
using testing::wait_until;

TEST(ListenExposeUi, BrokerFirstThenEveryProcessMirrorsToTheFeed) {
    if (::geteuid() != 0) GTEST_SKIP() << "listen -x needs root";
    TAVIK_REQUIRE_PRIVATE_NETWORK();
    testing::TempDir statics("tavik-expose-static");
    fs::create_directories(statics.path() / "weights");
    fs::copy_file(std::string(TAVIK_TINY_MODELS) + "/tiny_v8.onnx", statics.path() / "weights" / "test.onnx");
    testing::TestBackendOptions bo;
    bo.static_dir = statics.path().string();
    testing::TestBackend backend(bo);
    testing::TestPushServer push;
    testing::TempDir work("tavik-expose");

    // The backend is down at first: the broker is already running while the master waits.
    backend.script("GET /health", Record::parse(R"([{"status": 503, "times": -1}])"));
    FeedLog feed;
    testing::AgentRun agent(work.path(), backend, push, {"listen", "-x"});
    ASSERT_TRUE(agent.wait_out("[-] Server is down! waiting for server to up...")) << agent.out() << agent.err();
    std::vector<testing::ProcInfo> children;
    ASSERT_TRUE(wait_until([&] {
        children = testing::children_of(agent.pid());
        return children.size() == 1 && children[0].title == "tavik-ai: ui broker";
    }));
    // What the feed shows comes from this agent: its broker holds the feed's address.
    const pid_t broker = children[0].pid;
    EXPECT_TRUE(wait_until([&] { return testing::listener_on(8123) == broker; }))
        << "127.0.0.1:8123 is held by process " << testing::listener_on(8123) << ", not the agent's broker " << broker;
    // The feed's subscriber reaches the broker before the master can find the server up.
    ASSERT_TRUE(wait_until([] { return testing::connected_to(8123); }));

    backend.reset();
    ASSERT_TRUE(agent.wait_out("[*] Started listening...")) << agent.out() << agent.err();
    // Lines the master prints once it knows its broker are on the feed (earlier ones may
    // precede the subscription: the feed keeps no history).
    EXPECT_TRUE(wait_until([&] { return feed.has("print \x1b[1;32m[*] Started listening...\x1b[0m"); })) << feed.all();
    EXPECT_TRUE(feed.has("print \x1b[92m[+] Server is up.\x1b[0m")) << feed.all();
    const auto subs = push.wait("subscribe");
    ASSERT_EQ(subs.size(), 1u);
    const std::string channel = subs[0].at("channel").get<std::string>();
    ASSERT_TRUE(wait_until([&] { return feed.has("camera_workers_info \x1b[93m[!] No running camera actors found.\x1b[0m"); }))
        << feed.all();

    ASSERT_EQ(push.send(channel, "App\\Events\\CameraEvent", R"({"cameraId": "cam-1", "eventType": "added", "cameraStatus": true})"), 1);
    ASSERT_TRUE(agent.wait_out("[>] Models of cam-1: 1")) << agent.out() << agent.err();
    pid_t detector = -1;
    for (const auto& p : testing::children_of(agent.pid()))
        if (p.title == "tavik-ai: detector-cam-1") detector = p.pid;
    ASSERT_GT(detector, 0);
    // The detection process's own lines (a process started after the broker) and the master's.
    EXPECT_TRUE(wait_until([&] { return feed.has("print \x1b[92m[>] Started processing for cam-1\x1b[0m"); })) << feed.all();
    EXPECT_TRUE(wait_until([&] { return feed.has("print \x1b[92m[+] Started daemon for camera id: cam-1\x1b[0m"); }))
        << feed.all();
    // The camera announces its model after it started processing.
    EXPECT_TRUE(wait_until([&] { return feed.has("print \x1b[1;34m[/] Model:  Test detector  Device:  cpu \x1b[0m"); }))
        << feed.all();
    // The task queue publishes its figures at start (often before this subscriber joined) and
    // after each batch: the stand-in's event, put once the feed was live, makes one.
    EXPECT_TRUE(wait_until([&] { return feed.has_prefix("worker_info  \\\nWorker Size: "); }))
        << feed.all();
    // The three values of the skip line joined as the console shows them; the progress bar and
    // the download's own line feed are not on the feed as separate frames.
    EXPECT_TRUE(feed.has("print \n\x1b[92m[+] Downloaded weight to weights/test.onnx \x1b[0m")) << feed.all();
    const std::string summary = "camera_workers_info \x1b[92m[*] Running camera actors:\x1b[0m\n\nCamera ID: cam-1\nPID: " +
                                std::to_string(detector) +
                                "\nAlive: True\nLimit FPS: 5\nStream FPS: 25.0\nProcessing FPS: 4.5";
    EXPECT_TRUE(wait_until([&] { return feed.has(summary); })) << feed.all();

    // A second camera whose process ends by itself stays listed, not alive, without rates.
    ASSERT_EQ(push.send(channel, "App\\Events\\CameraEvent",
                        R"({"cameraId": "cam-unknown", "eventType": "added", "cameraStatus": true})"),
              1);
    ASSERT_TRUE(agent.wait_err("Camera not found: cam-unknown")) << agent.err();
    EXPECT_TRUE(wait_until([&] {
        return feed.has_prefix(summary + "\n\nCamera ID: cam-unknown\nPID: ",
                               "\nAlive: False\nLimit FPS: 0\nStream FPS: 0\nProcessing FPS: 0");
    })) << feed.all();

    agent.signal_group(SIGINT);
    EXPECT_EQ(agent.wait_exit(), 0) << agent.out() << agent.err();
    EXPECT_TRUE(wait_until([&] { return feed.has("stop [*] Received stop signal!\n[*] Exiting..."); })) << feed.all();
}

}  // namespace
}  // namespace tavik
