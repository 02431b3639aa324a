/*
 * Carries out one HTTP exchange per call on libcurl. perform() sets up an easy handle and drives
 * it through a multi handle in its own loop, so that between steps it can test for abandonment, an
 * overall limit and a stalled connection. The callbacks share one Transfer on perform()'s stack,
 * which collects the reply and the signs of activity. When the loop ends, the outcome is judged in
 * a fixed order before the reply is handed back. The log sink and the progress hook are
 * process-wide, guarded by one mutex, and copied out before they are called.
 */
#include "backend/http.hpp"

#include <curl/curl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/record.hpp"

namespace tavik::http {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values other than EOF, and a plain char above
               // 0x7F may be negative, hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool allowed_scheme(std::string_view url) {
    auto starts = [&](std::string_view p) { return url.size() >= p.size() && iequals(url.substr(0, p.size()), p); };
    return starts("http://") || starts("https://");
}

void global_init() {
    // curl's global set-up must be finished before a handle is made; call_once makes threads that
    // arrive together wait for the first.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The handle may be null after construction; perform() tests both wrappers before using either.
struct Easy {
    CURL* h = curl_easy_init();
    ~Easy() {
        if (h) curl_easy_cleanup(h);
    }
};
struct Multi {
    CURLM* h = curl_multi_init();
    ~Multi() {
        if (h) curl_multi_cleanup(h);
    }
};
struct Slist {
    curl_slist* list = nullptr;
    ~Slist() { curl_slist_free_all(list); }
    void add(const std::string& line) {
        // On failure curl returns null and leaves the old list as it was, so list is overwritten
        // only after the test; otherwise the destructor could not free it.
        auto* next = curl_slist_append(list, line.c_str());
        if (!next) throw HttpError("out of memory building headers");
        list = next;
    }
};

using Clock = std::chrono::steady_clock;

// The state the curl callbacks share with perform(), reached through their user pointer. They run
// inside curl_multi_perform on the calling thread, so no lock is needed. The request and the file
// descriptor are borrowed and are not released here.
struct Transfer {
    Reply reply;
    // The read timeout is measured from here. Callbacks move it on, and so does the loop when the
    // connection's byte counts change.
    Clock::time_point last_activity = Clock::now();
    int fd = -1;
    const Request* request = nullptr;
    std::exception_ptr sink_error;  // what the body sink threw; ends the transfer
    std::size_t max_body = kMaxReplyBytes;
    bool too_large = false;
    std::vector<curl_socket_t> sockets;  // open while the transfer runs (a redirect, two address families)
    std::optional<std::uint64_t> acked_at_answer;  // bytes of ours the peer had acknowledged when it answered
};

// What the system counts of these sockets' connections, summed: bytes of ours the peer
// acknowledged, and bytes received; nullopt where it does not tell.
struct WireCounts {
    std::uint64_t acked = 0;
    std::uint64_t received = 0;
};
std::optional<WireCounts> wire_counts(const std::vector<curl_socket_t>& sockets) {
    std::optional<WireCounts> sum;
    for (const curl_socket_t sock : sockets) {
        tcp_info info{};
        socklen_t len = sizeof info;
        // The kernel reports how much of the structure it filled. A shorter answer ends before the
        // last field read here, so that socket is left out of the sum.
        if (::getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
            len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
            continue;
        }
        if (!sum) sum.emplace();
        sum->acked += info.tcpi_bytes_acked;
        sum->received += info.tcpi_bytes_received;
    }
    return sum;
}

int on_socket(void* user, curl_socket_t sock, curlsocktype) {
    // curl calls this for a new socket before connecting it. No option is set; the hook serves to
    // learn the descriptor for wire_counts().
    static_cast<Transfer*>(user)->sockets.push_back(sock);
    return CURL_SOCKOPT_OK;
}

int on_close_socket(void* user, curl_socket_t sock) {
    auto& open = static_cast<Transfer*>(user)->sockets;
    // Forgotten before it is closed, since the system may give the same number to another file.
    // With this callback installed, curl leaves the closing to it.
    open.erase(std::remove(open.begin(), open.end(), sock), open.end());
    return ::close(sock);
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->last_activity = Clock::now();
    if (!t->request->body_sink) {
        // Comparing with the room left avoids overflow in a sum, and the body never exceeds the
        // maximum, so the subtraction cannot wrap. With a maximum of 100 and 90 stored, a chunk of
        // 10 fits and one of 11 ends the transfer.
        if (size * n > t->max_body - t->reply.body.size()) {
            t->too_large = true;
            return 0;  // ends the transfer: decoding stops here
        }
        t->reply.body.append(data, size * n);
        return size * n;
    }
    try {
        t->request->body_sink(std::string_view(data, size * n));
    } catch (...) {
        // An exception must not unwind through curl's C frames, so it is parked here and rethrown
        // by perform() once the loop is over.
        t->sink_error = std::current_exception();
        return 0;  // curl aborts the transfer
    }
    return size * n;
}

int on_progress(void* user, curl_off_t total, curl_off_t done, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    // These are the download figures; curl gives a total of 0 while the size is unknown. The
    // upload figures are ignored.
    t->request->progress(static_cast<std::uint64_t>(done), static_cast<std::uint64_t>(total));
    return 0;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->last_activity = Clock::now();
    // curl delivers one header line per call, with its line end and without a terminating NUL,
    // hence the explicit length.
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        t->reply.headers = HeaderMap{};  // a new response (after a redirect or 100)
        // The answer's segment acknowledges all the peer has received of ours by then.
        if (const auto counts = wire_counts(t->sockets)) t->acked_at_answer = counts->acked;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        // set() replaces, so a header sent more than once keeps only its last value.
        t->reply.headers.set(line.substr(0, colon), std::string(value));
    }
    return size * n;
}

