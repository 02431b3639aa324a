#include "listener/pusher_client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "common/version.hpp"
#include "listener/event_queue.hpp"
#include "listener/pusher_auth.hpp"
#include "runtime/backlog.hpp"
#include "runtime/logging.hpp"

namespace tavik::pusher {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

logging::Logger& log() { return logging::Logger::get("websocket"); }

// What a connection's read buffer keeps between messages.
constexpr std::size_t kKeptBufferBytes = std::size_t(1) << 20;

// Most bytes waiting to go out on a connection. What the agent sends is a few small messages
// (subscriptions, a ping, a pong); more waiting means the service reads nothing.
constexpr std::size_t kMaxOutboxBytes = std::size_t(1) << 20;

// Longest socket id taken from the service (theirs are two numbers and a dot).
constexpr std::size_t kMaxSocketIdBytes = 255;
// Longest piece of an outside text repeated in a line.
constexpr std::size_t kShownBytes = 200;

const std::string kEstablished = "pusher:connection_established";

// A message from the push service that is not what its event needs.
struct Refused : Error {
    using Error::Error;
};

std::string shown(std::string_view s) {
    return text::printable(s.size() > kShownBytes ? std::string(s.substr(0, kShownBytes)) + "..." : std::string(s));
}

// What the server or the network said when a connection ended.
struct CloseInfo {
    std::string what;     // the step that failed
    std::string message;  // the error's text
    int code = 0;         // websocket close code or pusher:error code (0: none)
    bool refused = false; // refused for good as things stand, whatever the code
};

}  // namespace

void Channel::bind(const std::string& event, EventHandler handler) {
    std::lock_guard lock(mutex_);
    handlers_.emplace(event, std::move(handler));
}

std::vector<EventHandler> Channel::handlers(const std::string& event) const {
    std::lock_guard lock(mutex_);
    std::vector<EventHandler> out;
    auto [first, last] = handlers_.equal_range(event);
    for (auto it = first; it != last; ++it) out.push_back(it->second);
    return out;
}

// One websocket connection; lives on the connection thread only.
class Connection {
public:
    virtual ~Connection() = default;
    virtual void start(const tcp::resolver::results_type& endpoints) = 0;
    virtual void send(std::string text) = 0;
    // A pong, unless one already waits: a newer ping needs no second one.
    virtual void send_pong(std::string text) = 0;
    virtual void close() = 0;
};

class Client::Impl {
public:
    explicit Impl(ClientOptions options)
        : opts_(std::move(options)),
          queue_(opts_.queue_max_events, opts_.queue_max_bytes),
          drops_([this](std::size_t n, std::size_t total) {
              return fmt::format("[!] Push events arrive faster than they are handled: {} queued, {:.1f} MB; "
                                 "dropped {} event(s), {} in all",
                                 queue_.size(), static_cast<double>(queue_.bytes()) / 1048576.0, n, total);
          }) {
        ssl_ctx_.set_default_verify_paths();
        ssl_ctx_.set_verify_mode(ssl::verify_peer);
        log().set_level(opts_.log_level);
    }
    ~Impl() { disconnect(); }

    void connect();
    void disconnect();
    std::shared_ptr<Channel> subscribe(const std::string& name);

    // Called by a connection, on the connection thread.
    void on_message(std::uint64_t gen, std::string_view text);
    void on_closed(std::uint64_t gen, const CloseInfo& info);
    void on_open(std::uint64_t gen);
    void receive(std::string_view text) {
        if (started_) throw std::logic_error("receive() on a connected push client");
        on_message(gen_, text);
    }

    const ClientOptions opts_;
    std::string app_id_ = opts_.app_id;
    std::atomic<long long> ping_interval_ms_{120000};

    asio::io_context ioc_;
    ssl::context ssl_ctx_{ssl::context::tls_client};

    mutable std::mutex mutex_;  // the state below, shared by every thread
    std::string socket_id_;
    std::uint64_t established_gen_ = 0;
    std::map<std::string, std::shared_ptr<Channel>> channels_;
    std::multimap<std::string, EventHandler> connection_handlers_;
    std::function<void(int)> exit_handler_;  // set before connect()
    QueueForm queue_form_;

private:

