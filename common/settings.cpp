#include "common/settings.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace tavik {

namespace {

struct State {
    std::mutex lock;
    std::string tag = "default";
    std::string override_path;

    // The parsed environment file, reused while the file's identity, size and time stay.
    std::string cached_path;
    struct stat cached_stat {};
    bool cached = false;
    std::map<std::string, std::string, std::less<>> values;
};

State& state() {
    static State s;
    return s;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool valid_name(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (const char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

// A value as written after '=': surrounding blanks go; a value wholly in double quotes takes
// backslash escapes of the next character, one in single quotes is literal.
std::string unquote(std::string_view raw) {
    std::string v = text::strip(raw);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        const char q = v.front();
        const std::string_view inner(v.data() + 1, v.size() - 2);
        if (q == '\'') return std::string(inner);
        std::string out;
        for (std::size_t i = 0; i < inner.size(); ++i) {
            if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
            out += inner[i];
        }
        return out;
    }
    return v;
}

std::map<std::string, std::string, std::less<>> parse_env_file(std::istream& in) {
    std::map<std::string, std::string, std::less<>> values;
    std::string line;
    while (std::getline(in, line)) {
        std::string_view rest = line;
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
            rest.remove_prefix(1);
        if (rest.empty() || rest.front() == '#') continue;
        if (rest.substr(0, 7) == "export ") rest.remove_prefix(7);
        const auto eq = rest.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string name = text::strip(rest.substr(0, eq));
        if (!valid_name(name)) continue;
        values[name] = unquote(rest.substr(eq + 1));  // a later line wins, as in a shell
    }
    return values;
}

std::string current_file(State& s) {
    return s.override_path.empty() ? Settings::env_file_path(s.tag) : s.override_path;
}

// The value of `name` in the environment file, read when it changed since the last look.
std::optional<std::string> from_file(std::string_view name) {
    State& s = state();
    std::lock_guard lock(s.lock);
    const std::string path = current_file(s);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    if (!s.cached || s.cached_path != path || !same_file(st, s.cached_stat)) {
        std::ifstream in(path);
        if (!in) return std::nullopt;  // present but unreadable counts as absent
        s.values = parse_env_file(in);
        s.cached_path = path;
        s.cached_stat = st;
        s.cached = true;
    }
    const auto it = s.values.find(name);
    if (it == s.values.end()) return std::nullopt;
    return it->second;
}

std::optional<bool> parse_flag(std::string_view raw) {
    const std::string v = text::ascii_lower(text::strip(raw));
    if (v == "true" || v == "1" || v == "yes") return true;
    if (v == "false" || v == "0" || v == "no") return false;
    return std::nullopt;
}

std::optional<long long> parse_integer(std::string_view raw) {
    const std::string v = text::strip(raw);
    std::string_view digits = v;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    unsigned long long magnitude = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (r.ec != std::errc{}) return std::nullopt;
    constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
    if (negative) return magnitude == kMax + 1 ? std::numeric_limits<long long>::min()
                                               : -static_cast<long long>(magnitude);
    return static_cast<long long>(magnitude);
}

// Settings read as flags or integers; a value they hold must have that form.
enum class Kind { Flag, Integer, Port };
struct Typed {
    const char* name;
    Kind kind;
};
constexpr Typed kTyped[] = {
    {"PUSHER_PORT", Kind::Port},         {"PUSHER_SSL", Kind::Flag},
    {"DEBUG", Kind::Flag},               {"VIEW_DETECTION_PREVIEW", Kind::Flag},
    {"OPENCV_THREADS", Kind::Integer},   {"TASK_QUEUE_BUDGET_MB", Kind::Integer},
};

}  // namespace

void Settings::set_tag(std::string tag) {
    std::lock_guard lock(state().lock);
    state().tag = std::move(tag);
}

const std::string& Settings::tag() {
    // Set once at start-up, before threads; the reference stays valid until the next set_tag.
    return state().tag;
}

std::string Settings::env_file_path(std::string_view tag) {
    return fmt::format("/etc/tavik-ai-{}.conf", tag);
}

void Settings::set_env_file_override(std::string path) {
    std::lock_guard lock(state().lock);
    state().override_path = std::move(path);
}

std::string Settings::env_file_override() {
    std::lock_guard lock(state().lock);
    return state().override_path;
}

std::optional<std::string> Settings::get(std::string_view name) {
    const std::string key(name);
    if (const char* v = std::getenv(key.c_str())) return std::string(v);
    return from_file(name);
}

std::string Settings::text(std::string_view name, std::string_view fallback) {
    auto v = get(name);
    return v ? std::move(*v) : std::string(fallback);
}

bool Settings::flag(std::string_view name, bool fallback) {
    const auto v = get(name);
    if (!v) return fallback;
    const auto parsed = parse_flag(*v);
    if (!parsed)
        throw ConfigError(fmt::format("setting {} must be true/false, 1/0 or yes/no", name));
    return *parsed;
}

long long Settings::integer(std::string_view name, long long fallback) {
    const auto v = get(name);
    if (!v) return fallback;
    const auto parsed = parse_integer(*v);
    if (!parsed) throw ConfigError(fmt::format("setting {} must be an integer", name));
    return *parsed;
}

std::string Settings::UPGRADE_COMMAND() {
    const std::string v = text::strip(text("UPGRADE_COMMAND", kDefaultUpgradeCommand));
    if (v.empty()) return std::string(kDefaultUpgradeCommand);
    for (const char c : v) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\'' || c == '"' || c == '%' || u < 0x20 || u == 0x7f)
            throw ConfigError("setting UPGRADE_COMMAND must not hold quotation marks, '%' or control characters");
    }
    return v;
}

