// Presigned uploads (file or buffer, address given or not, what storage answers, which files
// are removed) and log posts.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "backend/api.hpp"
#include "tests/backend/api_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavik {
namespace {

using testing::ApiTest;
using testing::body_of;
using testing::header_names;
using testing::header_of;

// Makes a binary value, which the upload sends as the content itself. A plain string would be
// taken as the path of a file.
Record bytes_of(const std::string& s) { return Record::binary(std::vector<std::uint8_t>(s.begin(), s.end())); }

// How an upload ended, judged by what it threw: Stored stands for a normal return, the others for
// BackendRefused, JsonParseError and HttpError.
enum class Outcome { Stored, Refused, NotJson, Failed };

struct UploadRow {
    const char* name;
    bool from_file;
    bool delete_source;
    std::optional<Record> presign;  // scripted presign reply; none: the backend's own
    std::optional<Record> put;      // scripted storage reply; none: stored
    int puts;                       // PUTs storage received
    int sign_ins;                   // renewed backend sign-ins
    Outcome outcome;
    // The file is written for every row, including those that upload a buffer. There it has to
    // survive even with delete_source set, because it was not the source.
    bool file_remains;
};

// Runs one upload per row and checks the exception, the fate of the file, the number of PUTs and
// sign-ins, and what storage holds. The common rule is that a source file is removed only after
// storage has accepted it.
TEST_F(ApiTest, UploadTable) {
    // Builds a scripted error reply. Without a "times" entry it serves one request, so a single
    // 401 is followed by a normal answer: two PUTs, one sign-in, stored. With "times" 2 the second
    // PUT is refused as well, and no third is tried.
    const auto refusal = [](int status) { return Record{{"status", status}, {"json", {{"message", "no"}}}}; };
    const UploadRow rows[] = {
        {"file stored and removed", true, true, {}, {}, 1, 0, Outcome::Stored, false},
        {"file stored and kept", true, false, {}, {}, 1, 0, Outcome::Stored, true},
        {"buffer stored", false, true, {}, {}, 1, 0, Outcome::Stored, true},
        {"address null", true, true, R"({"status": 200, "json": {"url": null}})"_json, {}, 0, 0, Outcome::Refused, true},
        {"address empty", true, true, R"({"status": 200, "json": {"url": ""}})"_json, {}, 0, 0, Outcome::Refused, true},
        {"address missing", false, true, R"({"status": 422, "json": {"message": "bad key"}})"_json, {}, 0, 0,
         Outcome::Refused, true},
        {"presign reply not JSON", true, true, R"({"status": 502, "body": "<html>", "content_type": "text/html"})"_json,
         {}, 0, 0, Outcome::NotJson, true},
        {"storage 403 keeps the file", true, true, {}, refusal(403), 1, 0, Outcome::Refused, true},
        {"storage 500 keeps the file", true, true, {}, refusal(500), 1, 0, Outcome::Refused, true},
        {"storage 401: sign in, send the whole file again", true, true, {}, refusal(401), 2, 1, Outcome::Stored, false},
        {"storage 401 twice", false, false, {}, Record{{"status", 401}, {"json", Record::object()}, {"times", 2}}, 2, 1,
         Outcome::Refused, true},
        {"storage closes the connection", true, true, {}, R"({"status": 200, "close": true})"_json, 1, 0, Outcome::Failed,
         true},
        // The bytes go to the signed address only; a redirect elsewhere is a refusal.
        {"storage redirects the upload", true, true, {},
         Record{{"status", 307}, {"headers", {{"Location", backend.url() + "/storage/elsewhere.jpg"}}}, {"json", Record::object()}},
         1, 0, Outcome::Refused, true},
    };
    // A JPEG start and a NUL inside: the bytes travel whole, not as a C string.
    const std::string payload = std::string("\xff\xd8\xff\xe0 jpeg \0 bytes", 17);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        API api = signed_in();
        // Taken before the upload, because a 401 from storage renews the sign-in. The first
        // presign request, checked at the end of the loop, still carried this earlier token.
        const std::string token = api.auth_token();
        testing::TempDir dir;
        const auto file = dir.write("frame.jpg", payload);
        if (row.presign) backend.script("POST /s3/generate/presigned-url", *row.presign);
        if (row.put) backend.script("PUT /storage/{rest}", *row.put);
        // The row name makes the key unique, so an object stored by an earlier row cannot be
        // mistaken for the result of this one.
        const std::string key = "org-1/cam-1/" + std::string(row.name) + ".jpg";
        const Record source = row.from_file ? Record(file.string()) : bytes_of(payload);

        Outcome outcome = Outcome::Stored;
        try {
            api.s3_upload_file(source, key, "image/jpeg", row.delete_source);
        } catch (const BackendRefused&) {
            outcome = Outcome::Refused;
        } catch (const JsonParseError&) {
            outcome = Outcome::NotJson;
        } catch (const HttpError&) {
            outcome = Outcome::Failed;
        }
        // Compared as integers so that a failure prints readable numbers for the enumeration.
        EXPECT_EQ(static_cast<int>(outcome), static_cast<int>(row.outcome));
        EXPECT_EQ(std::filesystem::exists(file), row.file_remains);
        const Record puts = backend.requests({"PUT /storage/{rest}"});
        EXPECT_EQ(puts.size(), static_cast<std::size_t>(row.puts));
        EXPECT_EQ(backend.requests({"POST /admin/token/generate"}).size(), static_cast<std::size_t>(row.sign_ins));
        for (const auto& put : puts) {
            // Whole every time, with Content-Type the only header of the program's own.
            EXPECT_EQ(body_of(put), payload);
            EXPECT_EQ(header_of(put, "Content-Type"), "image/jpeg");
            // The list has no Authorization, so a PUT that carried the backend token to storage
            // would fail here.
            for (const auto& name : header_names(put)) {
                EXPECT_TRUE(name == "Host" || name == "Accept" || name == "Accept-Encoding" ||
                            name == "Content-Type" || name == "Content-Length")
                    << name;
            }
        }
        // Storage must hold the object exactly when the upload reported success; a refused or
        // broken upload may not leave one behind.
        const auto stored = backend.storage(key);
        EXPECT_EQ(stored.has_value(), row.outcome == Outcome::Stored);
        if (stored) {
            EXPECT_EQ(stored->bytes, payload);
        }

        const Record presign = backend.requests({"POST /s3/generate/presigned-url"}).at(0);
        EXPECT_EQ(body_of(presign), "key=" + text::quote_plus(key) + "&content_type=image%2Fjpeg");
        EXPECT_EQ(header_of(presign, "Authorization"), token);
    }
}