    // Connection thread.
    void start_attempt();
    void schedule_reconnect(std::chrono::milliseconds delay);
    void arm_activity_timer();
    void on_activity_timeout();
    void send(const Record& message);
    void read_message(std::string_view text);
    void establish(std::uint64_t gen, const std::string& data);
    void handle_protocol_error(const std::string& data);
    void run_connection_thread();

    // Event thread.
    void post_job(EventQueue::Item job);
    void event_loop();
    void run_job(EventQueue::Item& job);
    void run_connection_handlers(const std::string& event, const std::string& data);

    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    tcp::resolver resolver_{ioc_};
    asio::steady_timer retry_timer_{ioc_};
    asio::steady_timer activity_timer_{ioc_};
    std::shared_ptr<Connection> conn_;
    std::uint64_t gen_ = 0;
    bool awaiting_pong_ = false;
    bool established_ = false;
    int failures_ = 0;  // attempts in a row that ended without a connection that held
    int refusals_ = 0;  // refusals for good since a connection last held
    std::set<std::string> pending_;  // subscriptions sent on this connection, not yet answered
    std::optional<std::chrono::steady_clock::time_point> subscribed_at_;  // first answered one
    bool stopping_ = false;
    std::chrono::milliseconds activity_{120000};
    std::mt19937 rng_{std::random_device{}()};

    EventQueue queue_;
    DropNotice drops_;
    bool exiting_ = false;  // a handler asked to end the process: no more events (event thread)

    bool started_ = false;
    std::thread io_thread_;
    std::thread event_thread_;
};

namespace {

template <class Ws>
class WsConnection final : public Connection, public std::enable_shared_from_this<WsConnection<Ws>> {
public:
    static constexpr bool kTls = !std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>;

    template <class... Args>
    WsConnection(Client::Impl& owner, std::uint64_t gen, Args&&... args)
        : owner_(owner), gen_(gen), ws_(std::forward<Args>(args)...), stall_(ws_.get_executor()) {}

    void start(const tcp::resolver::results_type& endpoints) override {
        beast::get_lowest_layer(ws_).expires_after(owner_.opts_.connect_timeout);
        beast::get_lowest_layer(ws_).async_connect(
            endpoints, [self = this->shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
                self->on_connect(ec);
            });
    }

    void send(std::string text) override { queue(std::move(text), false); }

    void send_pong(std::string text) override {
        if (!pong_waiting_) queue(std::move(text), true);
    }

    // Closing from our side: the owner already knows, so the aborted read reports nothing.
    void close() override {
        reported_ = true;
        if (closed_) return;
        closed_ = true;
        stall_.cancel();
        beast::get_lowest_layer(ws_).close();
    }

private:
    void on_connect(beast::error_code ec) {
        if (ec) return fail("connect", ec);
        if constexpr (kTls) {
            // The server's name goes out (SNI) and is checked against its certificate.
            if (!SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), owner_.opts_.host.c_str())) {
                return fail("TLS", beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
            }
            ws_.next_layer().set_verify_callback(ssl::host_name_verification(owner_.opts_.host));
            ws_.next_layer().async_handshake(ssl::stream_base::client,
                                             [self = this->shared_from_this()](beast::error_code e) { self->on_tls(e); });
        } else {
            on_tls({});
        }
    }

