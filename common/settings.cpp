#include "common/settings.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "common/console.hpp"
#include "common/coredump.hpp"
#include "common/errors.hpp"
#include "common/privatefile.hpp"
#include "common/sealed.hpp"
#include "common/terminal.hpp"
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

constexpr const char* kSettingsDir = "/etc";
constexpr const char* kMask = "********";

std::string current_file(State& s) {
    return s.override_path.empty() ? Settings::env_file_path(s.tag) : s.override_path;
}

using Values = std::map<std::string, std::string, std::less<>>;

// The entries of the environment file at `path` (none when it is absent or unreadable),
// parsed again only when the file changed since the last look. Call with the lock held.
const Values& file_values(State& s, const std::string& path) {
    static const Values none;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return none;
    if (!s.cached || s.cached_path != path || !same_file(st, s.cached_stat)) {
        const auto file = privatefile::read(path);
        if (file.status == privatefile::Contents::NotRegular) privatefile::warn_not_regular(path, "settings file");
        if (file.status != privatefile::Contents::Read) return none;  // present but unreadable counts as absent
        privatefile::warn_if_exposed(path, file.st, "settings file");
        std::istringstream in(file.bytes);
        s.values = parse_env_file(in);
        s.cached_path = path;
        s.cached_stat = file.st;
        s.cached = true;
    }
    return s.values;
}