size_t on_read(char* buffer, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->last_activity = Clock::now();
    const ssize_t got = ::read(t->fd, buffer, size * n);
    // A result of 0 tells curl the file has ended, so a read error needs the separate abort code
    // or it would pass for a short file.
    return got < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(got);
}

int on_seek(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    // curl rewinds through this when it has to send the body again, for example after a redirect.
    return ::lseek(t->fd, offset, origin) < 0 ? CURL_SEEKFUNC_CANTSEEK : CURL_SEEKFUNC_OK;
}

// curl_easy_setopt is variadic and converts nothing: the argument must already have the type the
// option expects. That is why callers write 1L or cast to curl_off_t; a plain int could be read
// wrongly.
template <typename T>
void opt(CURL* h, CURLoption o, T v) {
    if (const CURLcode rc = curl_easy_setopt(h, o, v); rc != CURLE_OK) {
        throw HttpError(fmt::format("HTTP client option refused: {}", curl_easy_strerror(rc)));
    }
}

// A URL as error texts may show it: no credentials, and no query or fragment (a presigned
// address carries its signature there).
std::string shown_url(std::string_view url) { return redact_url_credentials(url.substr(0, url.find_first_of("?#"))); }

bool method_has_body(const std::string& m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

// Guards the sink and the progress hook. The level below is atomic and needs no lock.
std::mutex g_sink_mutex;
LogSink g_sink;
std::atomic<int> g_logger_level{0};
std::function<void()> g_wire_progress;  // under g_sink_mutex

// What moved on the transfer's connection: the bytes the peer acknowledged and those received,
// together. An upload whose body already sits in the socket's buffers reads nothing more, yet
// moves on as the peer acknowledges it.
std::optional<std::uint64_t> wire_bytes(const std::vector<curl_socket_t>& sockets) {
    const auto counts = wire_counts(sockets);
    if (!counts) return std::nullopt;
    return counts->acked + counts->received;
}

void log_exchange(CURL* h, const Request& r, long status, std::size_t length) {
    LogSink sink;
    {
        std::lock_guard lock(g_sink_mutex);
        // Copied so that the sink runs without the lock; a sink that itself calls set_log_sink()
        // would otherwise deadlock.
        sink = g_sink;
    }
    if (!sink) return;
    // This text belongs to the curl handle and must not be freed, unlike the URL parts fetched
    // below, which are copies and each need curl_free.
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    std::string where = effective ? effective : r.url;
    std::string target = "/";
    // Never the query: a presigned address carries its signature there.
    if (CURLU* u = curl_url()) {
        if (curl_url_set(u, CURLUPART_URL, where.c_str(), 0) == CURLUE_OK) {
            char *scheme = nullptr, *host = nullptr, *port = nullptr, *path = nullptr;
            curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
            curl_url_get(u, CURLUPART_HOST, &host, 0);
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
            curl_url_get(u, CURLUPART_PATH, &path, 0);
            where = fmt::format("{}://{}:{}", scheme ? scheme : "", host ? host : "", port ? port : "");
            if (path) target = path;
            curl_free(scheme), curl_free(host), curl_free(port), curl_free(path);
        }
        curl_url_cleanup(u);
    }
    // "HTTP/1.1" is fixed text, whatever version was negotiated. The length is that of the stored
    // body after decoding, so it is 0 when a sink took the data.
    sink(LogRecord{10, fmt::format("{} \"{} {} HTTP/1.1\" {} {}", where, r.method, target, status, length),
                   __FILE__, __LINE__, "perform"});
}

}  // namespace