    void on_tls(beast::error_code ec) {
        if (ec) return fail("TLS handshake", ec);
        beast::get_lowest_layer(ws_).expires_never();
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
        timeouts.handshake_timeout = owner_.opts_.connect_timeout;
        ws_.set_option(timeouts);
        ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
            req.set(beast::http::field::user_agent, "tavik/" + std::string(version()));
        }));
        const std::string host = fmt::format("{}:{}", owner_.opts_.host, owner_.opts_.port);
        const std::string target =
            fmt::format("/app/{}?protocol=7&client=tavik-cpp&version={}&flash=false", owner_.opts_.key, version());
        ws_.async_handshake(host, target,
                            [self = this->shared_from_this()](beast::error_code e) { self->on_handshake(e); });
    }

    void on_handshake(beast::error_code ec) {
        if (ec) return fail("websocket handshake", ec);
        owner_.on_open(gen_);
        read();
    }

    void read() {
        ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_read(ec);
        });
    }

    void on_read(beast::error_code ec) {
        if (ec) return fail("read", ec);
        const auto bytes = buffer_.data();  // one piece: a flat buffer
        owner_.on_message(gen_, std::string_view(static_cast<const char*>(bytes.data()), bytes.size()));
        buffer_.consume(buffer_.size());
        // A rare large message must not keep its room for the life of the connection.
        if (buffer_.capacity() > kKeptBufferBytes) buffer_.shrink_to_fit();
        if (!closed_) read();
    }

    void queue(std::string text, bool pong) {
        if (closed_) return;
        if (outbox_bytes_ + text.size() > kMaxOutboxBytes) {
            return fail(CloseInfo{"write", fmt::format("over {} bytes wait to be sent; the push service reads nothing",
                                                       kMaxOutboxBytes), 0});
        }
        outbox_bytes_ += text.size();
        pong_waiting_ = pong_waiting_ || pong;
        outbox_.push_back(Out{std::move(text), pong});
        if (!writing_) write_next();
    }

    void write_next() {
        if (outbox_.empty() || closed_) {
            writing_ = false;
            stall_.cancel();
            return;
        }
        writing_ = true;
        // A connection whose writes make no progress for the pong time-out is as dead as one
        // that sends no pong: a server that pings on and reads nothing would keep it open.
        stall_.expires_after(owner_.opts_.pong_timeout);
        stall_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
            const auto self = weak.lock();
            if (ec || !self || self->closed_) return;
            self->fail(CloseInfo{"write", fmt::format("no progress for {} ms", self->owner_.opts_.pong_timeout.count()), 0});
        });
        ws_.text(true);
        ws_.async_write(asio::buffer(outbox_.front().text),
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return self->fail("write", ec);
                            const Out& sent = self->outbox_.front();
                            self->outbox_bytes_ -= sent.text.size();
                            if (sent.pong) self->pong_waiting_ = false;
                            self->outbox_.pop_front();
                            self->write_next();
                        });
    }

    void fail(const char* what, beast::error_code ec) {
        CloseInfo info{what, ec.message(), 0};
        if (ec == websocket::error::closed) {
            info.code = static_cast<int>(ws_.reason().code);
            if (!ws_.reason().reason.empty()) info.message += ": " + std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
        }
        fail(info);
    }

    void fail(const CloseInfo& info) {
        if (reported_) return;
        reported_ = true;
        stall_.cancel();
        if (!closed_) {
            closed_ = true;
            beast::get_lowest_layer(ws_).close();
        }
        owner_.on_closed(gen_, info);
    }

    Client::Impl& owner_;
    const std::uint64_t gen_;
    Ws ws_;
    asio::steady_timer stall_;
    beast::flat_buffer buffer_;
    struct Out {
        std::string text;
        bool pong;
    };
    std::deque<Out> outbox_;
    std::size_t outbox_bytes_ = 0;
    bool pong_waiting_ = false;  // queued or being written
    bool writing_ = false;
    bool closed_ = false;
    bool reported_ = false;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The data of an event as text (taken out of the message): servers send it as a JSON text;
// one that sends JSON gets that JSON's text.
std::string data_text(Record& message) {
    auto it = message.find("data");
    if (it == message.end() || it->is_null()) return "";
    if (it->is_string()) return std::move(it->get_ref<std::string&>());
    return it->dump();
}

}  // namespace

void Client::Impl::connect() {
    if (started_) return;
    started_ = true;
    work_.emplace(ioc_.get_executor());
    event_thread_ = std::thread([this] { event_loop(); });
    io_thread_ = std::thread([this] { run_connection_thread(); });
    asio::post(ioc_, [this] { start_attempt(); });
}

