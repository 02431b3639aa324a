// The client core: construction, health wait, sign-in and send_request.
#include "backend/api.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "common/console.hpp"
#include "common/coredump.hpp"
#include "common/record.hpp"
#include "common/settings.hpp"

namespace tavik {

using console::Colour;

// Builds the process's backend client, keeps its bearer token and sends its HTTP requests.
// Construction reads the endpoint, waits in handshake until /health answers, then signs in; a
// client rebuilt from a snapshot skips all of that. send_request copies the headers under
// state_mutex_, performs the exchange and, on a 401, signs in once more and sends again. The stop
// and abandon checks are process-wide and are polled during waits and exchanges. Default options
// have to be set before the first client is built from them.
std::mutex API::instance_mutex_;
std::unique_ptr<API> API::instance_;

namespace {

std::mutex g_defaults_mutex;
ApiOptions g_defaults;

// Whether the process is stopping, as its health waits see it: its own stop check, else a
// SIGINT or SIGTERM that reaches the waiting main thread while the signal still has its default
// action (which would end the process without a word).
std::mutex g_stop_check_mutex;
std::function<bool()> g_stop_check;
std::function<bool()> g_abandon_check;  // under g_stop_check_mutex

std::atomic<bool> g_interrupted{false};
extern "C" void on_interrupt(int) { g_interrupted.store(true); }

class InterruptScope {
public:
    InterruptScope() {
        // Only the main thread's id equals the process id. On another thread nothing is installed,
        // so installed_ stays false and fired() never reports a signal there.
        if (::syscall(SYS_gettid) != ::getpid()) return;
        g_interrupted.store(false);
        for (std::size_t i = 0; i < std::size(kSignals); ++i) {
            struct sigaction current {};
            // Signals that already have a handler, or are ignored, are left alone; only the
            // default action is replaced.
            if (::sigaction(kSignals[i], nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
            struct sigaction ours {};
            ours.sa_handler = on_interrupt;
            sigemptyset(&ours.sa_mask);
            installed_[i] = ::sigaction(kSignals[i], &ours, &previous_[i]) == 0;
        }
    }
    ~InterruptScope() {
        for (std::size_t i = 0; i < std::size(kSignals); ++i) {
            if (installed_[i]) ::sigaction(kSignals[i], &previous_[i], nullptr);
        }
    }
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

    bool fired() const { return (installed_[0] || installed_[1]) && g_interrupted.load(); }

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM};
    bool installed_[2] = {false, false};
    struct sigaction previous_[2] {};
};

}  // namespace

// One wait for the backend: whether the process is stopping, and whether it began stopping
// while this wait ran.
class API::StopWatch {
public:
    // Members are initialised in the order they are declared: the signal handlers go in, the check
    // is copied, and only then may already_ call stopping(), which uses both. Moving already_ up
    // would read members not yet built.
    StopWatch() : check_(API::stop_check()), already_(stopping()) {}
    bool stopping() const { return interrupt_.fired() || (check_ && check_()); }
    // A probe started before the stop gets its one look; a stop during it ends it.
    bool came_during() const { return !already_ && stopping(); }

private:
    InterruptScope interrupt_;
    std::function<bool()> check_;
    bool already_;
};

namespace {

// options_.sleep receives nothing but a duration, so interruptible_sleep finds the wait it must
// poll through this pointer.
thread_local const API::StopWatch* t_wait = nullptr;  // the wait running on this thread

void interruptible_sleep(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (!(t_wait && t_wait->stopping())) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return;
        // Sleeps in slices of at most 20 ms so that a stop is noticed quickly: a 50 ms pause
        // becomes about 20, 20 and 10 ms. Without a wait on this thread the full time passes.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
    }
}

// Password and token cross the network in the clear unless the backend is on this host.
void warn_plain_http(const std::string& endpoint) {
    if (!endpoint.starts_with("http://")) return;
    const std::string_view rest = std::string_view(endpoint).substr(7);
    const auto host = rest.starts_with('[') ? rest.substr(0, rest.find(']') + 1)
                                            : rest.substr(0, rest.find_first_of("/:?#"));
    if (host == "localhost" || host == "[::1]" || host.starts_with("127.")) return;
    static std::once_flag once;
    std::call_once(once, [] {
        console::print_err(console::coloured(
            Colour::Yellow, "[!] API_ENDPOINT uses plain http: the password and token are sent unencrypted."));
    });
}

}  // namespace

// ---- snapshots ----

Record ClientSnapshot::to_record() const {
    Record headers = Record::array();
    for (const auto& [k, v] : default_headers) headers.push_back(Record::array({k, v}));
    return Record{{"endpoint", endpoint}, {"auth_token", auth_token}, {"default_headers", headers}};
}

ClientSnapshot ClientSnapshot::from_record(const Record& r) {
    // The bearer token arrives in this process.
    coredump::disable();
    ClientSnapshot s;
    s.endpoint = record::require_text(r, "endpoint");
    s.auth_token = record::require_text(r, "auth_token");
    const Record& headers = record::require(r, "default_headers");
    if (!headers.is_array()) throw ValueError("client snapshot: default_headers is not a list");
    for (const auto& entry : headers) {
        if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_string()) {
            throw ValueError("client snapshot: malformed header entry");
        }
        s.default_headers.set(entry[0].get<std::string>(), entry[1].get<std::string>());
    }
    return s;
}

