#include "runtime/logging.hpp"

#include <unistd.h>

#include <chrono>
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

// The HTTP client's records, as its own logger writes them.
void from_http_client(const http::LogRecord& r) {
    Logger::get(kHttpLogger).log(r.level, r.message, Origin{r.path, r.line, r.function});
}

}  // namespace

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

void Handler::handle(const LogRecord& record) {
    std::lock_guard lock(mutex_);
    if (record.levelno >= level_) emit(record);
}

void StreamHandler::emit(const LogRecord& record) {
    console::print_err(record.exc_text.empty() ? record.message : record.message + "\n" + record.exc_text);
}

Logger::Logger(std::string name) : name_(std::move(name)) {}

Logger& Logger::get(std::string_view name) {
    std::lock_guard lock(g_tree_mutex);
    auto& t = tree();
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
            n = dot == std::string_view::npos ? std::string_view{} : n.substr(0, dot);
            if (auto it = t.find(n); it != t.end()) return it->second.get();
        }
    };
    Logger* made = t.emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first->second.get();
    made->parent_ = nearest_ancestor(name);
    // Loggers made earlier below this name now hang from it.
    for (auto& [n, l] : t) {
        const bool below = n.size() > name.size() && n.compare(0, name.size(), name) == 0 && n[name.size()] == '.';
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
    std::lock_guard lock(mutex_);
    handlers_.clear();
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
    std::lock_guard lock(mutex_);
    return handlers_;
}

void Logger::log(int level, std::string message, Origin origin, std::string exc_text) {
    if (!is_enabled_for(level)) return;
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
    r.module = dot == std::string::npos ? r.filename : r.filename.substr(0, dot);
    r.lineno = origin.lineno;
    r.func_name = std::move(origin.func_name);
    r.message = std::move(message);
    r.exc_text = std::move(exc_text);
    for (const Logger* l = this; l; l = l->parent_.load()) {
        for (const auto& h : l->handlers()) h->handle(r);
    }
}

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
    if (forms_.size() >= kMaxForms) {
        std::erase_if(forms_, [&](const auto& f) { return now - f.second.last >= kSecond; });
        if (forms_.size() >= kMaxForms) {
            ++held_others_;
            return std::nullopt;
        }
    }
    const auto [it, fresh] = forms_.try_emplace(form);
    Form& f = it->second;
    if (!fresh && now - f.last < kSecond) {
        ++f.held;
        return std::nullopt;
    }
    if (now - window_ >= kSecond) {
        window_ = now;
        in_window_ = 0;
    }
    if (in_window_ >= kPerSecond) {
        if (fresh) forms_.erase(it);
        ++held_others_;
        return std::nullopt;
    }
    ++in_window_;
    f.last = now;
    std::string out = message;
    if (f.held > 0 || held_others_ > 0)
        out += fmt::format(" [held back: {} like this, {} others]", f.held, held_others_);
    f.held = 0;
    held_others_ = 0;
    return out;
}

HTTPHandler::HTTPHandler(int level) : HTTPHandler(process_client(), level) {}

HTTPHandler::HTTPHandler(API& api, int level) : Handler(level), api_(api) {}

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
    if (t_shipping) return;
    const auto message = rate_.admit(record.name, record.message, ShipRate::Clock::now());
    if (!message) return;
    t_shipping = true;
    try {
        LogRecord shipped = record;
        shipped.message = *message;
        api_.send_log(app_log_form(shipped));
    } catch (const std::exception& e) {
        // Whoever logged (often a library's own thread) must not receive our failure.
        console::print_err(fmt::format("--- Logging error --- log record not shipped: {}", e.what()));
    }
    t_shipping = false;
}

void configure_logging() {
    auto console_handler = std::make_shared<StreamHandler>(INFO);
    auto http_handler = std::make_shared<HTTPHandler>();
    http_handler->set_level(ERROR);
    Logger& root = Logger::root();
    root.clear_handlers();
    root.add_handler(console_handler);
    root.add_handler(http_handler);
    root.set_level(DEBUG);
    Logger::get("websocket").set_level(Settings::DEBUG() ? INFO : ERROR);
    http::set_log_sink(from_http_client);
    g_configured = true;
}

bool logging_configured() { return g_configured; }

}  // namespace tavik::logging