void Client::Impl::disconnect() {
    if (!started_) return;
    started_ = false;
    asio::post(ioc_, [this] {
        stopping_ = true;
        retry_timer_.cancel();
        activity_timer_.cancel();
        resolver_.cancel();
        if (conn_) conn_->close();
        ioc_.stop();
    });
    io_thread_.join();
    queue_.close();
    event_thread_.join();
    std::lock_guard lock(mutex_);
    socket_id_.clear();
    established_gen_ = 0;
}

void Client::Impl::run_connection_thread() {
    for (;;) {
        std::string what;
        try {
            ioc_.run();
            return;
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
            what = "unknown error";
        }
        // Whatever went wrong with this connection, the next one starts afresh.
        try {
            log().error(fmt::format("Push connection failed in its own work: {}", shown(what)));
            if (stopping_) continue;
            if (conn_) conn_->close();
            on_closed(gen_, CloseInfo{"handling", what, 0});
        } catch (...) {
            // Not even that: the connection thread still goes on; the next attempt may fare better.
        }
    }
}

void Client::Impl::start_attempt() {
    if (stopping_) return;
    const std::uint64_t gen = ++gen_;
    established_ = false;
    pending_.clear();
    subscribed_at_.reset();
    resolver_.async_resolve(opts_.host, std::to_string(opts_.port),
                            [this, gen](beast::error_code ec, const tcp::resolver::results_type& results) {
                                if (gen != gen_ || stopping_) return;
                                if (ec) return on_closed(gen, CloseInfo{"resolve", ec.message(), 0});
                                if (opts_.tls) {
                                    conn_ = std::make_shared<WsConnection<TlsWs>>(*this, gen, ioc_, ssl_ctx_);
                                } else {
                                    conn_ = std::make_shared<WsConnection<PlainWs>>(*this, gen, ioc_);
                                }
                                conn_->start(results);
                            });
}

void Client::Impl::on_closed(std::uint64_t gen, const CloseInfo& info) {
    if (gen != gen_) return;
    activity_timer_.cancel();
    const bool was_established = established_;
    established_ = false;
    {
        std::lock_guard lock(mutex_);
        socket_id_.clear();
        established_gen_ = 0;
    }
    if (stopping_) return;
    // Only a connection that held (a subscription answered some seconds ago) shows that the
    // service works again: one refused or closed right after each connection keeps backing off.
    if (subscribed_at_ && std::chrono::steady_clock::now() - *subscribed_at_ >= opts_.held_after) {
        failures_ = 0;
        refusals_ = 0;
    }
    subscribed_at_.reset();
    pending_.clear();
    const int code = info.code;
    const std::string why = fmt::format("{} failed: {}", info.what, shown(info.message));
    std::uniform_real_distribution<double> jitter(0.8, 1.2);
    if (info.refused || (code >= 4000 && code < 4100)) {
        // Refused for good as things stand (unknown key, disabled app, over quota): not retried
        // at once, but not given up either, or the agent would go on deaf to every camera
        // event. Asked again after a pause that grows to its cap while the refusals go on.
        const long long base = std::min<long long>(opts_.refused_retry_max.count(),
                                                   opts_.refused_retry_min.count() << std::min(refusals_, 16));
        const std::chrono::milliseconds delay(static_cast<long long>(static_cast<double>(base) * jitter(rng_)));
        ++refusals_;
        log().error(fmt::format("Push connection refused ({}{}); trying again in {} s", why,
                                code ? fmt::format(", code {}", code) : "", (delay.count() + 500) / 1000));
        schedule_reconnect(delay);
        return;
    }
    // Every other end, "reconnect at once" (4200-4299) too, waits the growing pause: a service
    // that closes each connection as it opens must not get a loop of them.
    const long long base = std::min<long long>(opts_.reconnect_max.count(),
                                               opts_.reconnect_min.count() << std::min(failures_, 16));
    const std::chrono::milliseconds delay(static_cast<long long>(static_cast<double>(base) * jitter(rng_)));
    // The first failure in a row is an error; retries of a known outage only a warning.
    const std::string line = fmt::format("Push connection {}: {}; reconnecting in {} ms",
                                         was_established ? "lost" : "not established", why, delay.count());
    if (failures_ == 0) {
        log().error(line);
    } else {
        log().warning(line);
    }
    ++failures_;
    schedule_reconnect(delay);
}

