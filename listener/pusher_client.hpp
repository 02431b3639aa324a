#pragma once
// The websocket client of the Pusher Channels protocol (version 7), over TLS or plain TCP.
//
// Two threads of its own: the connection thread does all network work (connecting, reading,
// answering and sending pings, reconnecting), and the event thread runs every handler, one
// event at a time in arrival order. So a handler that takes minutes (a weight download)
// never holds up pings, and the connection stays alive while it runs. The events that wait
// meanwhile are bounded in count and bytes (see QueuedEvent).
//
// Each established connection forgets the channels of the one before: the connection handler
// subscribes again and binds its handlers on the fresh channel, so an event is never handled
// twice. A handler's error is logged on the "websocket" logger and the next event is still
// delivered. A service that refuses this client for good (codes 4000-4099) is asked again
// only after a long pause, so a client never stays deaf until it is restarted.
//
// Every field of a message is read after its kind is checked: a message that does not fit is
// refused with a line and the connection goes on; whatever else escapes the connection's work
// ends that connection, never the process. "pusher:" and "pusher_internal:" events are the
// connection's own only without a channel (and the answer to a subscription sent); on a
// channel they are that channel's events like any other.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "listener/pusher_service.hpp"

namespace tavik::pusher {

// Receives an event's data as text (a server that sends JSON gets its text form).
using EventHandler = std::function<void(const std::string& data)>;

// What waits in the event queue for a channel event: the data its handlers get, and the key of
// what it is about (empty: nothing in particular). When the queue is full, an event is dropped
// for a later one of the same key, then events without a key go, then the newcomer is refused.
// A form may refuse the event itself (having said why): it does not wait at all.
struct QueuedEvent {
    std::string data;
    std::string key;
    bool refused = false;
};
using QueueForm = std::function<QueuedEvent(const std::string& channel, const std::string& event, const std::string& data)>;

class Channel {
public:
    explicit Channel(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }
    void bind(const std::string& event, EventHandler handler);
    // The handlers bound to `event`, in binding order.
    std::vector<EventHandler> handlers(const std::string& event) const;

private:
    std::string name_;
    mutable std::mutex mutex_;
    std::multimap<std::string, EventHandler> handlers_;
};

// The service (its secret signs private subscriptions), and how the client treats it.
struct ClientOptions : Service {
    int log_level = 40;  // level of the "websocket" logger (logging::ERROR)
    std::chrono::milliseconds connect_timeout{10000};  // each step of connecting, its announcement too
    std::chrono::milliseconds pong_timeout{30000};
    // First pause before any reconnection (close codes 4200-4299 too), give or take a fifth;
    // doubles with each failure in a row up to max.
    std::chrono::milliseconds reconnect_min{1000};
    std::chrono::milliseconds reconnect_max{30000};
    // A connection whose first subscription was answered this long before it ended held: the
    // pauses start afresh after it. One that ends sooner counts as a failure.
    std::chrono::milliseconds held_after{10000};
    // After the service refused this client (close or error code 4000-4099: not to be retried
    // as it was): the first pause before trying again; doubles with each refusal until a
    // connection holds again.
    std::chrono::milliseconds refused_retry_min{60000};
    std::chrono::milliseconds refused_retry_max{600000};
    // Bounds of the events waiting for the event thread (a counted "[!]" line per drop).
    std::size_t queue_max_events = 1000;
    std::size_t queue_max_bytes = std::size_t(32) << 20;
};

class Client {
public:
    explicit Client(ClientOptions options);
    ~Client();  // disconnects
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void set_app_id(std::string app_id);
    const std::string& app_id() const;
    // Silence on the connection after which we send a ping (the server's shorter activity
    // timeout wins). Default 120 s.
    void set_ping_interval(std::chrono::milliseconds interval);
    // How channel events wait in the queue (default: their data as received, no key). Runs
    // on the connection thread as each event arrives.
    void set_queue_form(QueueForm form);

    // A handler of a connection event, e.g. "pusher:connection_established" (called on the
    // event thread at each new connection, with the event's data).
    void bind(const std::string& event, EventHandler handler);
    // Called on the event thread with the status when a handler asks to end the process (a
    // refused sign-in); no later event is handled. Without it the process ends there at once.
    void on_process_exit(std::function<void(int status)> handler);

    // Starts both threads and returns at once; connecting and reconnecting go on by themselves.
    void connect();
    // Closes the connection and ends both threads (waits for a running handler).
    void disconnect();

    // Subscribes on the current connection and returns the channel, fresh for it. Private and
    // presence channels are signed with the secret.
    std::shared_ptr<Channel> subscribe(const std::string& channel);

    // The current connection's socket id; empty while not connected.
    std::string socket_id() const;

    // Reads one message as the connection thread reads what the service sends: for a client
    // that was never connected (tests and fuzzing), where no thread of its own reads at once.
    void receive(std::string_view text);

    class Impl;  // opaque; public only so the connection code can name it

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavik::pusher