// ---- construction ----

API& API::get_instance() {
    std::lock_guard lock(instance_mutex_);
    // The lock is held through the health wait and the sign-in, so other callers, instance()
    // included, block until the client exists. If the constructor throws, instance_ stays empty
    // and the next call tries again.
    if (!instance_) instance_ = std::make_unique<API>(default_options());
    return *instance_;
}

API* API::instance() {
    std::lock_guard lock(instance_mutex_);
    return instance_.get();
}

API& API::adopt_instance(const ClientSnapshot& snapshot) {
    std::lock_guard lock(instance_mutex_);
    // Replacing an existing client would leave the references handed out by get_instance dangling.
    if (instance_) throw Error("the process already has its backend client");
    instance_ = std::make_unique<API>(from_snapshot(snapshot));
    return *instance_;
}

void API::set_stop_check(std::function<bool()> check) {
    std::lock_guard lock(g_stop_check_mutex);
    g_stop_check = std::move(check);
}

std::function<bool()> API::stop_check() {
    std::lock_guard lock(g_stop_check_mutex);
    return g_stop_check;
}

void API::set_abandon_check(std::function<bool()> check) {
    std::lock_guard lock(g_stop_check_mutex);
    g_abandon_check = std::move(check);
}

std::function<bool()> API::abandon_check() {
    std::lock_guard lock(g_stop_check_mutex);
    return g_abandon_check ? g_abandon_check : g_stop_check;
}

void API::set_default_options(ApiOptions options) {
    std::lock_guard lock(g_defaults_mutex);
    g_defaults = std::move(options);
}

ApiOptions API::default_options() {
    std::lock_guard lock(g_defaults_mutex);
    return g_defaults;
}

API::API() : API(default_options()) {}

API::API(Bare, ApiOptions options) : options_(std::move(options)) {
    if (!options_.sleep) options_.sleep = interruptible_sleep;
    if (!options_.now) options_.now = [] { return std::chrono::steady_clock::now(); };
}

API::API(ApiOptions options) : API(Bare{}, std::move(options)) {
    default_headers_ = http::HeaderMap{{"X-Requested-With", "XMLHttpRequest"},
                                       {"Accept-Encoding", "gzip, deflate, br"}};
    endpoint_ = Settings::API_ENDPOINT();
    warn_plain_http(endpoint_);
    // The endpoint and headers have to stand before this call, which builds its URL and header set
    // from them.
    auth_token_ = get_auth_token();
    console::print(Colour::Blue, "[+] API initiated.");
}

// The copy gets fresh mutexes. Token and headers are read together under the original's lock, then
// the cache under its own, never both at once. options_ and endpoint_ need no lock because they do
// not change once a client is built.
API::API(const API& other) : options_(other.options_), endpoint_(other.endpoint_) {
    {
        std::lock_guard lock(other.state_mutex_);
        auth_token_ = other.auth_token_;
        default_headers_ = other.default_headers_;
    }
    std::lock_guard lock(other.cache_mutex_);
    mapped_objects_to_weights_ = other.mapped_objects_to_weights_;
}

