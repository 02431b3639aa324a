/*
 * Routes log records from named loggers to the console and the backend. Loggers form a tree by
 * dotted name; a call that passes the level check becomes one LogRecord, which dispatch() offers
 * to the handlers of the logger and then of each ancestor. StreamHandler prints it, while
 * HTTPHandler thins repeats through ShipRate and queues the rest for its own thread to post. What
 * is held back or dropped is counted in a suffix on a later message. configure_logging() puts both
 * handlers on the root and arranges for shipping to stop at exit.
 */
#include "runtime/logging.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>

#include <fmt/format.h>

#include "backend/api.hpp"
#include "backend/guid.hpp"
#include "backend/http.hpp"
#include "common/console.hpp"
#include "common/settings.hpp"
#include "runtime/process.hpp"
#include "runtime/processtree.hpp"

namespace tavik::logging {
namespace {

// Guards the map and the re-hanging of parents. Each logger is held by pointer and is not erased
// here, so a reference from Logger::get() stays good as the tree grows.
std::mutex g_tree_mutex;
std::map<std::string, std::unique_ptr<Logger>, std::less<>>& tree() {
    static std::map<std::string, std::unique_ptr<Logger>, std::less<>> t;
    return t;
}
bool g_configured = false;

// Set while this thread ships a record: what the post itself logs is printed, not shipped.
thread_local bool t_shipping = false;

double now_epoch() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string base_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// with_held() writes the suffix from these pieces and find_held() parses it back, so the two must
// change together. A full one reads " [held back: 3 like this, 2 others]".
constexpr std::string_view kHeldOpen = " [held back: ";
constexpr std::string_view kHeldLike = " like this, ";
constexpr std::string_view kHeldClose = " others]";

// A held-back suffix at the end of a message: where it starts and its counts.
struct Held {
    std::size_t at = std::string_view::npos;
    std::size_t like = 0;
    std::size_t others = 0;
};

// Accepts a suffix only when it matches to the very last character; otherwise the result has `at`
// npos and zero counts, and the text is treated as ordinary message.
Held find_held(std::string_view m) {
    const auto at = m.rfind(kHeldOpen);
    if (at == std::string_view::npos) return {};
    std::string_view rest = m.substr(at + kHeldOpen.size());
    const auto read = [&rest](std::size_t& n) {
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
        // from_chars also fails on a count too large for size_t, and such a suffix is then not
        // recognised.
        if (ec != std::errc{} || end == rest.data()) return false;
        rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
        return true;
    };
    Held h{at};
    if (!read(h.like) || !rest.starts_with(kHeldLike)) return {};
    rest.remove_prefix(kHeldLike.size());
    if (!read(h.others) || rest != kHeldClose) return {};
    return h;
}

// The HTTP client's records, as its own logger writes them.
void from_http_client(const http::LogRecord& r) {
    // The origin carries the client's own source path on, which HTTPHandler::emit() needs to
    // recognise records it must not ship.
    Logger::get(kHttpLogger).log(r.level, r.message, Origin{r.path, r.line, r.function});
}

}  // namespace

// Cuts at the first parenthesis, then keeps what follows the last colon or space: "void
// a::B::run(int)" gives "void a::B::run" and then "run".
std::string Origin::bare_function_name(std::string_view sig) {
    const auto paren = sig.find('(');
    if (paren != std::string_view::npos) sig = sig.substr(0, paren);
    const auto cut = sig.find_last_of(": ");
    return std::string(cut == std::string_view::npos ? sig : sig.substr(cut + 1));
}

std::string level_name(int level) {
    switch (level) {
        case NOTSET: return "NOTSET";
        case DEBUG: return "DEBUG";
        case INFO: return "INFO";
        case WARNING: return "WARNING";
        case ERROR: return "ERROR";
        case CRITICAL: return "CRITICAL";
        default: return fmt::format("Level {}", level);
    }
}

void Handler::set_level(int level) {
    std::lock_guard lock(mutex_);
    level_ = level;
}

int Handler::level() const {
    std::lock_guard lock(mutex_);
    return level_;
}

// The lock is held through emit(), so one handler works on one record at a time; HTTPHandler
// relies on this for its rate_, which has no lock of its own.
void Handler::handle(const LogRecord& record) {
    std::lock_guard lock(mutex_);
    if (record.levelno >= level_) emit(record);
}

void StreamHandler::emit(const LogRecord& record) {
    std::string line = record.message;
    if (record.from_outside) {
        auto paced = pace_outside(record.name, record.message);
        // Held back for now; its count appears on a later line that is let through.
        if (!paced) return;
        line = std::move(*paced);
    }
    console::print_err(record.exc_text.empty() ? line : line + "\n" + record.exc_text);
}

Logger::Logger(std::string name) : name_(std::move(name)) {}

Logger& Logger::get(std::string_view name) {
    std::lock_guard lock(g_tree_mutex);
    auto& t = tree();
    // The first call makes the root, under the empty name. It must exist before any other logger,
    // because the ancestor search below ends at it.
    if (t.empty()) {
        auto root = std::make_unique<Logger>("");
        root->level_ = WARNING;  // the root's level until the set-up changes it
        t.emplace("", std::move(root));
    }
    if (auto it = t.find(name); it != t.end()) return *it->second;
    // The nearest existing ancestor by dotted name; the root at last.
    auto nearest_ancestor = [&t](std::string_view n) -> Logger* {
        for (;;) {
            const auto dot = n.rfind('.');
            // Drops the last part each turn: "a.b.c" tries "a.b", then "a", then the root. The
            // name itself is not tried, so a new logger cannot become its own parent.
            n = dot == std::string_view::npos ? std::string_view{} : n.substr(0, dot);
            if (auto it = t.find(n); it != t.end()) return it->second.get();
        }
    };
    Logger* made = t.emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first->second.get();
    made->parent_ = nearest_ancestor(name);
    // Loggers made earlier below this name now hang from it.
    for (auto& [n, l] : t) {
        // The dot is checked so that "a.bc" is not taken to be below "a.b".
        const bool below = n.size() > name.size() && n.compare(0, name.size(), name) == 0 && n[name.size()] == '.';
        // Only those with no closer ancestor move: when "a" is made, "a.b.c" stays under an
        // existing "a.b", while "a.b" itself moves to "a".
        if (below && nearest_ancestor(n) == made) l->parent_ = made;
    }
    return *made;
}

void Logger::set_level(int level) {
    // The HTTP client keeps its logger's level itself (its log posts change it).
    if (name_ == kHttpLogger) return http::set_logger_level(level);
    std::lock_guard lock(mutex_);
    level_ = level;
}

int Logger::level() const {
    if (name_ == kHttpLogger) return http::logger_level();
    std::lock_guard lock(mutex_);
    return level_;
}

// The nearest level that is set wins, starting with the logger's own; NOTSET means ask the parent.
int Logger::effective_level() const {
    for (const Logger* l = this; l; l = l->parent_.load()) {
        if (const int lv = l->level(); lv != NOTSET) return lv;
    }
    return NOTSET;
}

void Logger::add_handler(std::shared_ptr<Handler> handler) {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
}

void Logger::clear_handlers() {
    // Released after the lock: a shipping handler's end waits for its thread, which may be
    // logging through this very logger.
    std::vector<std::shared_ptr<Handler>> gone;
    {
        std::lock_guard lock(mutex_);
        gone.swap(handlers_);
    }
}

// Returns a copy, so dispatch() can call handlers without holding this lock, and a handler removed
// meanwhile lives until the call ends.
std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
    std::lock_guard lock(mutex_);
    return handlers_;
}

