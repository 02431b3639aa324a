#pragma once
// The agent's logging facility and its set-up. The agent's own code writes console lines,
// not log records; records come from the libraries it uses (the HTTP client, the push
// channel's websocket client), which log through named loggers here. The set-up prints
// INFO and above on standard error and ships ERROR and above to the backend.
//
// Loggers form a tree by their dotted names under the root logger. A logger without a level
// of its own (NOTSET) takes its nearest ancestor's; a record that passes its logger's level
// goes to the handlers of that logger and of every ancestor, each testing its own level.
// Handlers are called synchronously, one record at a time per handler.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/console.hpp"
#include "common/text.hpp"

namespace tavik {
class API;
}

namespace tavik::logging {

enum Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };
std::string level_name(int level);  // "ERROR", or "Level 35" for a number without a name

struct LogRecord {
    std::string name;  // the logger's
    int levelno = 0;
    std::string levelname;
    double created = 0;  // seconds since the Unix epoch
    long process = 0;
    std::string process_name;
    std::string pathname;  // full path of the source file
    std::string filename;  // its last component
    std::string module;    // filename without its extension
    int lineno = 0;
    std::string func_name;
    std::string message;   // with its arguments merged in
    std::string exc_text;  // exception or stack text, shown after the message; never shipped
    bool from_outside = false;  // caused by outside input: its console line is paced (pace_outside)
};

// Where a record was logged; defaults to the caller.
struct Origin {
    std::string pathname;
    int lineno = 0;
    std::string func_name;
#if defined(__cpp_lib_source_location)
    static Origin here(std::source_location loc = std::source_location::current()) {
        return {loc.file_name(), static_cast<int>(loc.line()), bare_function_name(loc.function_name())};
    }
#else
    // libstdc++ gives std::source_location only to compilers with its builtin (not clang 14).
    static Origin here(const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                       const char* function = __builtin_FUNCTION()) {
        return {file, line, bare_function_name(function)};
    }
#endif
    // "void ns::Class::run(int)" -> "run"
    static std::string bare_function_name(std::string_view signature);
};

class Handler {
public:
    explicit Handler(int level = NOTSET) : level_(level) {}
    virtual ~Handler() = default;
    void set_level(int level);
    int level() const;
    // Tests the record against the level and emits it under this handler's lock.
    void handle(const LogRecord& record);

protected:
    virtual void emit(const LogRecord& record) = 0;

private:
    mutable std::recursive_mutex mutex_;
    int level_;
};

// Writes "<message>" (and the exception text on the following lines) to standard error.
class StreamHandler : public Handler {
public:
    using Handler::Handler;

protected:
    void emit(const LogRecord& record) override;
};

class Logger {
public:
    // The logger of that dotted name, created on first use; "" is the root.
    static Logger& get(std::string_view name);
    static Logger& root() { return get(""); }

    const std::string& name() const { return name_; }
    void set_level(int level);
    int level() const;
    // Own level, or the nearest ancestor's that is set (the root's when none is).
    int effective_level() const;
    bool is_enabled_for(int level) const { return level >= effective_level(); }

    void add_handler(std::shared_ptr<Handler> handler);
    void clear_handlers();
    std::vector<std::shared_ptr<Handler>> handlers() const;

    void log(int level, std::string message, Origin origin = Origin::here(), std::string exc_text = {});
    void debug(std::string m, Origin o = Origin::here()) { log(DEBUG, std::move(m), std::move(o)); }
    void info(std::string m, Origin o = Origin::here()) { log(INFO, std::move(m), std::move(o)); }
    void warning(std::string m, Origin o = Origin::here()) { log(WARNING, std::move(m), std::move(o)); }
    void error(std::string m, Origin o = Origin::here()) { log(ERROR, std::move(m), std::move(o)); }
    void critical(std::string m, Origin o = Origin::here()) { log(CRITICAL, std::move(m), std::move(o)); }
    // An error that outside input caused (a refused message, a protocol error): shipped like any
    // other, while its console line is paced (pace_outside).
    void error_from_outside(std::string m, Origin o = Origin::here());

    explicit Logger(std::string name);

private:
    void dispatch(int level, std::string message, Origin origin, std::string exc_text, bool from_outside) const;