void Client::Impl::on_open(std::uint64_t gen) {
    // A connection is of use only once the service announced it (a notice refused, or none,
    // leaves it deaf): without that in time it fails as any other.
    activity_timer_.expires_after(opts_.connect_timeout);
    activity_timer_.async_wait([this, gen](beast::error_code ec) {
        if (ec || gen != gen_ || established_ || stopping_) return;
        if (conn_) conn_->close();
        on_closed(gen, CloseInfo{"connection", "not announced in time", 0});
    });
}

void Client::Impl::schedule_reconnect(std::chrono::milliseconds delay) {
    retry_timer_.expires_after(delay);
    retry_timer_.async_wait([this](beast::error_code ec) {
        if (!ec) start_attempt();
    });
}

void Client::Impl::arm_activity_timer() {
    awaiting_pong_ = false;
    activity_timer_.expires_after(activity_);
    activity_timer_.async_wait([this, gen = gen_](beast::error_code ec) {
        if (!ec && gen == gen_) on_activity_timeout();
    });
}

void Client::Impl::on_activity_timeout() {
    if (!awaiting_pong_) {
        send(Record{{"event", "pusher:ping"}, {"data", Record::object()}});
        awaiting_pong_ = true;
        activity_timer_.expires_after(opts_.pong_timeout);
        activity_timer_.async_wait([this, gen = gen_](beast::error_code ec) {
            if (!ec && gen == gen_) on_activity_timeout();
        });
        return;
    }
    log().warning("No pong from the push service in time; reconnecting");
    if (conn_) conn_->close();
    on_closed(gen_, CloseInfo{"ping", "no pong in time", 0});
}

void Client::Impl::send(const Record& message) {
    if (conn_) conn_->send(text::json_text(message));
}

void Client::Impl::on_message(std::uint64_t gen, std::string_view text) {
    if (gen != gen_ || stopping_) return;
    if (established_) arm_activity_timer();
    try {
        read_message(text);
    } catch (const nlohmann::json::exception& e) {
        log().error_from_outside(fmt::format("Unreadable message from the push service: {}", shown(e.what())));
    } catch (const std::exception& e) {
        // A field of the wrong kind, or anything else this message brought: it is refused
        // whole, and the connection goes on.
        log().error_from_outside(fmt::format("Refused a message from the push service: {}", shown(e.what())));
    }
}

void Client::Impl::read_message(std::string_view text) {
    // Nesting is bounded while the text is read: a deep value would overflow the stack when it
    // is copied or written out again.
    Record message = record::parse_json(text);
    if (!message.is_object()) throw Refused("not an object");
    const std::string event = record::require_text(message, "event");
    const std::string channel = record::text_or(message, "channel", "");
    if (record::has(message, "channel") && channel.empty()) throw Refused("empty channel");
    const std::string data = data_text(message);

    if (channel.empty()) {
        // The connection's own events come without a channel.
        if (event == kEstablished) return establish(gen_, data);
        if (event == "pusher:ping") {
            if (conn_) conn_->send_pong(text::json_text(Record{{"event", "pusher:pong"}, {"data", Record::object()}}));
            return;
        }
        if (event == "pusher:pong") return;
        if (event == "pusher:error") return handle_protocol_error(data);
        if (event.starts_with("pusher_internal:")) return;
        post_job({event, "", event.size() + data.size(), false,
                  [this, data](const std::string& name) { run_connection_handlers(name, data); }});
        return;
    }
    if (event == "pusher_internal:subscription_succeeded" && pending_.erase(channel) > 0) {
        // The answer to a subscription we sent (once): anything else of that name is the
        // channel's own event, which only its handlers may read.
        if (!subscribed_at_) subscribed_at_ = std::chrono::steady_clock::now();
        log().info("Subscribed to " + shown(channel));
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (!channels_.contains(channel)) return;  // not ours: nobody would read it
    }
    QueueForm form;
    {
        std::lock_guard lock(mutex_);
        form = queue_form_;
    }
    QueuedEvent queued = form ? form(channel, event, data) : QueuedEvent{data, ""};
    if (queued.refused) return;  // the form said why
    const std::size_t bytes = channel.size() + event.size() + queued.data.size() + queued.key.size();
    post_job({event, std::move(queued.key), bytes, false, [this, channel, data = std::move(queued.data)](const std::string& event) {
                  std::shared_ptr<Channel> ch;
                  {
                      std::lock_guard lock(mutex_);
                      if (auto it = channels_.find(channel); it != channels_.end()) ch = it->second;
                  }
                  if (!ch) return;
                  for (const auto& handler : ch->handlers(event)) handler(data);
              }});
}

