// The test backend through real HTTP: libcurl plays the agent's client, the fixture the test.
#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "tests/support/test_backend.hpp"
#include "tools/testbackend/codings.hpp"

namespace tavik::testing {
namespace {

using namespace std::chrono_literals;

// What http() hands back. A transfer that breaks off can still carry a status, headers and part of
// a body, so a test of a broken connection looks at code first. status stays 0 when no reply came.
struct HttpResult {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    // Lines as libcurl passes them on: the status line and the closing blank line are among them,
    // and the line ends are kept.
    std::vector<std::string> header_lines;
    std::chrono::milliseconds elapsed{0};

    // Value of the first header of that name (any case), or nullopt.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& line : header_lines) {
            const auto colon = line.find(':');
            // The colon has to stand right after the name, so "Content" does not match
            // "Content-Type: text/html". A line without a colon, such as the status line, fails
            // the same test.
            if (colon != name.size() || strncasecmp(line.c_str(), name.data(), name.size()) != 0) continue;
            auto value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
            return value;
        }
        return std::nullopt;
    }
    // Throws when the body is not JSON, which ends the test at that point.
    Record json() const { return Record::parse(body); }
};

// One request. With `decode` it announces "gzip, deflate, br" and decodes, as the agent's client
// does; without, it announces the same but hands back the bytes as they came.
HttpResult http(const std::string& method, const std::string& url, const std::vector<std::string>& header_lines = {},
                const std::optional<std::string>& body = std::nullopt, bool decode = true) {
    // A static is initialised once, even when two threads arrive together, and some tests call
    // http() from a second thread. The comma expression drops the result of curl_global_init and
    // yields true.
    static const bool init = (curl_global_init(CURL_GLOBAL_DEFAULT), true);
    (void)init;
    HttpResult out;
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const auto& line : header_lines) headers = curl_slist_append(headers, line.c_str());
    if (decode) {
        // This option both sends the header and makes libcurl decode the reply.
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate, br");
    } else {
        // A header set by hand announces the codings without asking for decoding, so the body and
        // its Content-Encoding can be checked as they were sent.
        headers = curl_slist_append(headers, "Accept-Encoding: gzip, deflate, br");
        curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    }
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Without this libcurl would shorten /static/../secret.txt to /secret.txt before sending, and
    // the backend would not see the dots.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    // CUSTOMREQUEST changes just the method's name. For HEAD libcurl must also be told that no
    // body follows, or it would wait for one.
    if (method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (body) {
        // libcurl keeps this pointer without copying, so the caller's body must last until the
        // transfer ends. The size is passed along because a body may hold zero bytes. An empty
        // string still sends an empty body, while nullopt sends none.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // The limit covers the whole transfer, so scripted delays, drips and slow reads must stay well
    // below 10 s.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
    // The plus turns the lambda into a plain function pointer, which a variadic function needs.
    // Returning anything other than s * n would make libcurl abort the transfer.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
        static_cast<std::string*>(ud)->append(p, s * n);
        return s * n;
    });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
        static_cast<std::vector<std::string>*>(ud)->emplace_back(p, s * n);
        return s * n;
    });
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &out.header_lines);
    const auto t0 = std::chrono::steady_clock::now();
    out.code = curl_easy_perform(h);
    out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // Asked for even after a failure: a reply cut short still has its status.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
    // libcurl uses the list during the transfer without copying it, so it can be freed only now.
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    return out;
}

std::string bearer(const std::string& token) {
    return "Authorization: Bearer " + token;
}

// Gives an empty string when the sign-in is refused. A successful one takes the next token, T1, T2
// and so on, so an extra call shifts the numbers a test expects.
std::string sign_in(const TestBackend& b, const std::string& password = TestBackend::default_password()) {
    const auto r = http("POST", b.url() + "/admin/token/generate", {"Content-Type: application/json"},
                         Record{{"email", TestBackend::default_email()}, {"password", password}}.dump());
    return r.status == 200 ? r.json().value("token", "") : "";
}