void Logger::log(int level, std::string message, Origin origin, std::string exc_text) {
    if (!is_enabled_for(level)) return;
    dispatch(level, std::move(message), std::move(origin), std::move(exc_text), false);
}

// Marks the record as text from outside this program, which makes StreamHandler pace it; records
// from log() are printed unpaced.
void Logger::error_from_outside(std::string message, Origin origin) {
    if (!is_enabled_for(ERROR)) return;
    dispatch(ERROR, std::move(message), std::move(origin), {}, true);
}

// The level was checked by the caller on the logger first addressed. Ancestors' levels are not
// asked again on the way up; each handler applies its own.
void Logger::dispatch(int level, std::string message, Origin origin, std::string exc_text, bool from_outside) const {
    LogRecord r;
    r.name = name_;
    r.levelno = level;
    r.levelname = level_name(level);
    r.created = now_epoch();
    r.process = static_cast<long>(::getpid());
    r.process_name = process::name();
    r.pathname = std::move(origin.pathname);
    r.filename = base_name(r.pathname);
    const auto dot = r.filename.rfind('.');
    // The file name without its last extension: "childproc.cpp" gives "childproc".
    r.module = dot == std::string::npos ? r.filename : r.filename.substr(0, dot);
    r.lineno = origin.lineno;
    r.func_name = std::move(origin.func_name);
    r.message = std::move(message);
    r.exc_text = std::move(exc_text);
    r.from_outside = from_outside;
    for (const Logger* l = this; l; l = l->parent_.load()) {
        for (const auto& h : l->handlers()) h->handle(r);
    }
}