void Client::Impl::establish(std::uint64_t gen, const std::string& data) {
    // Read whole before anything changes: a notice with a field of the wrong kind changes nothing.
    const Record d = record::parse_json(data);
    if (!d.is_object()) throw Refused(kEstablished + ": data is not an object");
    const std::string sid = record::require_text(d, "socket_id");
    if (sid.empty() || sid.size() > kMaxSocketIdBytes)
        throw Refused(fmt::format("{}: a socket id of {} bytes", kEstablished, sid.size()));
    const std::int64_t server_timeout = record::int_or(d, "activity_timeout", 0);
    activity_ = std::chrono::milliseconds(ping_interval_ms_.load());
    if (server_timeout > 0 && server_timeout < activity_.count() / 1000)
        activity_ = std::chrono::milliseconds(server_timeout * 1000);
    established_ = true;
    {
        std::lock_guard lock(mutex_);
        socket_id_ = sid;
        established_gen_ = gen;
    }
    log().info(fmt::format("Push connection established, socket id {}", shown(sid)));
    arm_activity_timer();
    // Handlers get the fields used, and only the newest notice waits: never dropped, as without
    // it the new connection subscribes nothing.
    Record kept{{"socket_id", sid}};
    if (record::has(d, "activity_timeout")) kept["activity_timeout"] = server_timeout;
    std::string kept_text = text::json_text(kept);
    const std::size_t bytes = kEstablished.size() + kept_text.size();
    post_job({kEstablished, kEstablished, bytes, true, [this, kept_text = std::move(kept_text)](const std::string&) {
                  // A new connection starts without channels: its handler subscribes afresh.
                  {
                      std::lock_guard lock(mutex_);
                      channels_.clear();
                  }
                  run_connection_handlers(kEstablished, kept_text);
              }});
}

void Client::Impl::handle_protocol_error(const std::string& data) {
    const Record d = record::parse_json(data);
    if (!d.is_object()) throw Refused("pusher:error: data is not an object");
    const std::int64_t code = record::int_or(d, "code", 0);
    const std::string message = record::text_or(d, "message", "");
    log().error_from_outside(
        fmt::format("Push service error{}: {}", code ? fmt::format(" {}", code) : "", shown(message)));
    if (code >= 4000 && code < 4300) {
        // The server closes after these; our side closes too, and on_closed decides what next.
        if (conn_) conn_->close();
        on_closed(gen_, CloseInfo{"protocol", message, static_cast<int>(code)});
    } else if (!pending_.empty()) {
        // An error without a close code while a subscription awaits its answer is its refusal
        // (a wrong push secret): the connection would stay deaf. It is given up and asked again
        // at the pace of a refusal for good, its line each time, for as long as it is refused.
        if (conn_) conn_->close();
        on_closed(gen_, CloseInfo{"subscription", message, 0, true});
    }
}

