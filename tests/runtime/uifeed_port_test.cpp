// The real UI feed address: the broker binds the fixed port the dashboard connects to (in the
// test's own network namespace).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "runtime/process.hpp"
#include "runtime/uibroker.hpp"
#include "tests/runtime/feed.hpp"
#include "tests/runtime/support.hpp"
#include "tests/support/private_network.hpp"

namespace tavik {
namespace {

// Empty when 127.0.0.1:`port` can be bound (as the broker binds it); else why not.
std::string port_taken(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string why;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) why = std::strerror(errno);
    ::close(fd);
    return why;
}

TEST(UIFeed, TheBrokerPublishesOnTheDashboardsAddress) {
    TAVIK_REQUIRE_PRIVATE_NETWORK();
    const std::string address(UIBroker::kFeedAddress);
    ASSERT_EQ(address, "tcp://127.0.0.1:8123");
    const std::string taken = port_taken(8123);
    ASSERT_EQ(taken, "") << "the dashboard's fixed port 127.0.0.1:8123 cannot be bound (another program "
                            "holds it in this test's own network namespace?)";
    process::set_program(testing::tavik_program());
    UIBroker& broker = UIBroker::get_instance();
    EXPECT_EQ(&UIBroker::get_instance(), &broker);  // one broker, one process
    EXPECT_EQ(broker.endpoint(), address);

    testing::FeedSubscriber sub(address);
    ASSERT_TRUE(sub.join([&](std::string_view t) { broker.put(t); }))
        << "no probe came back through the broker on " << address;
    broker.put("worker_info  \\\nWorker Size: 16");
    EXPECT_EQ(sub.next(), "worker_info  \\\nWorker Size: 16");
    broker.process().signal(SIGINT);
    EXPECT_EQ(sub.next(), std::string(UIBroker::kStopText));
    EXPECT_EQ(broker.process().wait_for(testing::kPatience), 0);
}

}  // namespace
}  // namespace tavik