// Value of a recorded header, or nullopt.
std::optional<std::string> recorded_header(const Record& rec, const std::string& name) {
    // Headers are recorded as [name, value] pairs. Unlike HttpResult::header(), this compares the
    // name exactly, case included, and takes the first match.
    for (const auto& h : rec.at("headers"))
        if (h.at(0) == name) return h.at(1).get<std::string>();
    return std::nullopt;
}

TEST(TestBackend, AnswersHealthAndRecordsIt) {
    TestBackend b;
    const auto r = http("GET", b.url() + "/health");
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), Record::object());
    // This query goes to the same backend over HTTP, yet the list below holds one entry: control
    // calls are not recorded.
    const auto recs = b.requests();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["seq"], 1);
    EXPECT_EQ(recs[0]["method"], "GET");
    EXPECT_EQ(recs[0]["target"], "/health");
    EXPECT_EQ(recs[0]["route"], "GET /health");
}

TEST(TestBackend, SignInIsRecordedWithItsJsonBodyAndHeaders) {
    TestBackend b;
    const auto r = http("POST",
                         b.url() + "/admin/token/generate",
                         {"X-Requested-With: XMLHttpRequest", "Authorization: Bearer stale",
                          "Content-Type: application/json"},
                         R"({"email": "agent@example.com", "password": "agent-password"})");
    ASSERT_EQ(r.status, 200);
    // The stale token in the request does not stand in the way of a sign-in. This is the first
    // one, hence T1.
    EXPECT_EQ(r.json(), Record({{"token", "T1"}}));
    EXPECT_EQ(sign_in(b), "T2") << "every sign-in issues a new token";

    const auto recs = b.requests({"POST /admin/token/generate"});
    ASSERT_EQ(recs.size(), 2u);
    const Record& first = recs[0];
    // Comparing the dumped text makes the order of the keys count, which comparing parsed objects
    // might not. The spaces of the original are gone here and are checked through the raw body
    // below.
    EXPECT_EQ(first["json"].dump(), R"({"email":"agent@example.com","password":"agent-password"})")
        << "body kept with its key order";
    EXPECT_EQ(recorded_header(first, "X-Requested-With"), "XMLHttpRequest");
    EXPECT_EQ(recorded_header(first, "Authorization"), "Bearer stale");
    EXPECT_EQ(recorded_header(first, "Accept-Encoding"), "gzip, deflate, br");
    EXPECT_EQ(testbackend::base64_decode(first["body"].get<std::string>()),
              R"({"email": "agent@example.com", "password": "agent-password"})");
    EXPECT_FALSE(recorded_header(first, "REMOTE_ADDR")) << "only headers that were sent";
}

TEST(TestBackend, RefusedSignIns) {
    TestBackend b;
    // An unknown user, a wrong password and empty fields get the same answer, 401. A body that is
    // not JSON is told apart by 422.
    struct Case {
        std::string body;
        long status;
        std::string message;
    } cases[] = {
        {R"({"email": "agent@example.com", "password": "wrong"})", 401, "Invalid credentials"},
        {R"({"email": "nobody@example.com", "password": "agent-password"})", 401, "Invalid credentials"},
        {R"({"email": "", "password": ""})", 401, "Invalid credentials"},
        {"<html>not json</html>", 422, "The sign-in body must be a JSON object."},
    };
    for (const auto& c : cases) {
        const auto r = http("POST", b.url() + "/admin/token/generate", {"Content-Type: application/json"}, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.json().value("message", ""), c.message) << c.body;
    }
}

