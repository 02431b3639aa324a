// Replies a hostile or broken backend may send: bodies that decode to far more than they
// weigh, records nested without end, a token that would write request headers.
#include <map>

#include <gtest/gtest.h>

#include "backend/api.hpp"
#include "backend/http.hpp"
#include "common/console.hpp"
#include "common/record.hpp"
#include "tests/backend/api_fixture.hpp"
#include "tests/support/type_swap.hpp"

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

// How a step that reads a reply ended: normally, with one of our errors (which its caller's
// failure path handles), or with a refused sign-in. Anything else is a read that did not look
// at a value's kind first.
enum class ReadEnd { Done, Error, Refused, Parse };

ReadEnd end_of(const std::function<void()>& step) {
    try {
        step();
        return ReadEnd::Done;
    } catch (const ProcessExit& e) {
        EXPECT_EQ(e.code, 1);
        return ReadEnd::Refused;
    } catch (const JsonParseError&) {
        return ReadEnd::Parse;
    } catch (const Error&) {
        return ReadEnd::Error;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "escaped: " << e.what();
    } catch (...) {
        ADD_FAILURE() << "escaped: something that is no exception";
    }
    return ReadEnd::Error;
}

Record body_reply(const std::string& text, int status = 200) {
    return Record{{"status", status}, {"body", text}, {"content_type", "application/json"}};
}

// The sign-in reply, accepted and refused, with each field given every shape: a token that is
// no text is a refused sign-in with its line; a refusal's message of any shape is shown.
TEST_F(ApiTest, EveryShapeOfTheSignInReplyIsASignInOrARefusal) {
    struct Case {
        int status;
        nlohmann::ordered_json reply;
        std::map<std::string, ReadEnd> expected;
    };
    const Case cases[] = {
        {200, {{"token", "T1"}},
         {{"token <- number", ReadEnd::Refused}, {"token <- text", ReadEnd::Done},
          {"token <- object", ReadEnd::Refused}, {"token <- array", ReadEnd::Refused},
          {"token <- null", ReadEnd::Refused}, {"token <- huge text", ReadEnd::Done},
          {"token <- deep value", ReadEnd::Parse}}},
        {401, {{"message", "Invalid credentials"}},
         {{"message <- number", ReadEnd::Refused}, {"message <- text", ReadEnd::Refused},
          {"message <- object", ReadEnd::Refused}, {"message <- array", ReadEnd::Refused},
          {"message <- null", ReadEnd::Refused}, {"message <- huge text", ReadEnd::Refused},
          {"message <- deep value", ReadEnd::Parse}}},
    };
    for (const auto& c : cases) {
        for (const auto& swap : test::type_swaps(c.reply)) {
            SCOPED_TRACE(swap.where);
            backend.script("POST /admin/token/generate", body_reply(swap.text, c.status));
            std::vector<std::string> lines;
            console::set_mirror([&](std::string_view t) { lines.emplace_back(t.substr(0, 200)); });
            const ReadEnd got = end_of([] { API api(testing::quick_options()); });
            console::set_mirror({});
            EXPECT_EQ(got, c.expected.at(swap.where));
            if (got == ReadEnd::Refused) {
                ASSERT_FALSE(lines.empty());
                EXPECT_EQ(lines.back().rfind("\x1b[91m[-] Error: ", 0), 0u) << lines.back();
            }
        }
    }
}

// The user record as the instance registration reads it: an organisation id that is a text, a
// number or null is registered; any other shape fails the registration before its post.
TEST_F(ApiTest, EveryShapeOfTheUserRecordIsRegisteredOrFailsTheRegistration) {
    API api = signed_in();
    const std::map<std::string, ReadEnd> expected = {
        {"organization_id <- number", ReadEnd::Done}, {"organization_id <- text", ReadEnd::Done},
        {"organization_id <- object", ReadEnd::Error}, {"organization_id <- array", ReadEnd::Error},
        {"organization_id <- null", ReadEnd::Done}, {"organization_id <- huge text", ReadEnd::Done},
        {"organization_id <- deep value", ReadEnd::Parse},
        {"email <- number", ReadEnd::Done}, {"email <- text", ReadEnd::Done},
        {"email <- object", ReadEnd::Done}, {"email <- array", ReadEnd::Done},
        {"email <- null", ReadEnd::Done}, {"email <- huge text", ReadEnd::Done},
        {"email <- deep value", ReadEnd::Parse},
    };
    const auto swaps = test::type_swaps({{"organization_id", "org-1"}, {"email", "agent@example.com"}});
    ASSERT_EQ(swaps.size(), expected.size());
    for (const auto& swap : swaps) {
        SCOPED_TRACE(swap.where);
        backend.reset();
        backend.script("GET /user", body_reply(swap.text));
        const ReadEnd got = end_of([&] { api.register_instance(); });
        EXPECT_EQ(got, expected.at(swap.where));
        // (A form of a megabyte is refused by the backend's HTTP library before it is recorded.)
        if (swap.where.find("huge") == std::string::npos) {
            EXPECT_EQ(backend.requests({"POST /instances"}).size(), got == ReadEnd::Done ? 1u : 0u);
        }
    }
}

// The presigned address reply of an upload with its field given every other shape: each is a
// failed upload with one of our errors (the task is counted failed), nothing else.
TEST_F(ApiTest, EveryShapeOfThePresignedAddressReplyIsAFailedUpload) {
    API api = signed_in();
    const std::map<std::string, ReadEnd> expected = {
        {"url <- number", ReadEnd::Error}, {"url <- text", ReadEnd::Error},    {"url <- object", ReadEnd::Error},
        {"url <- array", ReadEnd::Error},  {"url <- null", ReadEnd::Error},    {"url <- huge text", ReadEnd::Error},
        {"url <- deep value", ReadEnd::Parse},
    };
    const auto swaps = test::type_swaps({{"url", backend.url() + "/storage/a/b.jpg"}});
    ASSERT_EQ(swaps.size(), expected.size());
    for (const auto& swap : swaps) {
        SCOPED_TRACE(swap.where);
        backend.script("POST /s3/generate/presigned-url", body_reply(swap.text));
        EXPECT_EQ(end_of([&] { api.s3_upload_file(Record::binary({1, 2, 3}), "a/b.jpg", "image/jpeg"); }),
                  expected.at(swap.where));
    }
    EXPECT_FALSE(backend.storage("a/b.jpg").has_value());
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
