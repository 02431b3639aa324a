#include "runtime/uibroker.hpp"

#include <poll.h>

#include <cerrno>

#include <zmq.hpp>

#include "runtime/process.hpp"
#include "runtime/processtree.hpp"

namespace tavik {
namespace {

std::unique_ptr<UIBroker> g_instance;

// How long the farewell may take to leave once the broker closes its socket.
constexpr int kLingerMs = 1000;

}  // namespace

UIBroker& UIBroker::get_instance() {
    if (!g_instance) {
        // Stored before it starts: a failing start leaves a stored broker that never runs.
        g_instance = std::make_unique<UIBroker>();
        g_instance->start();
    }
    return *g_instance;
}

UIBroker* UIBroker::instance() { return g_instance.get(); }

void UIBroker::set_instance(std::unique_ptr<UIBroker> broker) { g_instance = std::move(broker); }

UIBroker::UIBroker() : UIBroker(std::string(kFeedAddress)) {}

UIBroker::UIBroker(std::string endpoint) : endpoint_(std::move(endpoint)) {}

UIBroker::UIBroker(std::string endpoint, IpcQueue queue, SharedFlag stop)
    : endpoint_(std::move(endpoint)), queue_(std::move(queue)), stop_(std::move(stop)) {}

void UIBroker::start() {
    ChildOptions opts;
    opts.process_name = "UI Broker";
    opts.daemon = true;
    process_ = start_child(
        kEntry, [this](Handoff& h) { return handoff(h, true); }, opts);
    // Only the broker process reads the queue from now on, so its end is seen by producers.
    queue_.close_consumer_end();
}

void UIBroker::put(std::string_view message) const {
    if (stop_.is_set()) return;
    // A full or abandoned queue drops the text: the feed is lossy by contract, and a
    // producer's frame loop must never wait for the dashboard.
    queue_.put(message);
}

Record UIBroker::handoff(Handoff& h, bool consumer) const {
    return Record{{"endpoint", endpoint_}, {"queue", queue_.handoff(h, consumer)}, {"stop", stop_.handoff(h)}};
}

std::unique_ptr<UIBroker> UIBroker::adopt(const Record& rec) {
    return std::unique_ptr<UIBroker>(new UIBroker(rec.at("endpoint").get<std::string>(),
                                                  IpcQueue::adopt(rec.at("queue")),
                                                  SharedFlag::adopt(rec.at("stop"))));
}

int UIBroker::run_process(const Record& payload) { return adopt(payload)->run(); }

int UIBroker::run() {
    process::set_title("tavik-ai: ui broker");
    stop_.set_on_stop_signal();
    process::install_stop_signals();

    zmq::context_t context;
    zmq::socket_t pub(context, zmq::socket_type::pub);
    pub.set(zmq::sockopt::linger, kLingerMs);
    pub.bind(endpoint_);

    pollfd fds[3] = {{queue_.consumer_fd(), POLLIN, 0}, {process::wake_fd(), POLLIN, 0}, {lifeline_fd(), POLLIN, 0}};
    while (!stop_.is_set()) {
        if (auto text = queue_.take()) {
            pub.send(zmq::buffer(*text), zmq::send_flags::dontwait);
            continue;
        }
        // Nothing queued: sleep until a text, a stop signal or the parent's death.
        const int n = ::poll(fds, 3, -1);
        if (n < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
        if (n > 0 && fds[2].revents != 0) return 0;  // our parent died: no farewell
    }
    pub.send(zmq::buffer(kStopText), zmq::send_flags::dontwait);
    pub.close();
    context.close();
    return 0;
}

}  // namespace tavik