TEST(TestBackend, AuthorisedRoutesNeedACurrentToken) {
    TestBackend b;
    struct Case {
        std::string method, path;
        // nullopt sends no body. An empty string, as for the ping, sends an empty one along with
        // the form's Content-Type.
        std::optional<std::string> form;
        long status;  // with a valid token
    } cases[] = {
        {"GET", "/user", {}, 200},
        {"GET", "/organizations/weights", {}, 200},
        {"GET", "/cameras?instance_id=i-1&sort=-_id&per_page=-1", {}, 200},
        {"GET", "/cameras/cam-1", {}, 200},
        {"GET", "/cameras/unknown", {}, 404},
        {"POST", "/cameras/ping/cam-1", std::string(), 200},
        {"GET", "/objects/obj-person", {}, 200},
        {"GET", "/objects/unknown", {}, 404},
        {"POST", "/instances", "instance_id=i-1&host_name=h", 200},
        {"POST", "/event-logs", "camera_id=cam-1&status=1", 200},
        {"POST", "/violation-logs", "camera_id=cam-1&status=1", 200},
        {"POST", "/object-count-logs", "camera_id=cam-1&status=1", 200},
        {"POST", "/resources/i-1", "cpu=1.0", 200},
        {"POST", "/app-logs", "level=ERROR", 200},
        {"POST", "/s3/generate/presigned-url", "key=a.jpg&content_type=image%2Fjpeg", 200},
    };
    const std::string form = "Content-Type: application/x-www-form-urlencoded";
    // Copies auth, so the form header added for one case does not carry over to the next.
    auto run = [&](const Case& c, const std::vector<std::string>& auth) {
        auto headers = auth;
        if (c.form) headers.push_back(form);
        return http(c.method, b.url() + c.path, headers, c.form);
    };
    const std::string t1 = sign_in(b);
    ASSERT_EQ(t1, "T1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        // This holds for the unknown ids too: they give 401 here and 404 only with a valid token,
        // so the token is checked before the id is looked up.
        EXPECT_EQ(run(c, {}).status, 401) << "no token";
        EXPECT_EQ(run(c, {"Authorization: T1"}).status, 401) << "no Bearer";
        // T9 has the right form, but only T1 has been issued so far.
        EXPECT_EQ(run(c, {bearer("T9")}).status, 401) << "a token never issued";
        EXPECT_EQ(run(c, {bearer(t1)}).status, c.status);
    }
    // The numbering goes on after this, so the next sign-in gives T2 and the old T1 cannot become
    // valid again by being reissued.
    b.expire_token();
    EXPECT_EQ(run(cases[0], {bearer(t1)}).status, 401) << "expired";
    const std::string t2 = sign_in(b);
    EXPECT_EQ(t2, "T2");
    EXPECT_EQ(run(cases[0], {bearer(t2)}).status, 200);
    EXPECT_EQ(run(cases[0], {bearer(t1)}).status, 401) << "the expired token stays refused";
}

TEST(TestBackend, DefaultRepliesComeFromTheSeed) {
    TestBackend b;
    const auto auth = bearer(sign_in(b));
    EXPECT_EQ(http("GET", b.url() + "/user", {auth}).json().value("organization_id", ""), "org-1");
    const auto weights = http("GET", b.url() + "/organizations/weights", {auth}).json();
    ASSERT_EQ(weights.size(), 1u);
    EXPECT_EQ(weights[0]["type"], "PyTorch");
    EXPECT_EQ(weights[0]["download_url"], b.url() + "/static/weights/test.onnx") << "{base} replaced";
    const auto cam = http("GET", b.url() + "/cameras/cam-1", {auth}).json();
    EXPECT_EQ(cam["name"], "Test camera");
    EXPECT_EQ(cam["rules_sets"][0]["rules"][0]["conditions"][0]["what"][0], "obj-person");
    EXPECT_EQ(http("GET", b.url() + "/objects/obj-car", {auth}).json()["class_id"], 2);
    // The empty string sends a body of length 0, as the ping expects no fields.
    const auto ping = http("POST", b.url() + "/cameras/ping/cam-1", {auth}, std::string());
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.body, "");
    EXPECT_EQ(http("GET", b.url() + "/no/such/route", {auth}).status, 404);
    // The braces fill route and path of the filter. The empty route matches anything and the path
    // is a prefix, so "/no/such" finds "/no/such/route".
    EXPECT_EQ(b.requests({"", "/no/such"})[0]["route"], "") << "unknown routes are recorded too";
}