// Covers sources that cannot be read, then signed addresses that cannot be used. No case may reach
// storage, and where removal was requested for something that exists, it must still be there
// afterwards.
TEST_F(ApiTest, UploadSourcesThatCannotBeSent) {
    API api = signed_in();
    testing::TempDir dir;
    EXPECT_THROW(api.s3_upload_file((dir.path() / "missing.mp4").string(), "k1", "video/mp4", true), Error);
    EXPECT_THROW(api.s3_upload_file(dir.path().string(), "k2", "video/mp4", true), Error);
    EXPECT_TRUE(std::filesystem::is_directory(dir.path()));
    // A number is neither a path nor bytes, so it is rejected as a bad value and not as a file
    // that cannot be opened.
    EXPECT_THROW(api.s3_upload_file(42, "k3", "video/mp4"), ValueError);
    EXPECT_TRUE(backend.requests({"PUT /storage/{rest}"}).empty());

    // An upload that fails names its address without the signature or any credentials.
    backend.script("POST /s3/generate/presigned-url",
                   Record{{"status", 200}, {"json", {{"url", "http://user:pw@127.0.0.1:1/org-1/k.jpg?X-Sig=s3cret#f"}}}});
    try {
        api.s3_upload_file(bytes_of("jpeg"), "org-1/k.jpg", "image/jpeg");
        ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
        const std::string what = e.what();
        // The user part is replaced by *** and everything from the ? on is cut, while host, port
        // and path stay so that the failure can still be placed.
        EXPECT_NE(what.find("PUT http://***@127.0.0.1:1/org-1/k.jpg: "), std::string::npos) << what;
        EXPECT_EQ(what.find("s3cret"), std::string::npos) << what;
        EXPECT_EQ(what.find("pw"), std::string::npos) << what;
    }

    // An address of another scheme is refused before anything is sent.
    const auto clip = dir.write("clip.mp4", "mp4");
    const auto target = dir.path() / "written-through-file-scheme";
    backend.script("POST /s3/generate/presigned-url", Record{{"status", 200}, {"json", {{"url", "file://" + target.string()}}}});
    EXPECT_THROW(api.s3_upload_file(clip.string(), "k4", "video/mp4", true), HttpError);
    // Had the client followed the file scheme, the clip would have been copied to this path. The
    // source must also remain, although its removal was requested.
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_TRUE(std::filesystem::exists(clip));
}

