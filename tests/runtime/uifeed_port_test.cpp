// The real UI feed address. Run alone: it binds the fixed port the dashboard connects to.
#include <signal.h>

#include <gtest/gtest.h>

#include "cli/dashview.hpp"
#include "runtime/process.hpp"
#include "runtime/uibroker.hpp"
#include "tests/runtime/feed.hpp"
#include "tests/runtime/support.hpp"

namespace tavik {
namespace {

TEST(UIFeed, TheBrokerPublishesOnTheDashboardsAddress) {
    ASSERT_EQ(DashView::socket_uri, "tcp://127.0.0.1:8123");
    process::set_program(testing::tavik_program());
    UIBroker& broker = UIBroker::get_instance();
    EXPECT_EQ(&UIBroker::get_instance(), &broker);  // one broker, one process
    EXPECT_EQ(broker.endpoint(), DashView::socket_uri);

    testing::FeedSubscriber sub(DashView::socket_uri);
    ASSERT_TRUE(sub.join([&](std::string_view t) { broker.put(t); }));
    broker.put("worker_info  \\\nWorker Size: 16");
    EXPECT_EQ(sub.next(), "worker_info  \\\nWorker Size: 16");
    broker.process().signal(SIGINT);
    EXPECT_EQ(sub.next(), std::string(UIBroker::kStopText));
    EXPECT_EQ(broker.process().wait_for(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace tavik