// Returns the message to pass on, with any held counts added, or nullopt when it is held back.
// Each form passes at most once a second, and all forms together at most kPerSecond per window.
// Five alike within a second give one message and four held; the next one after that second ends
// in " [held back: 4 like this, 0 others]" if nothing else was held.
std::optional<std::string> ShipRate::admit(const std::string& logger, const std::string& message,
                                           Clock::time_point now) {
    constexpr auto kSecond = std::chrono::seconds(1);
    constexpr std::size_t kMaxForms = 1000;
    constexpr std::size_t kFormBytes = 500;
    // The form: numbers (counts, delays, ids) masked; a long text by its start.
    std::string form = logger + '\n';
    for (std::size_t i = 0; i < message.size() && form.size() < kFormBytes; ++i) {
        const bool digit = message[i] >= '0' && message[i] <= '9';
        if (!digit) {
            form += message[i];
        } else if (form.back() != '#') {
            form += '#';
        }
    }
    // Bounds the memory: forms idle for a second are forgotten first, and if the table is still
    // full the message counts among the others.
    if (forms_.size() >= kMaxForms) {
        std::erase_if(forms_, [&](const auto& f) { return now - f.second.last >= kSecond; });
        if (forms_.size() >= kMaxForms) {
            ++held_others_;
            return std::nullopt;
        }
    }
    const auto [it, fresh] = forms_.try_emplace(form);
    Form& f = it->second;
    // A form just inserted has no time of passing yet, so `fresh` is tested before `last` is read.
    if (!fresh && now - f.last < kSecond) {
        ++f.held;
        return std::nullopt;
    }
    // A new window starts with the first message to get here a second or more after the last one
    // began, not on a fixed beat.
    if (now - window_ >= kSecond) {
        window_ = now;
        in_window_ = 0;
    }
    if (in_window_ >= kPerSecond) {
        // This form has not passed, so it must not stay in the table as if it had. A known form
        // stays, with its own held count for later.
        if (fresh) forms_.erase(it);
        ++held_others_;
        return std::nullopt;
    }
    ++in_window_;
    f.last = now;
    std::string out = with_held(message, f.held, held_others_);
    // The counts just went out with this message; without the reset they would be reported twice.
    f.held = 0;
    held_others_ = 0;
    return out;
}

// Adds the counts to those already in the message, so there is only ever one suffix: "2 like this,
// 1 others" with 0 and 3 more becomes "2 like this, 4 others". With nothing to add the message is
// unchanged.
std::string ShipRate::with_held(std::string message, std::size_t like, std::size_t others) {
    if (like == 0 && others == 0) return message;
    const Held h = find_held(message);
    if (h.at != std::string_view::npos) {
        message.resize(h.at);
        like += h.like;
        others += h.others;
    }
    return message + fmt::format("{}{}{}{}{}", kHeldOpen, like, kHeldLike, others, kHeldClose);
}

std::pair<std::size_t, std::size_t> ShipRate::held_in(std::string_view message) {
    const Held h = find_held(message);
    return {h.like, h.others};
}

