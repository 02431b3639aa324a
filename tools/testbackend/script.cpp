/*
 * Parses scripted replies from JSON, queues them per key and hands them out one request at a time.
 * push() parses a whole batch before it touches the queues; take() picks the first key with a
 * queued reply and counts down its uses, while peek() makes the same choice without counting. A
 * reply without a status is incomplete by itself, and over() merges its settings into a default
 * reply. One mutex guards the queues.
 */
#include "tools/testbackend/script.hpp"

#include <stdexcept>

#include "tools/testbackend/codings.hpp"

namespace tavik::testbackend {

Reply Reply::json(int status, const Json& body) {
    Reply r;
    r.status = status;
    r.body = body.dump();
    r.content_type = "application/json";
    return r;
}

Reply Reply::empty(int status) {
    Reply r;
    r.status = status;
    r.body = std::string();
    return r;
}

Reply Reply::over(Reply fallback) const {
    // A status makes the scripted reply complete, so nothing of the default is kept.
    if (status) return *this;
    // Added after the default's headers, so a scripted Content-Type is the last one write_reply()
    // sees and wins.
    fallback.headers.insert(fallback.headers.end(), headers.begin(), headers.end());
    if (!content_type.empty()) fallback.content_type = content_type;
    // Delay, close and hold are taken over even when zero or false, unlike the settings that are
    // copied only when the script gives them.
    fallback.delay_ms = delay_ms;
    fallback.close = close;
    if (!encoding.empty()) fallback.encoding = encoding;
    if (cut_after) fallback.cut_after = cut_after;
    if (drip_ms > 0) {
        fallback.drip_ms = drip_ms;
        fallback.drip_bytes = drip_bytes;
    }
    fallback.hold = hold;
    if (read_rate > 0) fallback.read_rate = read_rate;
    return fallback;
}

Reply parse_reply(const Json& j, int& times) {
    if (!j.is_object()) throw std::invalid_argument("a reply must be a JSON object");
    static const char* const known[] = {"status", "headers", "json", "body", "body_b64", "content_type",
                                        "delay_ms", "close", "encoding", "cut_after", "drip_ms", "drip_bytes",
                                        "hold", "read_rate", "answer_after", "times"};
    // Checked before anything is read, so a misspelt key fails loudly instead of being ignored.
    for (const auto& [key, value] : j.items()) {
        bool ok = false;
        for (const char* k : known) ok = ok || key == k;
        if (!ok) throw std::invalid_argument("unknown reply key '" + key + "'");
    }
    Reply r;
    if (j.contains("status")) r.status = j.at("status").get<int>();
    if (j.contains("headers")) {
        for (const auto& [name, value] : j.at("headers").items())
            r.headers.emplace_back(name, value.get<std::string>());
    }
    const int bodies = int(j.contains("json")) + int(j.contains("body")) + int(j.contains("body_b64"));
    if (bodies > 1) throw std::invalid_argument("give at most one of json, body and body_b64");
    if (j.contains("json")) {
        r.body = j.at("json").dump();
        r.content_type = "application/json";
    } else if (j.contains("body")) {
        r.body = j.at("body").get<std::string>();
        r.content_type = "text/plain";
    } else if (j.contains("body_b64")) {
        r.body = base64_decode(j.at("body_b64").get<std::string>());
        r.content_type = "application/octet-stream";
    }
    // A body implies 200; without a status over() would send the default's body instead.
    // {"delay_ms": 200} alone keeps the status empty and so only delays the default reply.
    if (r.body && !r.status) r.status = 200;
    // Read after the body, so an explicit type replaces the one the body form implied.
    if (j.contains("content_type")) r.content_type = j.at("content_type").get<std::string>();
    r.delay_ms = j.value("delay_ms", 0);
    r.close = j.value("close", false);
    r.encoding = j.value("encoding", std::string());
    if (!r.encoding.empty() && !known_coding(r.encoding))
        throw std::invalid_argument("unknown encoding '" + r.encoding + "' (gzip, deflate or br)");
    if (j.contains("cut_after")) r.cut_after = j.at("cut_after").get<std::size_t>();
    r.hold = j.value("hold", false);
    r.read_rate = j.value("read_rate", std::size_t(0));
    if (j.contains("answer_after")) r.answer_after = j.at("answer_after").get<std::size_t>();
    r.drip_ms = j.value("drip_ms", 0);
    r.drip_bytes = j.value("drip_bytes", std::size_t(1));
    if (r.drip_ms < 0 || r.drip_bytes == 0) throw std::invalid_argument("drip_ms must not be negative, drip_bytes positive");
    times = j.value("times", 1);
    // Zero is refused because take() removes an entry only when counting down from a positive
    // number, so it would never leave the queue.
    if (times == 0 || times < -1) throw std::invalid_argument("times must be a positive count or -1");
    return r;
}

void ScriptStore::push(const std::string& key, const Json& replies) {
    const Json list = replies.is_array() ? replies : Json::array({replies});
    // Parsed in full, outside the lock: if the third reply of a batch throws, the first two are
    // not queued either.
    std::deque<Entry> parsed;
    for (const auto& j : list) {
        int times = 1;
        Reply r = parse_reply(j, times);
        parsed.push_back({std::move(r), times});
    }
    std::lock_guard lock(mu_);
    auto& queue = queues_[key];
    queue.insert(queue.end(), parsed.begin(), parsed.end());
}

std::optional<Reply> ScriptStore::take(const std::vector<std::string>& keys) {
    std::lock_guard lock(mu_);
    for (const auto& key : keys) {
        auto it = queues_.find(key);
        if (it == queues_.end() || it->second.empty()) continue;
        auto& front = it->second.front();
        // Copied first, because pop_front() destroys the entry that `front` refers to.
        Reply r = front.reply;
        // With times 2 the first call leaves 1 and the second removes the entry. A -1 is never
        // counted down, so replies queued behind it stay unreached.
        if (front.remaining > 0 && --front.remaining == 0) it->second.pop_front();
        return r;
    }
    return std::nullopt;
}

std::optional<Reply> ScriptStore::peek(const std::vector<std::string>& keys) const {
    std::lock_guard lock(mu_);
    for (const auto& key : keys) {
        const auto it = queues_.find(key);
        if (it != queues_.end() && !it->second.empty()) return it->second.front().reply;
    }
    return std::nullopt;
}

void ScriptStore::reset() {
    std::lock_guard lock(mu_);
    queues_.clear();
}

Json ScriptStore::pending() const {
    std::lock_guard lock(mu_);
    Json out = Json::object();
    for (const auto& [key, queue] : queues_) {
        // take() leaves drained queues in the map, so they are skipped here.
        if (queue.empty()) continue;
        int n = 0;
        for (const auto& e : queue) {
            if (e.remaining < 0) {
                // One standing entry makes the whole key endless, whatever the others add up to;
                // otherwise entries of 2 and 1 give 3.
                n = -1;
                break;
            }
            n += e.remaining;
        }
        out[key] = n;
    }
    return out;
}

}  // namespace tavik::testbackend