TEST(TestBackend, ScriptedRepliesAreConsumedInOrderThenTheDefault) {
    TestBackend b;
    const auto auth = bearer(sign_in(b));
    // Six entries make seven replies, because "times": 2 serves one of them twice. The eighth
    // request below then finds the queue empty. The requests must keep the order of the entries.
    b.script("GET /objects/{id}", Record::parse(R"([
        {"status": 404, "json": {"error": "not found"}},
        {"status": 200, "body": "<html>oops</html>", "content_type": "text/html"},
        {"delay_ms": 300},
        {"close": true},
        {"status": 500, "headers": {"X-Trace": "t1"}, "json": {"message": "boom"}, "times": 2},
        {"json": {"id": "long"}, "cut_after": 3}
    ])"));
    // This object is in the seed, so a 404 or 500 for it can only come from the script.
    const std::string url = b.url() + "/objects/obj-person";

    auto r = http("GET", url, {auth});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.json(), Record({{"error", "not found"}}));

    r = http("GET", url, {auth});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<html>oops</html>");
    EXPECT_EQ(r.header("Content-Type"), "text/html");

    r = http("GET", url, {auth});
    EXPECT_EQ(r.status, 200) << "a reply without a status delays the default";
    EXPECT_EQ(r.json()["label"], "Person");
    // Only a lower bound is checked, because a busy machine may add any amount to the 300 ms.
    EXPECT_GE(r.elapsed, 300ms);

    // http() uses a new handle for each call, so there is no kept connection. On a reused one
    // libcurl may send a request again after a drop, which would use up a further reply.
    r = http("GET", url, {auth});
    EXPECT_EQ(r.code, CURLE_GOT_NOTHING) << "connection dropped without a reply";

    for (int i = 0; i < 2; ++i) {
        r = http("GET", url, {auth});
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.header("X-Trace"), "t1");
    }

    r = http("GET", url, {auth});
    EXPECT_EQ(r.code, CURLE_PARTIAL_FILE) << "body cut after 3 bytes";
    // The three bytes that arrived: the brace, the quote and the i of "id".
    EXPECT_EQ(r.body, R"({"i)");

    r = http("GET", url, {auth});
    EXPECT_EQ(r.status, 200) << "queue used up: the default again";
    EXPECT_EQ(r.json()["id"], "obj-person");
    const auto recs = b.requests({"GET /objects/{id}"});
    ASSERT_EQ(recs.size(), 8u) << "every attempt recorded";
    std::vector<int> statuses;
    std::vector<bool> scripted;
    // Records come oldest first, so both lists line up with the requests above.
    for (const auto& rec : recs) {
        statuses.push_back(rec["status"]);
        scripted.push_back(rec["scripted"]);
    }
    EXPECT_EQ(statuses, (std::vector<int>{404, 200, 200, 0, 500, 500, 200, 200})) << "0: dropped";
    // The third reply counts as scripted although its content was the default one, since the
    // script set its delay. Only the last request met an empty queue.
    EXPECT_EQ(scripted, (std::vector<bool>{true, true, true, true, true, true, true, false}));
}

TEST(TestBackend, ScriptsForARawPathWinAndStandingScriptsStay) {
    TestBackend b;
    const auto auth = bearer(sign_in(b));
    // "times": -1 keeps this reply in force for good. The one for the raw path has no "times" and
    // serves a single request, after which obj-car falls back to the route's 503.
    b.script("GET /objects/{id}", Record::parse(R"({"status": 503, "json": {}, "times": -1})"));
    b.script("GET /objects/obj-car", Record::parse(R"({"status": 404, "json": {}})"));
    EXPECT_EQ(http("GET", b.url() + "/objects/obj-car", {auth}).status, 404);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(http("GET", b.url() + "/objects/obj-car", {auth}).status, 503);
        EXPECT_EQ(http("GET", b.url() + "/objects/obj-person", {auth}).status, 503);
    }
    // Only a reset ends a standing script. The token outlives it, so auth still works in the next
    // request.
    b.reset();
    EXPECT_EQ(http("GET", b.url() + "/objects/obj-car", {auth}).status, 200);
    // A bad script is refused with the reason.
    EXPECT_THROW(b.script("GET /user", Record::parse(R"({"encoding": "zstd"})")), std::runtime_error);
    // The misspelt key is deliberate: an unknown field has to be refused, since a test with a
    // typing error would otherwise get the default reply unnoticed.
    EXPECT_THROW(b.script("GET /user", Record::parse(R"({"stauts": 200})")), std::runtime_error);
}