std::shared_ptr<Channel> Client::Impl::subscribe(const std::string& name) {
    auto channel = std::make_shared<Channel>(name);
    std::string sid;
    std::uint64_t gen = 0;
    {
        std::lock_guard lock(mutex_);
        channels_[name] = channel;
        sid = socket_id_;
        gen = established_gen_;
    }
    if (sid.empty()) {
        log().warning("Not connected: " + name + " is subscribed when the connection handler runs again");
        return channel;
    }
    Record data{{"channel", name}};
    if (needs_auth(name)) data["auth"] = channel_auth(opts_.key, opts_.secret, sid, name);
    Record message{{"event", "pusher:subscribe"}, {"data", std::move(data)}};
    asio::post(ioc_, [this, gen, name, message = std::move(message)] {
        // Signed for that connection's socket id: a newer connection subscribes on its own.
        if (gen == gen_ && established_) {
            pending_.insert(name);
            send(message);
        }
    });
    return channel;
}

void Client::Impl::post_job(EventQueue::Item job) { drops_.add(queue_.push(std::move(job))); }

void Client::Impl::event_loop() {
    for (;;) {
        std::optional<EventQueue::Item> next;
        try {
            next = queue_.pop();
            if (!next) return;
            EventQueue::Item& job = *next;
            if (exiting_) continue;  // the process is ending: nothing more is handled
            // Drops the interval held back, and all of them once the queue has caught up.
            drops_.report(queue_.size() == 0);
            run_job(job);
        } catch (const std::exception& e) {
            // Outside a handler (a line that could not be written, memory): the thread goes on.
            try {
                log().error(fmt::format("Push event thread: {}", shown(e.what())));
            } catch (...) {
            }
        } catch (...) {
            try {
                log().error("Push event thread: unknown error");
            } catch (...) {
            }
        }
    }
}

void Client::Impl::run_job(EventQueue::Item& job) {
    try {
        job.run(job.event);
    } catch (const ProcessExit& e) {
        // A refused sign-in in a handler ends the agent: by its owner's stop when it has one.
        std::function<void(int)> handler;
        {
            std::lock_guard lock(mutex_);
            handler = exit_handler_;
        }
        if (!handler) {
            std::fflush(nullptr);
            std::_Exit(e.code);
        }
        exiting_ = true;
        handler(e.code);
    } catch (const Interrupted&) {
        // The process is stopping (a wait for the backend ended): its main thread stops it.
    } catch (const std::exception& e) {
        log().error_from_outside(fmt::format("Error in the handler of {}: {}", shown(job.event), e.what()));
    } catch (...) {
        log().error_from_outside(fmt::format("Error in the handler of {}", shown(job.event)));
    }
}

void Client::Impl::run_connection_handlers(const std::string& event, const std::string& data) {
    std::vector<EventHandler> handlers;
    {
        std::lock_guard lock(mutex_);
        auto [first, last] = connection_handlers_.equal_range(event);
        for (auto it = first; it != last; ++it) handlers.push_back(it->second);
    }
    for (const auto& handler : handlers) handler(data);
}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Client::~Client() = default;

void Client::set_app_id(std::string app_id) { impl_->app_id_ = std::move(app_id); }
const std::string& Client::app_id() const { return impl_->app_id_; }

void Client::set_ping_interval(std::chrono::milliseconds interval) { impl_->ping_interval_ms_ = interval.count(); }

void Client::set_queue_form(QueueForm form) {
    std::lock_guard lock(impl_->mutex_);
    impl_->queue_form_ = std::move(form);
}

void Client::bind(const std::string& event, EventHandler handler) {
    std::lock_guard lock(impl_->mutex_);
    impl_->connection_handlers_.emplace(event, std::move(handler));
}

void Client::on_process_exit(std::function<void(int)> handler) {
    std::lock_guard lock(impl_->mutex_);
    impl_->exit_handler_ = std::move(handler);
}

void Client::connect() { impl_->connect(); }
void Client::disconnect() { impl_->disconnect(); }

std::shared_ptr<Channel> Client::subscribe(const std::string& channel) { return impl_->subscribe(channel); }

std::string Client::socket_id() const {
    std::lock_guard lock(impl_->mutex_);
    return impl_->socket_id_;
}

void Client::receive(std::string_view text) { impl_->receive(text); }

}  // namespace tavik::pusher