bool Settings::tag_allowed(std::string_view tag) {
    if (tag.empty()) return false;
    for (const char c : tag) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

const std::vector<std::string>& Settings::required_names() {
    // PUSHER_PORT and PUSHER_SSL have defaults (443, TLS on); DEBUG and
    // VIEW_DETECTION_PREVIEW are off unless set.
    static const std::vector<std::string> names = {
        "API_ENDPOINT", "API_USERNAME",  "API_PASSWORD",  "PUSHER_KEY",
        "PUSHER_SECRET", "PUSHER_HOST",  "PUSHER_APP_ID",
    };
    return names;
}

const std::vector<std::string>& Settings::known_names() {
    static const std::vector<std::string> names = {
        "API_ENDPOINT",           "API_USERNAME",       "API_PASSWORD",
        "PUSHER_KEY",             "PUSHER_SECRET",      "PUSHER_HOST",
        "PUSHER_PORT",            "PUSHER_SSL",         "PUSHER_APP_ID",
        "DEBUG",                  "VIEW_DETECTION_PREVIEW",
        "OPERATOR_PASSWORD_DIGEST", "PACKAGE_INDEX_URL", "UPGRADE_COMMAND",
        "OPENCV_THREADS",         "TASK_QUEUE_BUDGET_MB",
    };
    return names;
}

void Settings::validate_env_vars() {
    std::vector<std::string> missing;
    for (const auto& name : required_names()) {
        const auto v = get(name);
        if (!v || text::strip(*v).empty()) missing.push_back(name);
    }
    std::vector<std::string> malformed;
    for (const auto& t : kTyped) {
        const auto v = get(t.name);
        if (!v) continue;
        bool ok = false;
        const char* need = "";
        switch (t.kind) {
            case Kind::Flag:
                ok = parse_flag(*v).has_value();
                need = "true/false, 1/0 or yes/no";
                break;
            case Kind::Integer:
                ok = parse_integer(*v).has_value();
                need = "an integer";
                break;
            case Kind::Port: {
                const auto port = parse_integer(*v);
                ok = port && *port >= 1 && *port <= 65535;
                need = "a port number 1-65535";
                break;
            }
        }
        // Only the name and the expected form: a value may be a secret typed in the wrong place.
        if (!ok) malformed.push_back(fmt::format("{} (must be {})", t.name, need));
    }
    if (missing.empty() && malformed.empty()) return;
    std::string message = "invalid configuration:";
    if (!missing.empty()) message += fmt::format(" missing {}", fmt::join(missing, ", "));
    if (!missing.empty() && !malformed.empty()) message += ';';
    if (!malformed.empty()) message += fmt::format(" malformed {}", fmt::join(malformed, ", "));
    throw ConfigError(message);
}

}  // namespace tavik
