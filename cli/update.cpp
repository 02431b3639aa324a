#include "cli/update.hpp"

#include <signal.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backend/http.hpp"
#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/record.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"
#include "common/version.hpp"

namespace tavik::cli {

namespace {

// Every command waits for the check, the service's `listen` at boot included.
constexpr std::chrono::milliseconds kIndexBound{5000};
// What the index's document may hold: a package's JSON document with every release listed
// is well below this; a larger reply fails the check instead of growing the command.
constexpr std::size_t kIndexReplyBytes = std::size_t(8) << 20;
// The longest version text taken from the index; a longer one is an error, and messages show
// no more than this of any text the index sent.
constexpr std::size_t kMaxVersionLength = 64;

std::string shown(std::string text) {
    if (text.size() > kMaxVersionLength) text = text.substr(0, kMaxVersionLength) + "...";
    return text;
}

std::atomic<bool> g_interrupted{false};
void on_interrupt(int) { g_interrupted.store(true); }

std::vector<unsigned long long> components(std::string_view v) {
    const auto invalid = [&] { return ValueError(fmt::format("invalid version {}", text::py_repr_text(v))); };
    std::vector<unsigned long long> out;
    std::size_t i = 0;
    for (;;) {
        const std::size_t end = std::min(v.find('.', i), v.size());
        const std::string_view part = v.substr(i, end - i);
        unsigned long long n = 0;
        const auto r = std::from_chars(part.data(), part.data() + part.size(), n);
        if (part.empty() || r.ec != std::errc{} || r.ptr != part.data() + part.size()) throw invalid();
        out.push_back(n);
        if (end == v.size()) return out;
        i = end + 1;
    }
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
    auto x = components(a);
    auto y = components(b);
    const std::size_t n = std::max(x.size(), y.size());
    x.resize(n, 0);
    y.resize(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    }
    return 0;
}

void check_for_updates() {
    // Ctrl-C abandons the request; the interrupt goes on once the check's last line is out.
    g_interrupted.store(false);
    struct sigaction sa {}, previous {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &previous);
    if (previous.sa_handler == SIG_IGN) ::sigaction(SIGINT, &previous, nullptr);  // Ctrl-C stays ignored
    try {
        const std::string installed = version();
        const std::string url = Settings::PACKAGE_INDEX_URL();
        if (url.empty()) throw ConfigError("the setting PACKAGE_INDEX_URL is not set");
        http::Request request;
        request.url = url;
        request.timeout = kIndexBound;
        request.limit = kIndexBound;
        request.abandon = [] { return g_interrupted.load(); };
        request.max_reply_bytes = kIndexReplyBytes;
        const Record document = http::perform(request).json();  // whatever the status
        const Record& latest_value = record::require(record::require(document, "info"), "version");
        if (!latest_value.is_string())
            throw ValueError(fmt::format("info.version is not a text: {}", shown(text::py_str(latest_value))));
        const std::string& latest = latest_value.get_ref<const std::string&>();
        if (latest.size() > kMaxVersionLength)
            throw ValueError(fmt::format("info.version is longer than {} characters", kMaxVersionLength));
        if (compare_versions(latest, installed) > 0) {
            console::print(fmt::format("New version {} is available! Current version: {}", latest, installed));
            console::print(fmt::format("To update, run: {}", Settings::UPGRADE_COMMAND()));
        }
    } catch (const std::exception& e) {
        if (!g_interrupted.load()) console::print(fmt::format("Failed to check for updates: {}", e.what()));
    }
    console::print("");
    ::sigaction(SIGINT, &previous, nullptr);
    if (g_interrupted.load()) {
        ::raise(SIGINT);
        throw Interrupted{};  // a handler of the caller's took it
    }
}

}  // namespace tavik::cli
