#pragma once
// Replies: what a route answers, either scripted by a test or made by the route's default.
// Scripted replies queue per route and are consumed in order; an empty queue means default.
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/testbackend/json.hpp"

namespace tavik::testbackend {

struct Reply {
    std::optional<int> status;  // none: the route's default reply is used (with the
                                // delay, close, encoding, cut and headers below on top)
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;  // raw bytes
    std::string content_type;         // "application/json" for json bodies unless given
    int delay_ms = 0;
    bool close = false;  // drop the connection without any reply
    std::string encoding;  // "", "gzip", "deflate" or "br"
    std::optional<std::size_t> cut_after;  // announce the whole length, send only this much
    int drip_ms = 0;              // the body in pieces of drip_bytes, this long apart
    std::size_t drip_bytes = 1;
    bool hold = false;            // answer only once a test releases held requests
    std::size_t read_rate = 0;    // PUT /storage/: the body is read at this many bytes a second
    std::optional<std::size_t> answer_after;  // PUT /storage/: answered once this much is read

    static Reply json(int status, const Json& body);
    static Reply empty(int status);

    // Lays this scripted reply over a default one (when it brings no status of its own).
    Reply over(Reply fallback) const;
};

// One scripted reply from its JSON form:
//   {"status": 503, "headers": {"Retry-After": "1"}, "json": {...} | "body": "text" |
//    "body_b64": "...", "content_type": "text/html", "delay_ms": 200, "close": false,
//    "encoding": "gzip", "cut_after": 10, "drip_ms": 1000, "drip_bytes": 1, "hold": true,
//    "read_rate": 10240, "answer_after": 614400, "times": 2}
// "times" repeats the reply (-1: every request until reset). Throws std::invalid_argument.
Reply parse_reply(const Json& j, int& times);

class ScriptStore {
public:
    // `key` is a route name ("GET /objects/{id}") or a method and raw path ("GET /objects/7").
    void push(const std::string& key, const Json& replies);
    // The next scripted reply of the first key that has one.
    std::optional<Reply> take(const std::vector<std::string>& keys);
    // The reply take() would give, left in place.
    std::optional<Reply> peek(const std::vector<std::string>& keys) const;
    void reset();
    // Number of queued replies per key (-1 for a standing one).
    Json pending() const;

private:
    struct Entry {
        Reply reply;
        int remaining;  // -1: stands until reset
    };
    mutable std::mutex mu_;
    std::map<std::string, std::deque<Entry>> queues_;
};

}  // namespace tavik::testbackend
