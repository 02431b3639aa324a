#pragma once
// The HTTP client layer on libcurl: one transfer per call, http and https only, replies
// decoded by their content coding, and failures to obtain a reply reported as HttpError.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace tavik::http {

// No reply was obtained: no connection, a time-out, a URL that cannot be used, an abort.
struct HttpError : Error {
    using Error::Error;
};

// A reply body that is not JSON.
struct JsonParseError : Error {
    using Error::Error;
};

// Header entries in insertion order; names compare without regard to case.
class HeaderMap {
public:
    using Entry = std::pair<std::string, std::string>;

    HeaderMap() = default;
    HeaderMap(std::initializer_list<Entry> entries);

    // Replaces the value of an existing entry in place, else appends.
    void set(std::string_view name, std::string value);
    // The value of an entry, or nullptr.
    const std::string* find(std::string_view name) const;

    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }
    bool operator==(const HeaderMap&) const = default;

private:
    std::vector<Entry> entries_;
};

// The reply to a request, whatever its status.
struct Reply {
    long status = 0;
    HeaderMap headers;
    std::string body;  // decoded by its content coding

    // The body parsed as JSON; throws JsonParseError when it is not JSON or nests deeper than
    // record::kMaxNesting.
    Record json() const;
    bool ok() const { return status >= 200 && status < 300; }
};

// What a request carries as its body.
struct Body {
    enum class Kind { None, Form, Json, Bytes, File };
    Kind kind = Kind::None;
    std::string_view bytes;  // Form, Json and Bytes: the body (not owned)
    int fd = -1;             // File: an open file, sent from its start

    static Body form(std::string_view encoded) { return {Kind::Form, encoded, -1}; }
    static Body json(std::string_view text) { return {Kind::Json, text, -1}; }
    static Body raw(std::string_view b) { return {Kind::Bytes, b, -1}; }
    static Body file(int fd) { return {Kind::File, {}, fd}; }
};

// What one reply may hold after its content decoding. Backend records are a few hundred KB
// at most; a reply past this (a compressed bomb: 64 MB of JSON gzips to some 64 KB) fails its
// request instead of growing the process. Large files (weights) are streamed to disk, not held.
inline constexpr std::size_t kMaxReplyBytes = std::size_t(64) << 20;

struct Request {
    std::string method = "GET";
    std::string url;
    HeaderMap headers;
    Body body;
    // Bounds connecting and every silence on the wire: a wait in which no byte arrives and
    // the peer acknowledges none of ours (a slow but moving upload is not cut off, also once
    // the rest of its body sits in the socket's buffers and nothing is read for it).
    std::chrono::milliseconds timeout{30000};
    // Bounds the whole exchange, however its bytes move (0: no such bound): a reply trickled a
    // byte at a time ends here.
    std::chrono::milliseconds limit{0};
    // A transfer that moves fewer than low_speed_bytes a second for low_speed_time fails with
    // an HttpError (0: no such bound): a body trickled a byte at a time never ends otherwise.
    long low_speed_bytes = 0;
    std::chrono::seconds low_speed_time{0};
    // Off for presigned uploads: the address the backend gave is the only place bytes go.
    bool follow_redirects = true;
    // Polled while the transfer runs; returning true abandons it with an HttpError.
    std::function<bool()> abandon;
    // When set, the body goes here piece by piece instead of into Reply::body (a large
    // download streamed to disk), and a status of 400 or more fails the request with an
    // HttpError before any body is handed over. An error it throws ends the transfer and
    // reaches the caller.
    std::function<void(std::string_view)> body_sink;
    // Called as the body arrives: bytes so far and the announced length (0 when unknown).
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;
    // A longer decoded body fails the request with an HttpError (not for a body_sink).
    std::size_t max_reply_bytes = kMaxReplyBytes;
};

// Sends one request and returns the reply, whatever its status; throws HttpError when no
// reply was obtained, when it is larger than allowed, for a 2xx that came before the whole
// request body went out, for a header value holding a line break
// and for any URL scheme other than http and https.
Reply perform(const Request& request);

// Called on a transfer's thread whenever bytes of it moved on the wire (at most once per turn
// of its wait, about every 20 ms): a process whose parent counts its progress counts a slow
// upload as progress. Empty: nothing is called.
void set_wire_progress(std::function<void()> hook);

// `text` with the user name and password of every URL in it replaced by "***".
std::string redact_url_credentials(std::string_view text);

// A form body from a record, in its key order: null values are left out, a list gives one
// pair per (non-null) element, every value in its str() form.
std::string form_body(const Record& fields);

// The HTTP client's own logger as the logging set-up sees it: its level (0 = not set, its
// ancestors decide) and the records it writes (one DEBUG record per exchange, from the
// connection handling source file, never with headers or bodies).
struct LogRecord {
    int level = 10;
    std::string message;
    std::string path;  // full path of the source file
    int line = 0;
    std::string function;
};
using LogSink = std::function<void(const LogRecord&)>;
void set_log_sink(LogSink sink);
int logger_level();
void set_logger_level(int level);
// The file name of the connection handling source, as its records carry it.
std::string_view connection_source_file();

}  // namespace tavik::http