HeaderMap::HeaderMap(std::initializer_list<Entry> entries) {
    // Going through set() merges names that differ only in case; the later value wins.
    for (const auto& [k, v] : entries) set(k, v);
}

void HeaderMap::set(std::string_view name, std::string value) {
    for (auto& [k, v] : entries_) {
        if (iequals(k, name)) {
            // The entry keeps its position and the spelling it was first given; only the value
            // changes.
            v = std::move(value);
            return;
        }
    }
    entries_.emplace_back(std::string(name), std::move(value));
}

const std::string* HeaderMap::find(std::string_view name) const {
    for (const auto& [k, v] : entries_) {
        // The pointer leads into the map's own storage, so it must not be used after the map is
        // gone.
        if (iequals(k, name)) return &v;
    }
    return nullptr;
}

Record Reply::json() const {
    try {
        return record::parse_json(body);
    } catch (const nlohmann::json::exception& e) {
        throw JsonParseError(fmt::format("reply (HTTP {}) is not JSON: {}", status, e.what()));
    } catch (const ValueError& e) {
        throw JsonParseError(fmt::format("reply (HTTP {}) is refused: {}", status, e.what()));
    }
}

// Blocks until the exchange is over. An error status such as 404 comes back as an ordinary reply
// when the body is collected in memory, but raises HttpError when the request has a body sink.
// Transport failures, limits and abandonment raise HttpError as well.
Reply perform(const Request& r) {
    if (!allowed_scheme(r.url)) {
        throw HttpError("refused URL (only http and https are used): " + r.url.substr(0, r.url.find(':')));
    }
    global_init();
    // Before the handles: curl calls back into it (closing the socket) as they are cleaned up.
    Transfer t;
    t.request = &r;
    t.max_body = r.max_reply_bytes;
    // Declared before the handle so that it outlives it: curl keeps the pointer and may write to
    // it until the handle is cleaned up.
    char errbuf[CURL_ERROR_SIZE] = {0};
    Easy easy;
    Multi multi;
    if (!easy.h || !multi.h) throw HttpError("cannot create an HTTP transfer");
    CURL* h = easy.h;

    opt(h, CURLOPT_URL, r.url.c_str());
    opt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    opt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    opt(h, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
    opt(h, CURLOPT_MAXREDIRS, 30L);
    // Keeps curl from using signals for its timeouts, which would be unsafe in a process with
    // several threads.
    opt(h, CURLOPT_NOSIGNAL, 1L);
    // curl unpacks these encodings before on_body sees the data, so the size limit also bounds a
    // small reply that expands greatly.
    opt(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate, br");
    opt(h, CURLOPT_ERRORBUFFER, errbuf);
    opt(h, CURLOPT_WRITEFUNCTION, on_body);
    opt(h, CURLOPT_WRITEDATA, &t);
    opt(h, CURLOPT_HEADERFUNCTION, on_header);
    opt(h, CURLOPT_HEADERDATA, &t);
    opt(h, CURLOPT_SOCKOPTFUNCTION, on_socket);
    opt(h, CURLOPT_SOCKOPTDATA, &t);
    opt(h, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
    opt(h, CURLOPT_CLOSESOCKETDATA, &t);
    // Connecting may not outlast the whole exchange: a timeout of 30000 ms with a limit of 5000 ms
    // gives 5000. A limit of 0 means there is none.
    const auto connect_bound = r.limit.count() > 0 ? std::min(r.timeout, r.limit) : r.timeout;
    opt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_bound.count()));
    if (r.low_speed_bytes > 0 && r.low_speed_time.count() > 0) {
        opt(h, CURLOPT_LOW_SPEED_LIMIT, r.low_speed_bytes);
        opt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(r.low_speed_time.count()));
    }
    // A streamed body is a file: an error page must never become one.
    if (r.body_sink) opt(h, CURLOPT_FAILONERROR, 1L);
    if (r.progress) {
        opt(h, CURLOPT_NOPROGRESS, 0L);
        opt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        opt(h, CURLOPT_XFERINFODATA, &t);
    }

    Slist headers;
    for (const auto& [k, v] : r.headers) {
        // A line break would end the header and start another of the sender's choosing.
        if ((k + v).find_first_of("\r\n") != std::string::npos) {
            throw HttpError(fmt::format("a request header holds a line break: {} {}", r.method, shown_url(r.url)));
        }
        // curl takes "Name:" as an order to leave that header out; the form "Name;" is how it is
        // told to send one with an empty value.
        headers.add(v.empty() ? k + ";" : k + ": " + v);
    }
    headers.add("Expect:");  // no 100-continue round trip before an upload

    const bool given_type = r.headers.find("Content-Type") != nullptr;
    curl_off_t body_size = 0;  // what must go out before a reply can count as an answer
    switch (r.body.kind) {
        case Body::Kind::None:
            if (method_has_body(r.method)) {
                opt(h, CURLOPT_POSTFIELDS, "");
                opt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
                // Removes the form content type that curl adds to a POST by itself; the same line
                // serves the raw bytes and file cases below.
                if (!given_type) headers.add("Content-Type:");
            } else {
                opt(h, CURLOPT_HTTPGET, 1L);
            }
            break;
        case Body::Kind::Form:
        case Body::Kind::Json:
        case Body::Kind::Bytes:
            // curl does not copy the body, so the request must stay unchanged until the transfer
            // ends. The size is given separately because the bytes may include NULs.
            opt(h, CURLOPT_POSTFIELDS, r.body.bytes.data());
            opt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.bytes.size()));
            body_size = static_cast<curl_off_t>(r.body.bytes.size());
            // A form body gets no line here because curl's own default is already the form content
            // type.
            if (!given_type) {
                if (r.body.kind == Body::Kind::Json) headers.add("Content-Type: application/json");
                if (r.body.kind == Body::Kind::Bytes) headers.add("Content-Type:");
            }
            break;
        case Body::Kind::File: {
            struct stat st {};
            if (::fstat(r.body.fd, &st) != 0) throw HttpError("cannot read the upload file");
            // Always from the start: a re-sent request carries the whole file again.
            if (::lseek(r.body.fd, 0, SEEK_SET) < 0) throw HttpError("cannot rewind the upload file");
            t.fd = r.body.fd;
            body_size = static_cast<curl_off_t>(st.st_size);
            opt(h, CURLOPT_READFUNCTION, on_read);
            opt(h, CURLOPT_READDATA, &t);
            opt(h, CURLOPT_SEEKFUNCTION, on_seek);
            opt(h, CURLOPT_SEEKDATA, &t);
            // Both ways pull the body through on_read, but curl takes the length from a different
            // option for each. Neither sets POSTFIELDS, which would replace the callback.
            if (r.method == "PUT") {
                opt(h, CURLOPT_UPLOAD, 1L);
                opt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
            } else {
                opt(h, CURLOPT_POST, 1L);
                opt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(st.st_size));
            }
            if (!given_type) headers.add("Content-Type:");
            break;
        }
    }
    // This changes only the method word in the request line; how the body is sent was settled by
    // the options above.
    if (r.method != "GET" || r.body.kind != Body::Kind::None) opt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    opt(h, CURLOPT_HTTPHEADER, headers.list);

    curl_multi_add_handle(multi.h, h);
    // Declared after the handles and the header list, so it is destroyed first on every way out,
    // throws included: the transfer is detached before anything it uses is freed.
    struct Detach {
        CURLM* m;
        CURL* e;
        ~Detach() { curl_multi_remove_handle(m, e); }
    } detach{multi.h, h};

    std::function<void()> wire_progress;
    {
        std::lock_guard lock(g_sink_mutex);
        // Taken once per exchange; a hook installed later applies from the next call to perform().
        wire_progress = g_wire_progress;
    }
    const auto started = Clock::now();
    auto reported = t.last_activity;
    std::optional<std::uint64_t> wire;
    bool connected = false;
    int running = 1;
    while (true) {
        if (const CURLMcode mc = curl_multi_perform(multi.h, &running); mc != CURLM_OK) {
            throw HttpError(fmt::format("HTTP transfer failed: {}", curl_multi_strerror(mc)));
        }
        // Tested before the limits, so a transfer that finished in this very step is not reported
        // as timed out or abandoned.
        if (running == 0) break;
        if (r.abandon && r.abandon()) throw HttpError("request abandoned: " + r.method + " " + shown_url(r.url));
        const auto now = Clock::now();
        if (r.limit.count() > 0 && now - started > r.limit) {
            throw HttpError(fmt::format("exchange not done within {} ms: {} {}", r.limit.count(), r.method, shown_url(r.url)));
        }
        if (!connected) {
            curl_off_t connect_us = 0;
            // The connect time stays 0 until a connection stands, and until then curl's own
            // connect timeout applies. The activity clock restarts here so that time spent
            // connecting is not charged to the read timeout.
            if (curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_us) == CURLE_OK && connect_us > 0) {
                connected = true;
                t.last_activity = now;
            }
        } else {
            // A change in either direction counts, since the sum can also drop when a socket
            // closes. The first reading differs from the unset value and counts too.
            if (const auto moved = wire_bytes(t.sockets); moved && moved != wire) {
                wire = moved;
                t.last_activity = now;
            }
            if (now - t.last_activity > r.timeout) {
                throw HttpError(fmt::format("read timed out ({} ms): {} {}", r.timeout.count(), r.method, shown_url(r.url)));
            }
        }
        // Compared once per turn, so the hook runs at most once however many callbacks fired in
        // the step.
        if (t.last_activity != reported) {
            reported = t.last_activity;
            if (wire_progress) wire_progress();
        }
        // Returns early when a socket is ready. The 20 ms cap is what lets a quiet transfer still
        // notice abandonment and its limits.
        curl_multi_poll(multi.h, nullptr, 0, 20, nullptr);
    }
    CURLcode result = CURLE_OK;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.h, &left)) {
        // Just one handle was added, so at most one completion message carries the result.
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    // A throwing sink and an oversized reply both reach curl as the same write error, so these two
    // precise causes are looked at before curl's result.
    if (t.sink_error) std::rethrow_exception(t.sink_error);
    if (t.too_large) {
        throw HttpError(fmt::format("{} {}: reply larger than {} bytes after decoding", r.method, shown_url(r.url),
                                    r.max_reply_bytes));
    }
    if (result != CURLE_OK) {
        // curl does not fill the buffer for every failure; when it is empty the general text for
        // the code is used. Either text may quote a URL, hence the redaction.
        throw HttpError(fmt::format("{} {}: {}", r.method, shown_url(r.url),
                                    redact_url_credentials(errbuf[0] ? errbuf : curl_easy_strerror(result))));
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.reply.status);
    // Logged before the check on the sent body, so an exchange that is rejected below still
    // appears in the log.
    log_exchange(h, r, t.reply.status, t.reply.body.size());
    // A success that came before the whole body went out is no success: the peer has not got
    // what it says it took (storage that answers early would have a clip deleted unsent). What
    // the peer had acknowledged when it answered tells, also where the rest of the body already
    // sat in this side's socket buffer.
    long redirects = 0;
    curl_off_t sent = 0;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
    curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &sent);
    // The lower figure counts. If curl passed 1000 bytes to the socket but the peer had
    // acknowledged 400 when it answered, sent becomes 400 and a 1000-byte body is judged
    // incomplete. Without system counts, curl's figure stands.
    if (t.acked_at_answer && static_cast<curl_off_t>(*t.acked_at_answer) < sent) {
        sent = static_cast<curl_off_t>(*t.acked_at_answer);
    }
    // Skipped after a redirect, where the counts may belong to more than one request. Error
    // statuses pass through unchanged, and an empty body cannot fail the test.
    if (t.reply.ok() && redirects == 0 && sent < body_size) {
        throw HttpError(fmt::format("{} {}: HTTP {} after {} of {} bytes of the body", r.method, shown_url(r.url),
                                    t.reply.status, sent, body_size));
    }
    // The reply is a member of a local, not a local itself, so without the move it would be
    // copied, body included.
    return std::move(t.reply);
}

