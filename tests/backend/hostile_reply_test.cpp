// Replies a hostile or broken backend may send: bodies that decode to far more than they
// weigh, records nested without end, a token that would write request headers.
#include <gtest/gtest.h>

#include "backend/api.hpp"
#include "backend/http.hpp"
#include "common/console.hpp"
#include "common/record.hpp"
#include "tests/backend/api_fixture.hpp"

namespace tavik {
namespace {

using testing::ApiTest;
using testing::header_names;

std::string nested(int levels, std::string_view open = "[", std::string_view close = "]", std::string_view inner = "") {
    std::string s;
    for (int i = 0; i < levels; ++i) s += open;
    s += inner;
    for (int i = 0; i < levels; ++i) s += close;
    return s;
}

TEST_F(ApiTest, AReplyLargerThanItsCapAfterDecodingFailsOnlyItsRequest) {
    API api = signed_in();
    constexpr std::size_t kCap = 256 * 1024;
    const std::string fits = "[" + std::string(kCap - 2, ' ') + "]";
    for (const char* coding : {"", "gzip", "deflate", "br"}) {
        SCOPED_TRACE(coding);
        http::Request req;
        req.url = backend.url() + "/static/doc";
        req.max_reply_bytes = kCap;
        auto reply_of = [&](const std::string& body) {
            Record r{{"body", body}};
            if (*coding) r["encoding"] = coding;
            return r;
        };
        backend.script("GET /static/{rest}", reply_of(fits));
        EXPECT_EQ(http::perform(req).body, fits);  // exactly the cap
        backend.script("GET /static/{rest}", reply_of(fits + " "));
        try {
            http::perform(req);
            ADD_FAILURE() << "a reply one byte over the cap was taken";
        } catch (const http::HttpError& e) {
            EXPECT_NE(std::string(e.what()).find("reply larger than 262144 bytes after decoding"), std::string::npos)
                << e.what();
        }
    }

    // The client's own requests have the default cap: 64 MB of JSON that gzip makes 64 KB.
    const std::string bomb =
        testbackend::content_encode("{}" + std::string(http::kMaxReplyBytes, ' '), "gzip");  // some 64 KB
    backend.script("GET /user", Record{{"body_b64", testbackend::base64_encode(bomb)},
                                       {"headers", {{"Content-Encoding", "gzip"}}},
                                       {"content_type", "application/json"}});
    EXPECT_THROW(api.logged_user(), http::HttpError);
    EXPECT_EQ(api.logged_user().at("organization_id"), "org-1");  // the next request is unharmed
}

TEST_F(ApiTest, RecordsNestedBeyondTheLimitAreRefusedAsTheyAreRead) {
    API api = signed_in();
    // A camera whose rule-set id is a list 100000 levels deep, and a deep object record.
    const std::string deep_camera = R"({"id": "cam-1", "rules_sets": [{"id": )" + nested(100000) + "}]}";
    backend.script("GET /cameras/{id}", Record{{"body", deep_camera}, {"content_type", "application/json"}});
    EXPECT_THROW(api.get_camera("cam-1"), JsonParseError);
    backend.script("GET /objects/{id}",
                   Record{{"body", nested(100000, R"({"a": )", "}", "1")}, {"content_type", "application/json"}});
    EXPECT_THROW(api.get_object(7), JsonParseError);

    // The limit itself: as deep as allowed is read whole, one level more is refused.
    http::Reply reply;
    reply.status = 200;
    reply.body = nested(record::kMaxNesting, "[", "]", "7");
    Record r = reply.json();
    for (int i = 1; i < record::kMaxNesting; ++i) r = Record(r.at(0));
    EXPECT_EQ(r, Record::array({7}));
    reply.body = nested(record::kMaxNesting + 1);
    try {
        reply.json();
        ADD_FAILURE() << "one level too deep was read";
    } catch (const JsonParseError& e) {
        EXPECT_EQ(std::string(e.what()), "reply (HTTP 200) is refused: JSON nested deeper than 512 levels");
    }
}

TEST_F(ApiTest, ATokenWithControlCharactersIsAFailedSignIn) {
    for (const char* token : {"T1\r\nX-Injected: yes", "T1\n", "T1\x01", "T1\x7f"}) {
        SCOPED_TRACE(::testing::PrintToString(std::string(token)));
        backend.reset();
        backend.script("POST /admin/token/generate", Record{{"status", 200}, {"json", {{"token", token}}}});
        std::vector<std::string> lines;
        console::set_mirror([&](std::string_view t) { lines.emplace_back(t); });
        try {
            API api(testing::quick_options());
            ADD_FAILURE() << "signed in with the token";
        } catch (const ProcessExit& e) {
            EXPECT_EQ(e.code, 1);
        }
        console::set_mirror({});
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "\x1b[91m[-] Error: the sign-in reply holds a token with control characters\x1b[0m");
        for (const auto& r : backend.requests()) {
            for (const auto& name : header_names(r)) EXPECT_NE(name, "X-Injected");
        }
    }
    // Any other text is a token, spaces and non-ASCII letters included.
    backend.script("POST /admin/token/generate", Record{{"status", 200}, {"json", {{"token", "T 1 \xc4\x85"}}}});
    API api(testing::quick_options());
    EXPECT_EQ(api.auth_token(), "Bearer T 1 \xc4\x85");
}

TEST(HttpRequest, AHeaderWithALineBreakIsNeverSent) {
    http::Request req;
    req.url = "http://127.0.0.1:9/";
    req.headers.set("X-Ok", "fine");
    req.headers.set("Authorization", "Bearer a\r\nX-Injected: yes");
    try {
        http::perform(req);
        ADD_FAILURE() << "sent";
    } catch (const http::HttpError& e) {
        EXPECT_NE(std::string(e.what()).find("holds a line break"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace tavik
