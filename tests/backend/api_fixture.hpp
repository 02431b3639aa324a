#pragma once
// A test backend on loopback and the settings that point a client at it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "backend/api.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/test_backend.hpp"
#include "tools/testbackend/codings.hpp"

namespace tavik::testing {

// A short pause between health probes, so waits for the backend take milliseconds. The time
// limits of probes and requests stay generous: the test backend is built without optimisation
// and a busy machine can hold up its replies for seconds. Tests of a time limit set a short one
// of their own against a reply delayed far past it.
inline ApiOptions quick_options() {
    ApiOptions o;
    o.health_timeout = kPatience;
    o.health_retry = std::chrono::milliseconds(50);
    o.request_timeout = kPatience;
    o.cpu_description = [] { return Record{{"arch_string_raw", "x86_64"}, {"count", 4}}; };
    return o;
}

inline void point_settings_at(const std::string& url) {
    ::setenv("API_ENDPOINT", url.c_str(), 1);
    ::setenv("API_USERNAME", TestBackend::default_email(), 1);
    ::setenv("API_PASSWORD", TestBackend::default_password(), 1);
}

// The raw body bytes of a recorded request.
inline std::string body_of(const Record& request) {
    return testbackend::base64_decode(request.at("body").get<std::string>());
}

// A header of a recorded request (names compared without regard to case).
inline std::optional<std::string> header_of(const Record& request, const std::string& name) {
    for (const auto& h : request.at("headers")) {
        const std::string key = h.at(0).get<std::string>();
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
            return h.at(1).get<std::string>();
        }
    }
    return std::nullopt;
}

// The names of the headers of a recorded request, in order.
inline std::vector<std::string> header_names(const Record& request) {
    std::vector<std::string> out;
    for (const auto& h : request.at("headers")) out.push_back(h.at(0).get<std::string>());
    return out;
}

// "METHOD target" of every recorded request, in order.
inline std::vector<std::string> request_lines(const Record& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) {
        out.push_back(r.at("method").get<std::string>() + " " + r.at("target").get<std::string>());
    }
    return out;
}

class ApiTest : public ::testing::Test {
protected:
    void SetUp() override { point_settings_at(backend.url()); }

    // A signed-in client (the constructor's health wait and sign-in have run) with a clean
    // request record.
    API signed_in(ApiOptions options = quick_options()) {
        API api(std::move(options));
        backend.reset();
        return api;
    }

    TestBackend backend;
};

}  // namespace tavik::testing