TEST(TestBackend, EncodedRepliesAreDecodedByTheClient) {
    TestBackend b;
    // The accented letter takes two bytes in UTF-8, so the comparison also shows that text beyond
    // ASCII survives each coding.
    Record doc = {{"message", "héllo"}, {"items", Record::array()}};
    for (int i = 0; i < 50; ++i) doc["items"].push_back({{"n", i}, {"text", "repeated text compresses"}});
    // The empty coding is the plain case: although the client offers three codings, the reply must
    // come without a Content-Encoding.
    for (const std::string coding : {"gzip", "deflate", "br", ""}) {
        SCOPED_TRACE("coding '" + coding + "'");
        Record reply = {{"json", doc}};
        if (!coding.empty()) reply["encoding"] = coding;
        // Two copies, one for the raw request and one for the decoded request below.
        b.script("GET /health", Record::array({reply, reply}));

        const auto raw = http("GET", b.url() + "/health", {}, {}, /*decode=*/false);
        ASSERT_EQ(raw.code, CURLE_OK);
        EXPECT_EQ(raw.header("Content-Encoding"), coding.empty() ? std::nullopt : std::optional(coding))
            << "exactly the scripted coding, nothing added by the server";
        // The plain body must equal the dump byte for byte. For a coded one it is enough here that
        // it differs; the second request shows that it decodes to the same document.
        if (coding.empty())
            EXPECT_EQ(raw.body, doc.dump());
        else
            EXPECT_NE(raw.body, doc.dump());

        const auto decoded = http("GET", b.url() + "/health");
        ASSERT_EQ(decoded.code, CURLE_OK);
        EXPECT_EQ(decoded.json(), doc);
    }
    // A coding on its own encodes the route's default reply.
    const auto auth = bearer(sign_in(b));
    b.script("GET /user", Record::parse(R"({"encoding": "br"})"));
    const auto r = http("GET", b.url() + "/user", {auth});
    EXPECT_EQ(r.header("Content-Encoding"), "br");
    EXPECT_EQ(r.json()["organization_id"], "org-1");
}

TEST(TestBackend, RecordKeepsRawTargetsAndFormPairsInOrder) {
    Record seed = TestBackend::default_seed();
    // An id with a slash can be reached only in encoded form: a%2Fb is one path segment, while a/b
    // makes two.
    seed["cameras"].push_back({{"id", "a/b"}, {"name", "Slashed"}});
    TestBackend b(TestBackendOptions{seed, "", 0});
    const auto auth = bearer(sign_in(b));

    const auto cam = http("GET", b.url() + "/cameras/a%2Fb", {auth});
    EXPECT_EQ(cam.status, 200);
    EXPECT_EQ(cam.json()["name"], "Slashed");
    EXPECT_EQ(http("GET", b.url() + "/cameras/a/b", {auth}).status, 404) << "two segments are no camera id";
    // The path filter compares the target as it was sent, so this prefix finds the encoded request
    // and leaves out the one for /cameras/a/b.
    const auto recs = b.requests({"", "/cameras/a%2F"});
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["target"], "/cameras/a%2Fb");
    // path is the decoded form of target, so it alone could not tell the two requests apart.
    EXPECT_EQ(recs[0]["path"], "/cameras/a/b");
    EXPECT_EQ(recs[0]["route"], "GET /cameras/{id}");

    http("GET", b.url() + "/cameras?instance_id=x%20y%2Bz&sort=-_id&per_page=-1", {auth});
    const auto list = b.requests({"GET /cameras"});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["target"], "/cameras?instance_id=x%20y%2Bz&sort=-_id&per_page=-1");
    // The query is kept undecoded as well: %20 and %2B stand as they were sent.
    EXPECT_EQ(list[0]["query"], "instance_id=x%20y%2Bz&sort=-_id&per_page=-1");

    // Covers what decoding could lose: a plus that means a space, a field x that comes twice with
    // 2 before 1, and an empty value. %5Cu00e9 decodes to a backslash followed by u00e9, six
    // characters and not one letter.
    const std::string body =
        "camera_id=cam-1&snapshot_url=a+b.jpg&x=2&_data=%7B%22k%22%3A+%22%5Cu00e9%22%7D&x=1&empty=&status=1";
    http("POST", b.url() + "/event-logs", {auth, "Content-Type: application/x-www-form-urlencoded"}, body);
    const auto posts = b.requests({"POST /event-logs"});
    ASSERT_EQ(posts.size(), 1u);
    // The form is a list of pairs, since an object would keep neither both x fields nor their
    // order.
    EXPECT_EQ(posts[0]["form"], Record::parse(R"([["camera_id", "cam-1"], ["snapshot_url", "a b.jpg"], ["x", "2"],
        ["_data", "{\"k\": \"\\u00e9\"}"], ["x", "1"], ["empty", ""], ["status", "1"]])"));
    EXPECT_EQ(testbackend::base64_decode(posts[0]["body"].get<std::string>()), body);
    EXPECT_FALSE(posts[0].contains("json"));
}