std::string redact_url_credentials(std::string_view text) {
    static constexpr std::string_view kAuthorityEnd = "/?#\"'<> \t\r\n";
    std::string out;
    std::size_t i = 0;
    for (;;) {
        const auto mark = text.find("://", i);
        if (mark == std::string_view::npos) break;
        const auto start = mark + 3;
        const auto end = std::min(text.find_first_of(kAuthorityEnd, start), text.size());
        const auto authority = text.substr(start, end - start);
        out.append(text.substr(i, start - i));
        // The last @ is the one that separates the host, since a password may contain the sign: in
        // "u:a@b@h" only "@h" is kept.
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
            out += "***";
            out.append(authority.substr(at));
        } else {
            out.append(authority);
        }
        i = end;
    }
    out.append(text.substr(i));
    return out;
}

std::string form_body(const Record& fields) {
    std::vector<std::pair<std::string, std::string>> pairs;
    auto value_text = [](const Record& v) -> std::string {
        if (v.is_string()) return v.get<std::string>();
        if (v.is_binary()) return std::string(v.get_binary().begin(), v.get_binary().end());
        return text::py_str(v);
    };
    if (!fields.is_object()) throw ValueError("a form body needs a key-value record");
    // Nulls are dropped and a list repeats its key: {"a": [1, null, 2], "b": null} becomes
    // a=1&a=2. An empty list therefore leaves no trace of its key.
    for (const auto& [key, value] : fields.items()) {
        if (value.is_null()) continue;
        if (value.is_array()) {
            for (const auto& element : value) {
                if (!element.is_null()) pairs.emplace_back(key, value_text(element));
            }
        } else {
            pairs.emplace_back(key, value_text(value));
        }
    }
    return text::form_encode(pairs);
}

void set_log_sink(LogSink sink) {
    std::lock_guard lock(g_sink_mutex);
    // An empty sink turns logging off. An exchange that has already copied the old sink may still
    // call it after this returns, so what the sink refers to must live on.
    g_sink = std::move(sink);
}

void set_wire_progress(std::function<void()> hook) {
    std::lock_guard lock(g_sink_mutex);
    g_wire_progress = std::move(hook);
}

int logger_level() { return g_logger_level.load(); }
void set_logger_level(int level) { g_logger_level.store(level); }

std::string_view connection_source_file() {
    static constexpr std::string_view path = __FILE__;
    // "src/backend/http.cpp" yields "http.cpp". The view points into a string literal and stays
    // valid for the whole run.
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace tavik::http
