// The client core against the test backend: sign-in, shared headers, the 401 rule, copies.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backend/api.hpp"
#include "common/console.hpp"
#include "tests/backend/api_fixture.hpp"

namespace tavik {
namespace {

using testing::ApiTest;
using testing::header_of;
using testing::request_lines;

std::optional<std::string> auth_of(const Record& r) { return header_of(r, "Authorization"); }

struct Row401 {
    const char* name;
    Record script;  // replies of GET /user, in order
    RequestArgs args;
    long status;                                      // what the caller gets
    std::vector<std::string> lines;                   // what the backend saw
    std::vector<std::optional<std::string>> tokens;   // Authorization of each GET /user
    std::optional<std::string> custom;                // X-Custom of each GET /user
};

TEST_F(ApiTest, OneRenewedSignInAndOneResendAfter401) {
    const std::vector<std::string> renewed = {"GET /user", "GET /health", "POST /admin/token/generate", "GET /user"};
    const Row401 rows[] = {
        {"401 then accepted", R"([{"status": 401, "json": {"message": "Unauthenticated."}}])"_json, {},
         200, renewed, {"Bearer T1", "Bearer T2"}, std::nullopt},
        {"second 401 goes back", R"([{"status": 401, "json": {}, "times": 2}])"_json, {},
         401, renewed, {"Bearer T1", "Bearer T2"}, std::nullopt},
        {"403 is returned as is", R"([{"status": 403, "json": {}}])"_json, {}, 403, {"GET /user"}, {"Bearer T1"},
         std::nullopt},
        {"500 is returned as is", R"([{"status": 500, "json": {}}])"_json, {}, 500, {"GET /user"}, {"Bearer T1"},
         std::nullopt},
        // The re-send still carries no token, so the backend's own check refuses it.
        {"own headers without auth are re-sent as they are", R"([{"status": 401, "json": {}}])"_json,
         RequestArgs{.headers = http::HeaderMap{{"X-Custom", "1"}}, .auth = false}, 401, renewed,
         {std::nullopt, std::nullopt}, "1"},
        {"an empty headers map means the shared one", R"([{"status": 200, "json": {}}])"_json,
         RequestArgs{.headers = http::HeaderMap{}}, 200, {"GET /user"}, {"Bearer T1"}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::TestBackend fresh;  // tokens T1, T2, ... from the start
        testing::point_settings_at(fresh.url());
        API api(testing::quick_options());
        fresh.reset();
        fresh.script("GET /user", row.script);
        const auto reply = api.send_request(api.endpoint() + "/user", row.args);
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(request_lines(fresh.requests()), row.lines);
        std::vector<std::optional<std::string>> tokens;
        for (const auto& r : fresh.requests({"GET /user"})) {
            tokens.push_back(auth_of(r));
            EXPECT_EQ(header_of(r, "X-Custom"), row.custom);
            EXPECT_EQ(header_of(r, "X-Requested-With").has_value(), !row.custom.has_value());
        }
        EXPECT_EQ(tokens, row.tokens);
        const bool renewed_sign_in = row.lines.size() > 1;
        if (renewed_sign_in) {
            // The shared headers carried the refused entry into the renewed sign-in.
            const Record sign_in = fresh.requests({"POST /admin/token/generate"}).at(0);
            EXPECT_EQ(auth_of(sign_in), row.custom ? std::nullopt : std::optional<std::string>("Bearer T1"));
        }
        EXPECT_EQ(api.auth_token(), renewed_sign_in ? "Bearer T2" : "Bearer T1");
    }
}

TEST_F(ApiTest, ExpiredTokenIsRenewedAndLaterRequestsUseIt) {
    API api = signed_in();
    EXPECT_EQ(api.logged_user().at("organization_id"), "org-1");
    backend.expire_token();
    EXPECT_EQ(api.logged_user().at("organization_id"), "org-1");
    EXPECT_EQ(api.auth_token(), "Bearer T2");
    api.get_weights();
    const Record last = backend.requests({"GET /organizations/weights"}).at(0);
    EXPECT_EQ(auth_of(last), "Bearer T2");
    EXPECT_EQ(backend.requests({"POST /admin/token/generate"}).size(), 1u);
}

TEST_F(ApiTest, SharedHeadersKeepTheAuthorizationEntry) {
    API api = signed_in();
    EXPECT_EQ(api.default_headers(),
              (http::HeaderMap{{"X-Requested-With", "XMLHttpRequest"}, {"Accept-Encoding", "gzip, deflate, br"}}));
    EXPECT_TRUE(api.is_host_up());
    api.send_request(api.endpoint() + "/user");
    EXPECT_TRUE(api.is_host_up());
    api.send_request(api.endpoint() + "/organizations/weights", {.auth = false});
    const Record seen = backend.requests();
    ASSERT_EQ(request_lines(seen),
              (std::vector<std::string>{"GET /health", "GET /user", "GET /health", "GET /organizations/weights"}));
    EXPECT_EQ(auth_of(seen[0]), std::nullopt);
    EXPECT_EQ(auth_of(seen[2]), "Bearer T1");
    EXPECT_EQ(auth_of(seen[3]), "Bearer T1");
    EXPECT_EQ(header_of(seen[1], "Accept-Encoding"), "gzip, deflate, br");
    EXPECT_EQ(header_of(seen[1], "X-Requested-With"), "XMLHttpRequest");
}

TEST_F(ApiTest, SignInBodyAndHeaders) {
    ::setenv("API_PASSWORD", "p\xc3\xa4ss \"w\"", 1);
    backend.script("POST /admin/token/generate", R"({"status": 200, "json": {"token": "abc"}})"_json);
    API api(testing::quick_options());
    const Record sign_in = backend.requests({"POST /admin/token/generate"}).at(0);
    EXPECT_EQ(testing::body_of(sign_in), R"({"email": "agent@example.com", "password": "p\u00e4ss \"w\""})");
    EXPECT_EQ(header_of(sign_in, "Content-Type"), "application/json");
    EXPECT_EQ(auth_of(sign_in), std::nullopt);
    EXPECT_EQ(api.auth_token(), "Bearer abc");
}

TEST_F(ApiTest, SignInWithoutTokenGivesAnEmptyOneSilently) {
    std::vector<std::string> lines;
    console::set_mirror([&](std::string_view t) { lines.emplace_back(t); });
    backend.script("POST /admin/token/generate", R"({"status": 200, "json": {}})"_json);
    API api(testing::quick_options());
    console::set_mirror({});
    EXPECT_EQ(api.auth_token(), "");
    EXPECT_EQ(lines, (std::vector<std::string>{"\x1b[92m[*] Fetching auth token...\x1b[0m",
                                               "\x1b[94m[+] API initiated.\x1b[0m"}));
    // A request then meets a 401 and signs in again once.
    backend.reset();
    EXPECT_EQ(api.logged_user().at("organization_id"), "org-1");
    EXPECT_EQ(request_lines(backend.requests()),
              (std::vector<std::string>{"GET /user", "GET /health", "POST /admin/token/generate", "GET /user"}));
    EXPECT_EQ(api.auth_token(), "Bearer T1");
}

TEST_F(ApiTest, RefusedRenewedSignInEndsTheProcessAndKeepsTheToken) {
    API api = signed_in();
    std::vector<std::string> lines;
    console::set_mirror([&](std::string_view t) { lines.emplace_back(t); });
    backend.script("GET /user", R"({"status": 401, "json": {}})"_json);
    backend.script("POST /admin/token/generate",
                   R"({"status": 422, "json": {"message": "Password changed \u001b[2J"}})"_json);
    try {
        api.logged_user();
        ADD_FAILURE() << "no exit";
    } catch (const ProcessExit& e) {
        EXPECT_EQ(e.code, 1);
    }
    console::set_mirror({});
    EXPECT_EQ(lines.back(), "\x1b[91m[-] Error: Password changed [2J\x1b[0m");
    EXPECT_EQ(api.auth_token(), "Bearer T1");
}

TEST_F(ApiTest, CopiesAndSnapshotsWorkWithoutSigningIn) {
    API api = signed_in();
    api.logged_user();  // the shared headers now hold the token
    const ClientSnapshot snap = api.snapshot();
    EXPECT_EQ(snap.auth_token, "Bearer T1");
    EXPECT_EQ(ClientSnapshot::from_record(snap.to_record()), snap);

    API rebuilt = API::from_snapshot(ClientSnapshot::from_record(snap.to_record()), testing::quick_options());
    backend.reset();
    EXPECT_EQ(rebuilt.get_camera("cam-1").at("id"), "cam-1");
    EXPECT_EQ(request_lines(backend.requests()), (std::vector<std::string>{"GET /cameras/cam-1"}));

    // A token renewed in a copy stays in that copy.
    backend.expire_token();
    API copy = api;
    copy.logged_user();
    EXPECT_EQ(copy.auth_token(), "Bearer T2");
    EXPECT_EQ(api.auth_token(), "Bearer T1");
    EXPECT_EQ(*api.default_headers().find("Authorization"), "Bearer T1");
    EXPECT_THROW(ClientSnapshot::from_record(Record{{"endpoint", "x"}}), LookupError);
}

TEST_F(ApiTest, ThreadsShareOneClientWhileTokensAreRenewed) {
    API api = signed_in();
    // Expired before they start: the first requests meet 401s together and sign in again at
    // once; every renewed token is good, so every call ends with the user record.
    backend.expire_token();
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 15; ++i) {
                if (api.logged_user().value("organization_id", "") == "org-1") ++ok;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 6 * 15);
    EXPECT_FALSE(backend.requests({"POST /admin/token/generate"}).empty());
    EXPECT_TRUE(api.auth_token().starts_with("Bearer T"));
}

TEST_F(ApiTest, HealthProbeCountsErrorsAndFailuresAsDown) {
    API api = signed_in();
    const std::pair<const char*, bool> rows[] = {
        {R"({"status": 200, "json": {}})", true},
        {R"({"status": 302, "headers": {"Location": "/health"}, "body": ""})", true},
        {R"({"status": 404, "json": {}})", false},
        {R"({"status": 503, "json": {}})", false},
        {R"({"close": true})", false},
    };
    for (const auto& [script, up] : rows) {
        backend.script("GET /health", Record::parse(script));
        EXPECT_EQ(api.is_host_up(), up) << script;
    }
    API elsewhere = API::from_snapshot({"http://127.0.0.1:9", "", {}}, testing::quick_options());
    EXPECT_FALSE(elsewhere.is_host_up());
    // A probe that gets no answer within its time limit: the reply would come a minute later.
    backend.script("GET /health", R"({"delay_ms": 60000})"_json);
    ApiOptions impatient = testing::quick_options();
    impatient.health_timeout = std::chrono::milliseconds(300);
    EXPECT_FALSE(API::from_snapshot(api.snapshot(), impatient).is_host_up());
}

TEST_F(ApiTest, TransportFailuresAndParseFailuresStayApart) {
    API api = signed_in();
    API elsewhere = API::from_snapshot({"http://127.0.0.1:9", "", {}}, testing::quick_options());
    EXPECT_THROW(elsewhere.logged_user(), HttpError);
    backend.script("GET /user", R"({"status": 200, "body": "<html>", "content_type": "text/html"})"_json);
    EXPECT_THROW(api.logged_user(), JsonParseError);
    // A reply that would come a minute later: the request's time limit ends the call, well
    // before that however busy the machine.
    backend.script("GET /user", R"({"delay_ms": 60000})"_json);
    ApiOptions slow = testing::quick_options();
    slow.request_timeout = std::chrono::milliseconds(300);
    API impatient = API::from_snapshot(api.snapshot(), slow);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(impatient.logged_user(), HttpError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://x/", "no-scheme"}) {
        EXPECT_THROW(api.send_request(url), HttpError) << url;
    }
}

TEST(HttpText, CredentialsInAddressesAreMasked) {
    const std::pair<std::string, std::string> rows[] = {
        {"rtsp://admin:hunter2@10.0.0.5:554/live", "rtsp://***@10.0.0.5:554/live"},
        {"open http://u@host/x failed", "open http://***@host/x failed"},
        {"'rtsp://a:p@ss@cam'", "'rtsp://***@cam'"},
        {"two: http://a:b@h1/ and https://c:d@h2?q=e@f", "two: http://***@h1/ and https://***@h2?q=e@f"},
        {"http://host/path@x and no scheme a:b@c", "http://host/path@x and no scheme a:b@c"},
        {"ends in http://", "ends in http://"},
    };
    for (const auto& [text, shown] : rows) EXPECT_EQ(http::redact_url_credentials(text), shown) << text;
}

TEST_F(ApiTest, RepliesAreDecodedByTheirContentCoding) {
    API api = signed_in();
    for (const char* coding : {"gzip", "deflate", "br"}) {
        backend.script("GET /user", Record{{"encoding", coding}});
        const auto reply = api.send_request(api.endpoint() + "/user");
        EXPECT_EQ(*reply.headers.find("Content-Encoding"), coding);
        EXPECT_EQ(reply.json().at("organization_id"), "org-1") << coding;
    }
}

}  // namespace
}  // namespace tavik
