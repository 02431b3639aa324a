#pragma once
// The UI broker: takes UIMessage texts ("<topic> <payload>") that any agent process puts on
// the private UI queue and publishes each one, unchanged, as one ZeroMQ message on the UI
// feed that the terminal dashboard subscribes to. It runs in its own daemon process, titled
// "tavik-ai: ui broker", which ends on SIGINT or SIGTERM after publishing its farewell.
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "runtime/childproc.hpp"
#include "runtime/ipcqueue.hpp"
#include "runtime/shm.hpp"

namespace tavik {

class UIBroker {
public:
    // The UI feed: where the broker binds its publisher and every dashboard connects (the
    // loopback address, port 8123), and the topics its texts begin with.
    static constexpr std::string_view kFeedAddress = "tcp://127.0.0.1:8123";
    static constexpr std::array<std::string_view, 4> kTopics = {"print", "worker_info", "camera_workers_info", "stop"};
    // The farewell published once when the broker leaves its loop.
    static constexpr std::string_view kStopText = "stop [*] Received stop signal!\n[*] Exiting...";

    // The broker of this process; the first call creates it, stores it and then starts the
    // broker process (feed address kFeedAddress).
    static UIBroker& get_instance();
    // The broker this process holds (created or inherited), or nullptr.
    static UIBroker* instance();

    // Creates the UI queue and the clear stop event; starts nothing. `endpoint` is where the
    // broker process binds its publish socket.
    UIBroker();
    explicit UIBroker(std::string endpoint);

    // Starts the broker process (a daemon child).
    void start();

    // Queues one text for the feed without waiting. Dropped silently once the broker's stop
    // was requested, and when the broker process is gone or cannot keep up.
    void put(std::string_view message) const;

    bool stop_requested() const { return stop_.is_set(); }
    const std::string& endpoint() const { return endpoint_; }
    // The broker process, when this process started it.
    const ChildProcess& process() const { return process_; }

    // Describes the broker for a child (the receiving end only for the broker process).
    Record handoff(Handoff& h, bool consumer = false) const;
    static std::unique_ptr<UIBroker> adopt(const Record& rec);
    // Makes `broker` this process's instance (a child that inherited it).
    static void set_instance(std::unique_ptr<UIBroker> broker);

    // Internal entry of the broker process.
    static constexpr const char* kEntry = "ui-broker";
    static int run_process(const Record& payload);

private:
    UIBroker(std::string endpoint, IpcQueue queue, SharedFlag stop);
    int run();

    std::string endpoint_;
    IpcQueue queue_;
    SharedFlag stop_;
    ChildProcess process_;
};

}  // namespace tavik