TEST_F(ApiTest, LargeClipIsStreamedWhole) {
    API api = signed_in();
    testing::TempDir dir;
    // 3 MiB plus 17 bytes, so the content does not end on a round block boundary and a lost or
    // padded last piece would show.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 gen(7);
    for (auto& c : big) c = static_cast<char>(gen());
    const auto clip = dir.write("clip.mp4", big);
    api.s3_upload_file(clip.string(), "org-1/clips/big.mp4", "video/mp4", true);
    const auto stored = backend.storage("org-1/clips/big.mp4");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->content_type, "video/mp4");
    // A plain comparison, because EXPECT_EQ would print both multi-megabyte strings on a mismatch.
    EXPECT_TRUE(stored->bytes == big);
    EXPECT_FALSE(std::filesystem::exists(clip));
}

// A log post returns whatever status it gets and does not sign in again on a 401. It also leaves
// the HTTP logger at level 30, and the test records the level in force while the post is being
// logged.
TEST_F(ApiTest, LogPostUsesSharedHeadersAndNeverRenews) {
    API api = signed_in();
    Record form = Record::object();
    form["instance_id"] = "abc c18920";
    form["when"] = "2024-05-01 12:00:00.5";
    form["created"] = 1714557600.25;
    form["level_no"] = 40;
    form["message"] = "boom & bust";

    std::vector<int> levels_during_post;
    http::set_log_sink([&](const http::LogRecord& r) {
        EXPECT_EQ(r.path.substr(r.path.rfind('/') + 1), http::connection_source_file());
        levels_during_post.push_back(http::logger_level());
    });
    // The level has to be 0 at this point, otherwise the 30 seen after the post would not show
    // that the post set it.
    EXPECT_EQ(http::logger_level(), 0);
    const auto reply = api.send_log(form);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(http::logger_level(), 30);
    // One log record was written during the post and it saw level 0, so the change to 30 comes
    // after that record.
    EXPECT_EQ(levels_during_post, std::vector<int>{0});

    const Record post = backend.requests({"POST /app-logs"}).at(0);
    EXPECT_EQ(body_of(post),
              "instance_id=abc+c18920&when=2024-05-01+12%3A00%3A00.5&created=1714557600.25&level_no=40&message=boom+%26+bust");
    EXPECT_EQ(header_of(post, "Authorization"), "Bearer T1");
    EXPECT_EQ(header_of(post, "X-Requested-With"), "XMLHttpRequest");
    EXPECT_EQ(*api.default_headers().find("Authorization"), "Bearer T1");

    backend.script("POST /app-logs", R"({"status": 401, "json": {}})"_json);
    // The 401 reaches the caller as a status. Two posts in total, no token request and an
    // unchanged token show that nothing was renewed or sent again.
    EXPECT_EQ(api.send_log(form).status, 401);
    EXPECT_EQ(backend.requests({"POST /app-logs"}).size(), 2u);
    EXPECT_TRUE(backend.requests({"POST /admin/token/generate"}).empty());
    EXPECT_EQ(api.auth_token(), "Bearer T1");

    // Back to 0, so the last level check shows that a post which throws raises the level too.
    http::set_logger_level(0);
    API elsewhere = API::from_snapshot({"http://127.0.0.1:9", "Bearer x", {}}, testing::quick_options());
    EXPECT_THROW(elsewhere.send_log(form), HttpError);
    EXPECT_EQ(http::logger_level(), 30);
    // The sink refers to a local vector, so it has to be removed before the test returns.
    http::set_log_sink({});
}

}  // namespace
}  // namespace tavik