API API::from_snapshot(const ClientSnapshot& snapshot) { return from_snapshot(snapshot, default_options()); }

API API::from_snapshot(const ClientSnapshot& snapshot, ApiOptions options) {
    API api(Bare{}, std::move(options));
    api.endpoint_ = snapshot.endpoint;
    api.auth_token_ = snapshot.auth_token;
    api.default_headers_ = snapshot.default_headers;
    return api;
}

ClientSnapshot API::snapshot() const {
    std::lock_guard lock(state_mutex_);
    // After a renewed sign-in the Authorization entry in the headers can still be the old one,
    // because it is rewritten when the next request is built; auth_token is the current value.
    return ClientSnapshot{endpoint_, auth_token_, default_headers_};
}

std::string API::auth_token() const {
    std::lock_guard lock(state_mutex_);
    return auth_token_;
}

http::HeaderMap API::default_headers() const {
    std::lock_guard lock(state_mutex_);
    return default_headers_;
}

// ---- health and sign-in ----

bool API::probe_health(const std::function<bool()>& abandon) {
    http::Request req;
    req.url = url("/health");
    req.headers = default_headers();
    req.timeout = options_.health_timeout;
    req.limit = options_.health_timeout;
    req.abandon = abandon;
    try {
        const auto reply = http::perform(req);
        // Client and server errors both count as down: 200 or 302 means up, 404 or 503 down, and a
        // status above 599 counts as up.
        return reply.status < 400 || reply.status > 599;
    } catch (const HttpError&) {
        return false;
    }
}

bool API::is_host_up() { return probe_health({}); }

void API::handshake() {
    const StopWatch watch;
    handshake(watch);
}

void API::handshake(const StopWatch& watch) {
    // The pause between probes ends early when the process begins to stop.
    struct Current {
        const StopWatch* before = t_wait;
        explicit Current(const StopWatch& w) { t_wait = &w; }
        // Runs also when Interrupted is thrown, so t_wait never points at a watch that is gone.
        ~Current() { t_wait = before; }
    } current(watch);
    const auto abandon = [&] { return watch.came_during(); };
    if (probe_health(abandon)) return;
    // A process that is stopping does not wait for the backend.
    if (watch.stopping()) throw Interrupted{};
    console::print(Colour::Red, "[-] Server is down! waiting for server to up...");
    while (true) {
        if (probe_health(abandon)) {
            console::print(Colour::Green, "[+] Server is up.");
            return;
        }
        if (watch.stopping()) throw Interrupted{};
        options_.sleep(options_.health_retry);
        // The sleep returns early on a stop without saying so; without this second look another
        // probe would run first.
        if (watch.stopping()) throw Interrupted{};
    }
}

std::string API::get_auth_token() {
    console::print(Colour::Green, "[*] Fetching auth token...");
    // One watch spans the health wait and the sign-in itself, so a stop that comes between the two
    // is still seen as new. The caller must not hold state_mutex_, which default_headers() locks
    // below.
    const StopWatch watch;
    handshake(watch);
    Record request = Record::object();
    request["email"] = Settings::API_USERNAME();
    request["password"] = Settings::API_PASSWORD();
    const std::string body = text::json_text(request);

    http::Request req;
    req.method = "POST";
    req.url = url("/admin/token/generate");
    req.headers = default_headers();  // a renewed sign-in carries the refused token along
    req.body = http::Body::json(body);
    req.timeout = options_.request_timeout;
    req.limit = options_.request_limit;
    const auto abandon = abandon_check();
    const auto stopped = [&] { return watch.came_during() || (abandon && abandon()); };
    req.abandon = stopped;
    http::Reply reply;
    try {
        reply = http::perform(req);
    } catch (const HttpError&) {
        // perform reports a network failure and a given-up exchange alike as HttpError; asking
        // again tells a stop from a real failure.
        if (stopped()) throw Interrupted{};
        throw;
    }
    return read_sign_in_reply(reply);
}