TEST(TestBackend, PresignedPutIsStoredAndReadable) {
    TestBackend b;
    const auto auth = bearer(sign_in(b));
    const std::string form = "Content-Type: application/x-www-form-urlencoded";
    const std::string key = "org-1/cam-1/frame 1.jpg";
    const auto presign = http("POST", b.url() + "/s3/generate/presigned-url", {auth, form},
                               "key=org-1%2Fcam-1%2Fframe+1.jpg&content_type=image%2Fjpeg");
    ASSERT_EQ(presign.status, 200);
    const std::string url = presign.json().at("url");
    // The slashes of the key stay separators in the URL and its space becomes %20, whereas the
    // form above wrote them as %2F and a plus.
    const std::string prefix = b.url() + "/storage/org-1/cam-1/frame%201.jpg?sig=";
    ASSERT_EQ(url.substr(0, prefix.size()), prefix);

    // The third of these fourteen bytes is zero. Without the explicit length the string would end
    // after two.
    const std::string bytes("\xff\xd8\x00jpeg\x00bytes\xff\xd9", 14);
    // No Authorization header is sent, because the signature in the URL takes its place. The
    // record below confirms that none arrived.
    const auto put = http("PUT", url, {"Content-Type: image/jpeg"}, bytes);
    EXPECT_EQ(put.status, 200);
    const auto stored = b.storage(key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->bytes, bytes);
    EXPECT_EQ(stored->content_type, "image/jpeg");
    EXPECT_EQ(stored->puts, 1);
    const auto rec = b.requests({"PUT /storage/{rest}"});
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_FALSE(recorded_header(rec[0], "Authorization"));

    // Keeps the URL up to and including "sig=" (four characters, hence the + 4) and puts another
    // value behind it.
    const std::string forged = url.substr(0, url.find("sig=") + 4) + "0000";
    EXPECT_EQ(http("PUT", forged, {"Content-Type: image/jpeg"}, "other").status, 403);
    // Takes the valid signature from url and joins it to a different key.
    EXPECT_EQ(http("PUT", b.url() + "/storage/elsewhere.jpg?" + url.substr(url.find("sig=")),
                    {"Content-Type: image/jpeg"}, "other").status, 403)
        << "a signature is good for its own key only";
    // Neither of the two refused PUTs has changed the object or created a new one.
    EXPECT_EQ(b.storage(key)->bytes, bytes);
    EXPECT_FALSE(b.storage("elsewhere.jpg"));

    // Storage on a slow link: the whole body is read, at the scripted pace.
    b.script("PUT /storage/{rest}", Record{{"read_rate", 20000}});
    // 40000 bytes at 20000 a second take about 2 s, which leaves some room above the 1500 ms asked
    // for and stays far below the limit in http().
    const std::string slow(40000, 's');
    const auto paced = http("PUT", url, {"Content-Type: video/mp4"}, slow);
    EXPECT_EQ(paced.status, 200);
    EXPECT_GE(paced.elapsed, 1500ms) << "40 KB at 20 KB a second";
    // The same presigned URL serves a second time, and the later PUT replaces both the bytes and
    // the content type.
    EXPECT_EQ(b.storage(key)->bytes, slow);
    EXPECT_EQ(b.storage(key)->content_type, "video/mp4");

    // The form names a content type but no key, so there is nothing to sign.
    EXPECT_EQ(http("POST", b.url() + "/s3/generate/presigned-url", {auth, form}, "content_type=image%2Fjpeg").status,
              422);
}

