#pragma once
// Environment variables set for one test and put back as they were when it ends.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavik::testing {

class ScopedEnv {
public:
    explicit ScopedEnv(const std::vector<std::pair<std::string, std::string>>& vars) {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// What an operator's environment may hold besides the locale and time zone: secrets and a
// search path of their own; none of it may reach a program the agent starts.
inline const std::vector<std::pair<std::string, std::string>> kOperatorEnvironment = {
    {"API_PASSWORD", "pw-in-clear"}, {"PUSHER_SECRET", "push-secret"}, {"PATH", "/opt/elsewhere:/usr/bin:/bin"},
    {"LANG", "C.UTF-8"},             {"LC_TIME", "C"},                 {"TZ", "Europe/Paris"},
    {"HOME", "/root"}};
// What such a program sees of it, sorted.
inline const std::vector<std::string> kOutsideEnvironment = {
    "LANG=C.UTF-8", "LC_TIME=C", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    "TZ=Europe/Paris"};

}  // namespace tavik::testing