std::string API::read_sign_in_reply(const HttpReply& reply) {
    const Record data = reply.json();  // a body that is not JSON fails whatever the status

    if (reply.status != 200) {
        // A JSON list or plain text has no message to look up and is reported as an unknown error.
        // Only 200 counts as success, so a 201 ends here too.
        const bool has_message = data.is_object() && data.contains("message");
        const std::string message = has_message ? text::py_str(data["message"]) : "Unknown error";
        // The backend's text must not carry escape sequences into the terminal.
        console::print(Colour::Red, "[-] Error: " + text::strip_controls(message));
        throw ProcessExit{1};
    }
    if (data.is_object() && data.contains("token")) {
        // Anything but a text is no token: as refused as one that would write headers.
        if (!data["token"].is_string()) {
            console::print(Colour::Red, fmt::format("[-] Error: the sign-in reply's token is not a text ({})",
                                                    record::type_name(data["token"])));
            throw ProcessExit{1};
        }
        // The bytes are compared as unsigned below: where char is signed, a UTF-8 byte such as
        // 0xC3 would be -61 and pass for a control character.
        const std::string token = data["token"].get<std::string>();
        // The token goes into every later request's headers: a line break there would let the
        // reply add headers of its own.
        if (std::any_of(token.begin(), token.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
            console::print(Colour::Red, "[-] Error: the sign-in reply holds a token with control characters");
            throw ProcessExit{1};
        }
        console::print(Colour::Green, "[*] Got auth token.");
        return "Bearer " + token;
    }
    // A 200 without a token is not treated as a refusal: the empty text becomes the token and is
    // sent as it is.
    return "";
}

bool API::verify_auth(const HttpReply& response) {
    if (response.status != 401) return true;
    // The sign-in runs before the lock is taken, since it locks state_mutex_ itself and would
    // deadlock; false then tells send_request to send again.
    std::string renewed = get_auth_token();
    std::lock_guard lock(state_mutex_);
    auth_token_ = std::move(renewed);
    return false;
}

// ---- requests ----

HttpReply API::send_request(const std::string& target, RequestArgs args) {
    const bool shared = !args.headers || args.headers->empty();
    // A request carries the entries that stand when it is built.
    const auto headers_now = [&]() -> http::HeaderMap {
        // Setting the token and copying the map happen under one lock, so a renewal on another
        // thread cannot fall between them. A token written into the shared map stays there for
        // later requests.
        std::lock_guard lock(state_mutex_);
        if (shared) {
            if (args.auth) default_headers_.set("Authorization", auth_token_);
            return default_headers_;
        }
        if (args.auth) args.headers->set("Authorization", auth_token_);
        return *args.headers;
    };

    std::string encoded;
    http::Request req;
    req.method = args.method;
    req.url = target;
    req.timeout = args.timeout.value_or(options_.request_timeout);
    req.limit = args.limit.value_or(options_.request_limit);
    req.follow_redirects = args.follow_redirects;
    // Ends at the caller's word, and at the process's stop on whichever thread it runs.
    const auto stop = abandon_check();
    // Only `stop` leads to Interrupted below; the caller's own check ends the request as an
    // HttpError.
    req.abandon = [own = std::move(args.abandon), stop] { return (own && own()) || (stop && stop()); };
    // `data` wins over `json`, which is sent only when `data` holds nothing.
    if (const auto* form = std::get_if<Record>(&args.data)) {
        encoded = http::form_body(*form);
        req.body = http::Body::form(encoded);
    } else if (const auto* bytes = std::get_if<std::string_view>(&args.data)) {
        req.body = http::Body::raw(*bytes);
    } else if (const auto* file = std::get_if<FileBody>(&args.data)) {
        req.body = http::Body::file(file->fd);
    } else if (args.json) {
        encoded = text::json_text(*args.json);
        req.body = http::Body::json(encoded);
    }

    const auto perform = [&] {
        try {
            return http::perform(req);
        } catch (const HttpError&) {
            if (stop && stop()) throw Interrupted{};
            throw;
        }
    };
    req.headers = headers_now();
    auto reply = perform();
    if (verify_auth(reply)) return reply;
    // Built afresh to pick up the renewed token. The second reply goes back unchecked, so a
    // backend that keeps answering 401 gets two sends and one sign-in, not a loop.
    req.headers = headers_now();
    return perform();
}

}  // namespace tavik