TEST(TestBackend, WaitForReturnsOnceEnoughRequestsArrived) {
    TestBackend b;
    const auto auth = bearer(sign_in(b));
    // The posts come from a second thread with pauses between them, so the wait below can start
    // before they have arrived.
    std::thread poster([&] {
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(50ms);
            http("POST", b.url() + "/app-logs", {auth, "Content-Type: application/x-www-form-urlencoded"},
                  "n=" + std::to_string(i));
        }
    });
    const auto got = b.wait_for("POST /app-logs", 3);
    poster.join();
    ASSERT_EQ(got.size(), 3u);
    // form[0] is the first pair and [1] its value: the third post sent n=2, so the order of
    // arrival is kept.
    EXPECT_EQ(got[2]["form"][0][1], "2");

    const auto t0 = std::chrono::steady_clock::now();
    // Three posts are all there will be, so asking for four makes the wait run its full 200 ms.
    EXPECT_EQ(b.wait_for("POST /app-logs", 4, 200ms).size(), 3u) << "a time-out returns what came";
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);

    // since excludes the record it names: with the second post's number only the third is
    // returned.
    const auto since = got[1]["seq"].get<std::int64_t>();
    const auto later = b.requests({"POST /app-logs", "", "", since});
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0]["seq"], got[2]["seq"]);
}

TEST(TestBackend, ResetForgetsRequestsScriptsAndStorage) {
    TestBackend b;
    b.script("GET /health", Record::parse(R"({"status": 503, "json": {}})"));
    http("GET", b.url() + "/health");
    b.reset();
    EXPECT_TRUE(b.requests().empty());
    // The first request after the reset, so it gets number 1. The requests() call before it does
    // not count.
    EXPECT_EQ(http("GET", b.url() + "/health").status, 200);
    EXPECT_EQ(b.requests()[0]["seq"], 1) << "numbering starts again";
    EXPECT_FALSE(sign_in(b).empty()) << "the seed stays";
}