// The value of `name` in the environment file, as written there.
std::optional<std::string> from_file(std::string_view name) {
    State& s = state();
    std::lock_guard lock(s.lock);
    const Values& values = file_values(s, current_file(s));
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

// Settings read from the file alone: whoever can run `tavik` with an environment of their own
// must not choose them (the operator password's digest is the gate in front of `env`).
bool file_only(std::string_view name) { return name == "OPERATOR_PASSWORD_DIGEST"; }

// A setting as written: the environment's value, else the file's; sealed values unopened.
std::optional<std::string> raw(std::string_view name) {
    const std::string key(name);
    if (!file_only(name)) {
        if (const char* v = std::getenv(key.c_str())) return std::string(v);
    }
    return from_file(name);
}

// The folder whose lock every store of settings in `path` holds: the private folder beside
// the file, where the machine key lives. Not the file's own folder: any local user can open
// /etc, and so hold a lock on it.
std::filesystem::path store_lock_dir(const std::string& path) {
    return std::filesystem::path(path).parent_path() / "tavik-ai";
}

// The file a tag's settings are stored in.
std::string store_path(std::string_view tag) {
    if (!Settings::tag_allowed(tag))
        throw ConfigError(fmt::format("invalid tag {}: a tag is made of letters, digits, '.', '_' and '-'",
                                      text::py_repr_text(tag)));
    const std::string over = Settings::env_file_override();
    return over.empty() ? Settings::env_file_path(tag) : over;
}

// A value as the file holds it: in double quotes, with the characters that a shell and the
// service manager treat specially inside them escaped.
std::string file_value(std::string_view value) {
    std::string out = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\' || c == '`' || c == '$') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// The name on a line of the file, or empty for comments, blank and malformed lines.
std::string line_name(std::string_view line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') return {};
    if (line.substr(0, 7) == "export ") line.remove_prefix(7);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return {};
    return text::strip(line.substr(0, eq));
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
    {"STOP_BUDGET_SECONDS", Kind::Integer},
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
    if (!tag_allowed(tag))
        throw ConfigError(fmt::format("invalid tag {}: a tag is made of letters, digits, '.', '_' and '-'",
                                      text::py_repr_text(tag)));
    return fmt::format("{}/tavik-ai-{}.conf", kSettingsDir, tag);
}

std::string Settings::env_file() {
    std::lock_guard lock(state().lock);
    return current_file(state());
}

std::string Settings::machine_key_path() {
    const std::string over = env_file_override();
    const std::filesystem::path dir = over.empty() ? std::filesystem::path(kSettingsDir)
                                                   : std::filesystem::path(over).parent_path();
    return (dir / "tavik-ai" / "machine.key").string();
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
    auto v = raw(name);
    if (v && is_secret(name)) coredump::disable();
    if (!v || !sealed::is_sealed(*v)) return v;
    try {
        return sealed::open(*v, machine_key_path());
    } catch (const ConfigError& e) {
        throw ConfigError(fmt::format("setting {}: {}", name, e.what()));
    }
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

bool Settings::is_secret(std::string_view name) {
    return name == "API_PASSWORD" || name == "PUSHER_SECRET";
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

void Settings::print_env_vars() {
    const auto shown = [](std::string_view name, const std::string& value) {
        // The password digest is no secret to seal, but it is nobody's business either.
        const bool hide = is_secret(name) || name == "OPERATOR_PASSWORD_DIGEST" || sealed::is_sealed(value);
        console::print(fmt::format("{}={}", name, hide && !value.empty() ? kMask : value));
    };
    for (const auto& name : known_names()) {
        if (const auto v = raw(name)) shown(name, *v);
    }
    Values rest;
    {
        State& s = state();
        std::lock_guard lock(s.lock);
        rest = file_values(s, current_file(s));
    }
    const auto& known = known_names();
    for (const auto& [name, value] : rest) {
        if (std::find(known.begin(), known.end(), name) == known.end()) shown(name, value);
    }
}

void Settings::set_env_vars(const EnvVarAssignments& vars, std::string_view tag) {
    const std::string path = store_path(tag);
    // Every check first: nothing is written unless every setting can be stored.
    std::vector<std::pair<std::string, std::string>> lines;
    for (const auto& [name, value] : vars) {
        if (!valid_name(name))
            throw ConfigError(fmt::format("{} is not a setting name (letters, digits and '_')",
                                          text::py_repr_text(name)));
        std::string v = std::holds_alternative<bool>(value) ? (std::get<bool>(value) ? "true" : "false")
                                                            : std::get<std::string>(value);
        if (v.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos)
            throw ConfigError(fmt::format("the value of {} holds a line break or NUL", name));
        if (sealed::is_sealed(v)) {
            try {
                sealed::open(v, machine_key_path());
            } catch (const ConfigError& e) {
                throw ConfigError(fmt::format("the value of {}: {}", name, e.what()));
            }
        } else if (is_secret(name) && !v.empty()) {
            v = sealed::seal(v, machine_key_path());
        }
        lines.emplace_back(name, fmt::format("{}={}", name, file_value(v)));
    }
    const auto& known = known_names();
    for (const auto& [name, line] : lines) {
        if (std::find(known.begin(), known.end(), name) == known.end())
            console::print(console::Colour::Yellow,
                           fmt::format("[!] {} is not a setting the agent reads; stored anyway", name));
    }

    // From the read to the replace: another run storing settings at the same time waits, so
    // neither loses the other's keys.
    const privatefile::DirLock lock(store_lock_dir(path));
    privatefile::remove_leftovers(path);
    std::vector<std::string> out;
    {
        const auto file = privatefile::read(path);
        if (file.status == privatefile::Contents::Unreadable)
            throw ConfigError(fmt::format("cannot read {}: {}", path, std::strerror(file.error)));
        if (file.status == privatefile::Contents::NotRegular)
            throw ConfigError(fmt::format("cannot read {}: not a regular file", path));
        std::istringstream in(file.bytes);
        std::string line;
        while (std::getline(in, line)) out.push_back(line);
    }
    for (const auto& [name, line] : lines) {
        bool placed = false;
        for (auto it = out.begin(); it != out.end();) {
            if (line_name(*it) != name) {
                ++it;
            } else if (!placed) {
                *it++ = line;  // the first line of the setting takes the new value
                placed = true;
            } else {
                it = out.erase(it);  // later lines of it would override the new value
            }
        }
        if (!placed) out.push_back(line);
    }
    std::string content;
    for (const auto& line : out) content += line + "\n";
    privatefile::write(path, content);

    std::vector<std::string> names;
    for (const auto& [name, line] : lines) names.push_back(name);
    console::print(console::Colour::Green, fmt::format("[+] Saved {} to {}", fmt::join(names, ", "), path));
}

std::string Settings::encrypt(std::string_view text) { return sealed::seal(text, machine_key_path()); }

void Settings::ask_and_encrypt_env_vars(std::string_view tag) {
    const std::string path = store_path(tag);
    Values stored;
    {
        State& s = state();
        std::lock_guard lock(s.lock);
        stored = file_values(s, path);
    }
    EnvVarAssignments answers;
    for (const auto& name : known_names()) {
        // The operator password is chosen at its own prompt, never here.
        if (name == "OPERATOR_PASSWORD_DIGEST") continue;
        const auto it = stored.find(name);
        const bool secret = is_secret(name);
        std::string prompt = name;
        if (it != stored.end())
            prompt += fmt::format(" [{}]", secret || sealed::is_sealed(it->second) ? kMask : it->second);
        prompt += ": ";
        std::string answer = terminal::read_line(prompt, !secret);
        if (!answer.empty()) answers.emplace_back(name, std::move(answer));
    }
    if (answers.empty()) {
        console::print(console::Colour::Cyan, "[*] Nothing changed.");
        return;
    }
    set_env_vars(answers, tag);
}

}  // namespace tavik