    std::string name_;
    std::atomic<Logger*> parent_{nullptr};
    mutable std::mutex mutex_;
    int level_ = NOTSET;
    std::vector<std::shared_ptr<Handler>> handlers_;
};

// How often records go to the backend, so that a line repeated many times a second (a
// reconnect loop, a flood of refused messages) cannot flood it: a line of the same form (the
// same logger and text, its numbers aside) goes at most once a second, and at most
// kPerSecond records go in a second in all. The next record shipped says how many were held
// back meanwhile (" [held back: 12 like this, 3 others]"). Console lines that outside input
// causes follow the same rule (pace_outside below).
class ShipRate {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kPerSecond = 10;

    // The message to ship for this record now, or nullopt when it is held back.
    std::optional<std::string> admit(const std::string& logger, const std::string& message, Clock::time_point now);

    // `message` with `like` and `others` added to the counts of its held-back suffix, which it
    // gets when it has none (unchanged when both are 0): a record dropped on its way out adds
    // itself and what it counted to the next one's others.
    static std::string with_held(std::string message, std::size_t like, std::size_t others);
    // The counts of the held-back suffix `message` ends with; {0, 0} without one.
    static std::pair<std::size_t, std::size_t> held_in(std::string_view message);

private:
    struct Form {
        Clock::time_point last;
        std::size_t held = 0;
    };
    std::map<std::string, Form> forms_;
    Clock::time_point window_{};
    std::size_t in_window_ = 0;
    std::size_t held_others_ = 0;  // held back by the bound in all
};

// Ships each record to the backend as an AppLogForm through the client's send_log, at the rate
// ShipRate allows. Records wait in a bounded queue for a thread of the handler's own, so that
// whoever logs never waits for the backend and no post runs under a logging lock; when the
// queue is full the oldest record goes, and the next one shipped counts it among the others
// held back. Records of the HTTP client's connection handling are never shipped (a post would
// log one more), and a failed post is reported on standard error.
class HTTPHandler : public Handler {
public:
    static constexpr std::size_t kQueued = 100;                     // records waiting at most
    static constexpr std::size_t kQueuedBytes = std::size_t(1) << 20;  // and their text

    // Uses the process's backend client (building it on first use: health wait, sign-in).
    explicit HTTPHandler(int level = NOTSET);
    // `queued`: records waiting at most (tests use a smaller bound).
    HTTPHandler(API& api, int level = NOTSET, std::size_t queued = kQueued);
    ~HTTPHandler() override;

    // Ends the shipping thread: a post under way is abandoned and what still waits is dropped.
    // Records handled afterwards are not shipped.
    void stop();

    // The form for one record, `when` being the local time of shipping; credentials in URLs
    // of the message are masked.
    static Record app_log_form(const LogRecord& record);

protected:
    void emit(const LogRecord& record) override;

private:
    class Queue;
    ShipRate rate_;  // under the handler's lock
    std::shared_ptr<Queue> queue_;
    std::thread thread_;
};

// Lines that outside input causes (refused push messages and camera events, protocol errors):
// one rule for the whole process, ShipRate's, keeps a flood of them from flooding the console
// and the journal under the service. `source` tells apart lines of one text from different
// places. The line to show now (with the held-back suffix when it has one), or nullopt.
std::optional<std::string> pace_outside(const std::string& source, const std::string& line);
// Prints such a line on standard output when pace_outside lets it through.
void print_outside(std::string line);
void print_outside(console::Colour colour, std::string line);
// Forgets what was paced so far (for tests that look at one line after another).
void forget_outside_pace();

// Console handler at INFO, backend handler at ERROR, root at DEBUG with exactly those two
// handlers, loggers that exist kept as they are; "websocket" at INFO when the setting DEBUG
// is true, else ERROR. Also routes the HTTP client's records into the logger "http".
// The backend handler's thread ends at the process's exit (its post abandoned, nothing waits
// for the backend).
void configure_logging();
// True once configure_logging() ran in this process (children are set up the same way).
bool logging_configured();

// The name of the HTTP client's own logger.
inline constexpr std::string_view kHttpLogger = "http";

}  // namespace tavik::logging
