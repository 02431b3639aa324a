#pragma once
// The terminal dashboard (`tavik ui`): shows what a running `tavik listen -x` publishes on the
// UI feed, whose address and topics are the UI broker's.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/uibroker.hpp"

namespace tavik {

class DashView {
public:
    // Where the UI broker binds its publisher and every dashboard connects.
    static inline const std::string socket_uri{UIBroker::kFeedAddress};
    // The feed topics the dashboard subscribes to (prefix subscriptions).
    static constexpr std::array<std::string_view, 4> topics = UIBroker::kTopics;
    static constexpr std::string_view TITLE = "Tavik AI";
    // The key that quits, as the footer names it.
    static constexpr char kQuitKey = 'q';
    // The largest frame a dashboard takes (topic, space and payload): a larger one drops the
    // feed's connection, which is then made again. Console lines and the camera summary are a
    // small part of it.
    static constexpr std::size_t kMaxFrameBytes = 64 * 1024;
    // Frames waiting to be shown that a dashboard holds at most; beyond them the publisher
    // holds (and past its own limit drops) what is sent.
    static constexpr int kQueuedFrames = 64;

    // Takes over the terminal and shows the feed until a "stop" frame (whose text is printed
    // once the terminal is back), the quit key, Ctrl-C or SIGTERM; returns the exit status, 0.
    int run();
};

}  // namespace tavik