// Records on their way to the backend, and the loop of the thread that ships them. The thread
// shares it with its handler, so either may end first.
class HTTPHandler::Queue {
public:
    Queue(API& api, std::size_t max_records) : api_(api), max_records_(max_records) {}

    void put(LogRecord record) {
        record.exc_text.clear();  // never shipped
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            // Measured before the move below empties the record.
            bytes_ += size_of(record);
            records_.push_back(std::move(record));
            // Bounded by count and by bytes, but the newest record is kept however large, so one
            // huge message can still be shipped.
            while (records_.size() > max_records_ || (bytes_ > kQueuedBytes && records_.size() > 1)) {
                // The oldest goes, with whatever it counted: the next record shipped says so.
                const auto [like, others] = ShipRate::held_in(records_.front().message);
                // A dropped record that stood for 4 like it and 1 other adds 6, so the total still
                // covers what it reported.
                dropped_ += 1 + like + others;
                bytes_ -= size_of(records_.front());
                records_.pop_front();
            }
        }
        ready_.notify_one();
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            // Records still waiting are discarded, so stopping does not wait for a backlog to be
            // posted.
            records_.clear();
        }
        ready_.notify_one();
    }

    void run() {
        t_shipping = true;  // what a post logs is printed, not shipped
        for (;;) {
            LogRecord record;
            {
                std::unique_lock lock(mutex_);
                // The condition is checked before sleeping, so a record queued or a stop asked for
                // before this thread got here is not missed.
                ready_.wait(lock, [this] { return stopping_ || !records_.empty(); });
                if (stopping_) return;
                record = std::move(records_.front());
                records_.pop_front();
                // Subtracted before the suffix is added: the size must equal what put() added, or
                // bytes_ would drift.
                bytes_ -= size_of(record);
                record.message = ShipRate::with_held(std::move(record.message), 0, dropped_);
                dropped_ = 0;
            }
            try {
                // Posted without the lock, so put() does not wait on the network. The callback
                // takes the lock itself to report whether a stop has been asked for.
                api_.send_log(app_log_form(record), [this] {
                    std::lock_guard lock(mutex_);
                    return stopping_;
                });
            } catch (const std::exception& e) {
                // A failed post costs this one record; the loop goes on with the next.
                console::print_err(fmt::format("--- Logging error --- log record not shipped: {}", e.what()));
            } catch (...) {
                console::print_err("--- Logging error --- log record not shipped");
            }
        }
    }

private:
    static std::size_t size_of(const LogRecord& r) {
        return r.message.size() + r.pathname.size() + r.func_name.size() + r.name.size() + r.process_name.size();
    }

    // Held by reference, so the client must outlive the shipping thread.
    API& api_;
    const std::size_t max_records_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<LogRecord> records_;
    std::size_t bytes_ = 0;
    // Records dropped since the last one was taken, including those they counted; the next one
    // taken reports them.
    std::size_t dropped_ = 0;
    bool stopping_ = false;
};

HTTPHandler::HTTPHandler(int level) : HTTPHandler(process_client(), level) {}

// At least one place is needed: with a limit of 0, put() would drop each record as soon as it was
// queued.
HTTPHandler::HTTPHandler(API& api, int level, std::size_t queued)
    : Handler(level), queue_(std::make_shared<Queue>(api, std::max<std::size_t>(queued, 1))) {
    thread_ = std::thread([queue = queue_] { queue->run(); });
}

HTTPHandler::~HTTPHandler() { stop(); }

// May be called again, as happens when the exit hook runs before the destructor: the thread is
// then no longer joinable and nothing more is done.
void HTTPHandler::stop() {
    queue_->stop();
    if (!thread_.joinable()) return;
    // The last reference may go on the shipping thread itself (a record its post logged).
    if (thread_.get_id() == std::this_thread::get_id()) {
        // A thread cannot join itself. Detached, it still owns a share of the queue, and it leaves
        // run() at its next look at stopping_.
        thread_.detach();
    } else {
        thread_.join();
    }
}

