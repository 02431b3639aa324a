#include "runtime/uibroker.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/process.hpp"
#include "runtime/processtree.hpp"
#include "runtime/worker.hpp"
#include "tests/runtime/feed.hpp"
#include "tests/runtime/support.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using testing::FeedSubscriber;
using testing::TempDir;

class UIBrokerTest : public ::testing::Test {
protected:
    void SetUp() override {
        process::set_program(testing::tavik_program());
        endpoint_ = "ipc://" + testing::path_in(dir_, "feed");
    }
    // Each test leaves no process and no instance behind for the next one.
    void TearDown() override {
        if (Worker* w = Worker::instance(); w && w->process().valid()) w->process().end(std::chrono::seconds(2));
        Worker::set_instance(nullptr);
        if (UIBroker* b = UIBroker::instance(); b && b->process().valid()) b->process().end(std::chrono::seconds(2));
        UIBroker::set_instance(nullptr);
    }

    // A running broker of this process on a private endpoint, with a joined subscriber.
    UIBroker& start_broker() {
        UIBroker::set_instance(std::make_unique<UIBroker>(endpoint_));
        UIBroker::instance()->start();
        sub_ = std::make_unique<FeedSubscriber>(endpoint_);
        EXPECT_TRUE(sub_->join([](std::string_view t) { UIBroker::instance()->put(t); }));
        return *UIBroker::instance();
    }

    TempDir dir_;
    std::string endpoint_;
    std::unique_ptr<FeedSubscriber> sub_;
};

TEST_F(UIBrokerTest, PublishesEveryTextUnchangedAsOneMessage) {
    UIBroker& broker = start_broker();
    const std::vector<std::string> texts = {
        "print [*] several words of a console line",
        "worker_info ",
        "print  payload after a second space",
        "camera_workers_info \x1b[92mCamera: 5\x1b[0m\n \\\nLimit FPS: 10.0\n        ",
        "print\tsplit at the space, not the tab",
        "print\nline feed first",
        "no-space-at-all",
        " leading space",
        "print caf\xc3\xa9 \xf0\x9f\x98\x80",
        "print " + std::string(100000, 'x'),  // longer than a queue packet
    };
    for (const auto& t : texts) broker.put(t);
    for (const auto& t : texts) {
        auto got = sub_->next();
        ASSERT_TRUE(got.has_value()) << t;
        EXPECT_EQ(*got, t);
    }
}

TEST_F(UIBrokerTest, AnotherProcessPutsOnTheInheritedBroker) {
    start_broker();
    ChildOptions opts;
    opts.program = testing::probe_program();
    const Record texts = {"print from a child", "worker_info  \\\nWorker Size: 16"};
    auto child = start_child("ui-put", [&](Handoff&) { return Record{{"texts", texts}}; }, opts);
    EXPECT_EQ(child.wait_for(testing::kPatience), 0);
    for (const auto& t : texts) EXPECT_EQ(sub_->next(), t.get<std::string>());
}

TEST_F(UIBrokerTest, InterruptPublishesTheFarewellOnceAndLaterPutsAreDropped) {
    UIBroker& broker = start_broker();
    const pid_t pid = broker.process().pid();
    EXPECT_EQ(testing::proc_cmdline(pid), "tavik-ai: ui broker");
    EXPECT_EQ(testing::proc_comm(pid), "tavik-ai: ui br");

    sub_->watch_disconnect();
    broker.process().signal(SIGINT);
    EXPECT_EQ(sub_->next(), std::string(UIBroker::kStopText));
    EXPECT_EQ(broker.process().wait_for(testing::kPatience), 0);
    EXPECT_TRUE(broker.stop_requested());  // the broker's handler set the shared event
    broker.put("print after the stop");
    ASSERT_TRUE(sub_->wait_disconnected());
    EXPECT_FALSE(sub_->next(100ms).has_value());
}

TEST_F(UIBrokerTest, IdlesWithoutSpinning) {
    UIBroker& broker = start_broker();
    const pid_t pid = broker.process().pid();
    const long before = testing::proc_cpu_ticks(pid);
    std::this_thread::sleep_for(1s);
    const long used = testing::proc_cpu_ticks(pid) - before;
    EXPECT_LE(used, 2) << "clock ticks of CPU in one idle second (100 per second is a spin)";
    broker.put("print still serving");
    EXPECT_EQ(sub_->next(), "print still serving");
}

TEST_F(UIBrokerTest, AGoneBrokerNeitherBlocksNorFailsItsProducers) {
    UIBroker& broker = start_broker();
    // A broker that cannot bind its address (a second agent holds it): its process ends with
    // an error and the stop event stays clear.
    zmq::context_t ctx;
    zmq::socket_t holder(ctx, zmq::socket_type::pub);
    holder.bind("tcp://127.0.0.1:*");
    UIBroker second(holder.get(zmq::sockopt::last_endpoint));
    second.start();
    EXPECT_EQ(second.process().wait_for(testing::kPatience), 1);
    EXPECT_FALSE(second.stop_requested());

    broker.process().signal(SIGKILL);
    EXPECT_EQ(broker.process().wait_for(testing::kPatience), 128 + SIGKILL);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10000; ++i) {
        broker.put("print nobody reads this " + std::string(1000, 'x'));
        second.put("print nor this");
    }
    // A put that waited for a reader would never return: these take moments even on a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(UIBrokerTest, EndsWithoutFarewellWhenItsParentDies) {
    // The test adopts orphans, so it can reap the broker once its parent is gone.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ChildOptions opts;
    opts.program = testing::probe_program();
    auto parent = start_child("start-broker",
                              [&](Handoff&) {
                                  return Record{{"endpoint", endpoint_},
                                                {"program", testing::tavik_program()},
                                                {"out", testing::path_in(dir_, "pid")}};
                              },
                              opts);
    ASSERT_TRUE(testing::wait_until([&] { return !testing::read_file(testing::path_in(dir_, "pid")).empty(); }, 60s));
    const pid_t broker = std::stoi(testing::read_file(testing::path_in(dir_, "pid")));
    FeedSubscriber sub(endpoint_);
    // The parent keeps putting probes: the first one here shows the subscription is live, so
    // a farewell would reach us.
    ASSERT_EQ(sub.next(60s), "print probe");
    sub.watch_disconnect();

    parent.signal(SIGKILL);
    int ws = 0;
    ASSERT_TRUE(testing::wait_until([&] { return ::waitpid(broker, &ws, WNOHANG) == broker; }));
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
    ASSERT_TRUE(sub.wait_disconnected());
    while (auto m = sub.next(100ms)) EXPECT_EQ(*m, "print probe");
}

}  // namespace
}  // namespace tavik