TEST(TestBackend, ServesStaticFilesFromSeedAndFolder) {
    TempDir dir("tavik-static");
    const std::string weight(100000, 'w');
    dir.write("static/weights/test.onnx", weight);
    // Lies one level above the folder that is served, so a request that climbed out of it would
    // find a real file and not a 404 by chance.
    dir.write("secret.txt", "outside");
    Record seed = TestBackend::default_seed();
    // Static content can also come from the seed, as a path with its JSON. Both sources are used
    // together in this test.
    seed["static"] = {{"index/tavik-ai.json", {{"info", {{"version", "1.2.3"}}}}}};
    TestBackend b(TestBackendOptions{seed, (dir.path() / "static").string(), 0});

    const auto w = http("GET", b.url() + "/static/weights/test.onnx");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, weight);
    EXPECT_EQ(http("GET", b.url() + "/static/index/tavik-ai.json").json()["info"]["version"], "1.2.3");
    // The dots are tried plain and then percent-encoded, because a check made before decoding
    // would catch only the plain ones.
    EXPECT_EQ(http("GET", b.url() + "/static/../secret.txt").status, 404);
    EXPECT_EQ(http("GET", b.url() + "/static/%2E%2E/secret.txt").status, 404);
    EXPECT_EQ(http("GET", b.url() + "/static/missing.onnx").status, 404);

    // A held reply: answered once the test releases it.
    b.script("GET /static/{rest}", Record::parse(R"([{"hold": true}])"));
    // Written by the holder thread and read here only after join(), so it needs no lock.
    HttpResult held;
    std::thread holder([&] { held = http("GET", b.url() + "/static/weights/test.onnx"); });
    // Released as soon as a release finds it held (the request is recorded just before).
    int released = 0;
    const auto until = std::chrono::steady_clock::now() + kPatience;
    // The request may not be held yet when release() first runs, and then it returns 0. Polling
    // closes that gap without a fixed sleep.
    while (released == 0 && std::chrono::steady_clock::now() < until) {
        released = b.release();
        if (released == 0) std::this_thread::sleep_for(5ms);
    }
    // Comes back even when nothing was released, because http() gives up after 10 s.
    holder.join();
    EXPECT_EQ(released, 1);
    EXPECT_EQ(held.status, 200);
    EXPECT_EQ(held.body, weight);
    // A released request is no longer held, so a second release finds none.
    EXPECT_EQ(b.release(), 0);

    // A trickle: the whole body, a piece at a time with a pause before each later piece.
    b.script("GET /static/{rest}", Record::parse(R"([{"drip_ms": 100, "drip_bytes": 40000}])"));
    const auto dripped = http("GET", b.url() + "/static/weights/test.onnx");
    EXPECT_EQ(dripped.body, weight);
    // 100000 bytes in pieces of 40000 make 40000, 40000 and 20000. The first goes out without a
    // pause, so two pauses of 100 ms remain.
    EXPECT_GE(dripped.elapsed, 200ms) << "three pieces, two pauses";

    b.script("GET /static/{rest}", Record::parse(R"([{"cut_after": 1000}, {"status": 302,
        "headers": {"Location": "file:///etc/passwd"}}])"));
    const auto cut = http("GET", b.url() + "/static/weights/test.onnx");
    EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(cut.body.size(), 1000u);
    // libcurl follows redirects only when told to, and http() does not tell it. The 302 itself
    // comes back and the file: address is not opened.
    const auto moved = http("GET", b.url() + "/static/weights/test.onnx");
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(moved.header("Location"), "file:///etc/passwd");
}

// True once the process has ended, also when its parent has not collected it yet: such a zombie
// keeps its entry in /proc with the state Z.
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The state follows the program's name, which stands in parentheses and may contain some
    // itself. Searching from the end is therefore needed: in "12 (a) b) Z 1" the last parenthesis
    // is the right one, and the state is two characters on.
    const auto paren = line.rfind(')');
    return paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] == 'Z';
}

TEST(TestBackend, StopsOnSigtermOrSigintAndWhenItsLauncherEnds) {
    for (int sig : {SIGTERM, SIGINT}) {
        TestBackend b;
        kill(b.pid(), sig);
        // stop() collects the child and hands over its status. Had the signal itself killed the
        // program, WIFEXITED would be false.
        const int status = b.stop();
        EXPECT_TRUE(WIFEXITED(status)) << "signal " << sig;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "signal " << sig;
    }

    // A launcher that dies without its destructor still takes the backend with it.
    int fds[2];
    // Carries the backend's process id from the launcher to this process, since the launcher's
    // memory is not shared after the fork.
    ASSERT_EQ(pipe(fds), 0);
    const pid_t launcher = fork();
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
        close(fds[0]);
        auto* b = new TestBackend();  // never destroyed
        const pid_t pid = b->pid();
        (void)!write(fds[1], &pid, sizeof pid);
        // _exit runs no destructors, so nothing stops the backend by signal. The system closes the
        // launcher's end of the backend's standard input, and that has to be enough.
        _exit(0);
    }
    close(fds[1]);
    pid_t backend = -1;
    ASSERT_EQ(read(fds[0], &backend, sizeof backend), static_cast<ssize_t>(sizeof backend));
    close(fds[0]);
    // Collects the launcher, so that it has certainly ended before the wait for the backend
    // begins.
    waitpid(launcher, nullptr, 0);
    // The backend was the launcher's child and not this process's, so waitpid cannot wait for it.
    // Its entry in /proc is polled instead.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!process_gone(backend) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(process_gone(backend));
}

}  // namespace
}  // namespace tavik::testing