// "when" is the local time at which this form is built, on the shipping thread; "created" is the
// time of the log call, which may be earlier if the queue was long.
Record HTTPHandler::app_log_form(const LogRecord& r) {
    return Record{{"instance_id", GUID::get_instance().id()},
                  {"when", text::naive_datetime_text(text::now_local())},
                  {"created", text::float_fixed_repr(r.created)},
                  {"level_no", r.levelno},
                  {"level_name", r.levelname},
                  {"process", r.process},
                  {"process_name", r.process_name},
                  {"module", r.module},
                  {"path", r.pathname},
                  {"file", r.filename},
                  {"line", r.lineno},
                  {"function", r.func_name},
                  // Library error texts may hold an address with its user name and password.
                  {"message", http::redact_url_credentials(r.message)}};
}

void HTTPHandler::emit(const LogRecord& record) {
    if (record.filename == http::connection_source_file()) return;
    // Otherwise a post that logs an error would queue another post, and so on without end.
    if (t_shipping) return;
    // Asked only after the two checks above, so records that are not shipped use up none of the
    // allowance.
    auto message = rate_.admit(record.name, record.message, ShipRate::Clock::now());
    if (!message) return;
    // Copied, because the same record goes on to other handlers, which must see the message
    // without this handler's suffix.
    LogRecord shipped = record;
    shipped.message = std::move(*message);
    queue_->put(std::move(shipped));
}

namespace {

std::mutex g_outside_mutex;
// One allowance for the whole process, shared by StreamHandler and print_outside(), hence its own
// mutex.
ShipRate g_outside_rate;

}  // namespace

std::optional<std::string> pace_outside(const std::string& source, const std::string& line) {
    std::lock_guard lock(g_outside_mutex);
    return g_outside_rate.admit(source, line, ShipRate::Clock::now());
}

// Starts afresh; held counts not yet reported are lost.
void forget_outside_pace() {
    std::lock_guard lock(g_outside_mutex);
    g_outside_rate = ShipRate();
}

void print_outside(std::string line) {
    if (auto paced = pace_outside("console", line)) console::print(*paced);
}

void print_outside(console::Colour colour, std::string line) {
    if (auto paced = pace_outside("console", line)) console::print(colour, *paced);
}

namespace {

std::mutex g_shipping_mutex;
// Weak, so that it does not keep a replaced handler, and its thread, alive.
std::weak_ptr<HTTPHandler> g_shipping;  // the set-up's backend handler

void stop_shipping_at_exit() {
    std::shared_ptr<HTTPHandler> handler;
    {
        std::lock_guard lock(g_shipping_mutex);
        handler = g_shipping.lock();
    }
    // Stopped outside the lock, since stop() may wait for the shipping thread.
    if (handler) handler->stop();
}

}  // namespace

// Can be run again: the old handlers are released and replaced, not doubled.
void configure_logging() {
    auto console_handler = std::make_shared<StreamHandler>(INFO);
    auto http_handler = std::make_shared<HTTPHandler>();
    http_handler->set_level(ERROR);
    // The shipping thread stops before anything it uses is torn down at exit: what it uses is
    // built by now (the client above, the instance identity here), so this runs first.
    GUID::get_instance();
    {
        std::lock_guard lock(g_shipping_mutex);
        g_shipping = http_handler;
    }
    // A static initialiser runs once, so repeated set-ups register a single exit hook; it looks up
    // the current handler when it runs.
    static const bool at_exit = std::atexit(stop_shipping_at_exit) == 0;
    (void)at_exit;
    Logger& root = Logger::root();
    root.clear_handlers();
    root.add_handler(console_handler);
    root.add_handler(http_handler);
    // The root lets everything from DEBUG up through and leaves the choice to the handlers: INFO
    // and above on the console, ERROR and above to the backend.
    root.set_level(DEBUG);
    Logger::get("websocket").set_level(Settings::DEBUG() ? INFO : ERROR);
    // Connected last, so the client's records find the handlers in place.
    http::set_log_sink(from_http_client);
    g_configured = true;
}

bool logging_configured() { return g_configured; }

}  // namespace tavik::logging
