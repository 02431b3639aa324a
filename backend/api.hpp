#pragma once
// backend/: the backend REST client (here, with its records and uploads in api_records and
// api_uploads) over its HTTP layer (http), and the instance identifier (guid) with the host
// probes it runs (hostprobe, cpuinfo) and code-point helpers (unicode). Below it: common/.
//
// The agent's one client of the backend REST service: health wait, sign-in, authorised
// requests with one renewed sign-in and re-send after a 401, the record fetches and reports,
// presigned uploads to object storage and log posts.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "backend/http.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"

namespace tavik {

using HttpReply = http::Reply;
using http::HttpError;
using http::JsonParseError;

// The backend or object storage answered, but refused: a report or upload that got a status
// outside 2xx, or an upload for which the backend gave no address.
struct BackendRefused : Error {
    BackendRefused(const std::string& what, long status) : Error(what), status(status) {}
    long status;
};

// Time-outs, pauses and host facts, injectable for tests. Every request is bounded twice: by
// its silence (connecting, and any wait in which nothing moves on the wire) and by its whole
// exchange (a reply trickled a byte at a time).
struct ApiOptions {
    std::chrono::milliseconds health_timeout{5000};   // one health probe, whole exchange
    std::chrono::milliseconds health_retry{10000};    // pause between probes while down
    std::chrono::milliseconds request_timeout{30000}; // connecting and each silence, every request
    // The whole exchange of a sign-in, a record fetch, a report or a log post.
    std::chrono::milliseconds request_limit{60000};
    // The whole exchange of an upload to storage (a clip on a slow link takes minutes).
    std::chrono::milliseconds upload_limit{600000};
    std::chrono::milliseconds refused_object_hold{60000};  // how long a non-2xx object reply is reused
    // Pauses the health wait; empty: a real sleep that a stop (set_stop_check) cuts short.
    std::function<void(std::chrono::milliseconds)> sleep;
    // Clock of the object cache; empty: steady_clock.
    std::function<std::chrono::steady_clock::time_point()> now;
    // The host's CPU description for the instance registration; empty: the real probe.
    std::function<Record()> cpu_description;
};

// What a task carries of its producer's client: enough to rebuild a working copy without a
// sign-in. It holds the bearer token: never print or log it.
struct ClientSnapshot {
    std::string endpoint;
    std::string auth_token;
    http::HeaderMap default_headers;

    Record to_record() const;
    static ClientSnapshot from_record(const Record& r);  // throws LookupError/ValueError
    bool operator==(const ClientSnapshot&) const = default;
};

// An open file sent as a request body (read from its start on every send).
struct FileBody {
    int fd = -1;
};
// A request body: none, a key-value record sent as a form, raw bytes (not copied: they must
// outlive the call), or an open file.
using RequestData = std::variant<std::monostate, Record, std::string_view, FileBody>;

struct RequestArgs {
    std::string method = "GET";
    RequestData data{};
    std::optional<Record> json{};
    std::optional<http::HeaderMap> headers{};          // none or empty: the shared default headers
    std::optional<std::chrono::milliseconds> timeout{};  // none: the request time-out
    std::optional<std::chrono::milliseconds> limit{};    // none: the request limit
    bool auth = true;                                 // put the token into the headers
    bool follow_redirects = true;
    std::function<bool()> abandon{};  // polled while the request runs: true gives it up (HttpError)
};

class API {
public:
    // The process's client, built (health wait and sign-in) on first use. Thread-safe; the
    // object is stored only once its constructor has returned.
    static API& get_instance();
    // Makes a client rebuilt from `snapshot` the process's client, without a sign-in: a child
    // program started by the agent goes on with its parent's token. Throws Error when the
    // process already has its client.
    static API& adopt_instance(const ClientSnapshot& snapshot);
    // The process's client when it has been built or adopted, else nullptr; never builds one.
    static API* instance();
    // Options for get_instance and from_snapshot; set them before either is first used.
    static void set_default_options(ApiOptions options);
    static ApiOptions default_options();
    // Tells this process's waits for the backend whether the process is stopping (the agent's
    // processes: a stop signal, or the master's request to finish). A stopping process does not
    // wait for the backend: a health wait that finds it down, and a stop that comes during a
    // probe or a sign-in, end the sign-in with Interrupted. Unset: a SIGINT or SIGTERM reaching
    // the waiting main thread while the signal has its default action.
    static void set_stop_check(std::function<bool()> check);
    static std::function<bool()> stop_check();
    // Ends every request this process sends, on whichever thread, once it returns true: the
    // request throws Interrupted (a log post, HttpError). Unset: the stop check. (The task
    // queue has its own: a stop signal must not cut the uploads it runs for stopping cameras.)
    static void set_abandon_check(std::function<bool()> check);
    static std::function<bool()> abandon_check();

    // Waits for the backend, signs in and prints "[+] API initiated.". A refused sign-in
    // prints its error line and throws ProcessExit{1}; a stop while it waits, Interrupted.
    API();
    explicit API(ApiOptions options);
    // A copy shares nothing with its original and runs no step of the constructor.
    API(const API& other);
    API& operator=(const API&) = delete;

    // A working client rebuilt from a snapshot, without a sign-in or any console line.
    static API from_snapshot(const ClientSnapshot& snapshot);
    static API from_snapshot(const ClientSnapshot& snapshot, ApiOptions options);
    ClientSnapshot snapshot() const;

    // One health probe: true when /health answers with a status below 400.
    bool is_host_up();
    // Waits until the backend is up; Interrupted when the process stops (set_stop_check).
    void handshake();
    // One request with the token; after a 401 one renewed sign-in and one re-send. Every
    // reply comes back whatever its status; HttpError when no reply was obtained, Interrupted
    // when the process's abandon check ended it.
    HttpReply send_request(const std::string& url, RequestArgs args = {});

    // ---- records and reports ----
    Record logged_user();
    Record get_weights();
    Record get_cameras();
    Record get_camera(const Record& id);
    // `abandon` as in RequestArgs: a heartbeat that its sender no longer waits for.
    void ping_camera_processing(const Record& id, std::function<bool()> abandon = {});
    // Cached per client: a 2xx reply for good, any other JSON reply for a short while.
    Record get_object(const Record& object_id);
    void register_instance();
    // The three reports throw BackendRefused when the backend answers outside 2xx.
    void register_event(const Record& organization_id, const Record& location_id,
                        const Record& camera_id, const Record& img_url,
                        const Record& preview_img_url, const Record& data,
                        const Record& captured_at);
    void register_violation(const Record& organization_id, const Record& location_id,
                            const Record& camera_id, const Record& img_url,
                            const Record& preview_img_url, const Record& footage_preview,
                            const Record& data, const Record& captured_at);
    void register_object_count(const Record& organization_id, const Record& location_id,
                               const Record& camera_id, const Record& data);
    void send_available_resource(const Record& data);

    // ---- uploads and logs ----
    // `source`: a text (path of a local file) or a binary value (the bytes). Throws
    // BackendRefused when no address is given or storage refuses; the local file is removed
    // (with `delete_source`) only after storage accepted it.
    void s3_upload_file(const Record& source, const std::string& destination_path,
                        const std::string& content_type, bool delete_source = false);
    // Posts one log record; the reply is returned unexamined (no 401 handling). `abandon`, when
    // set, ends the post as the abandon check does (the log thread's own stop).
    HttpReply send_log(const Record& log_data, std::function<bool()> abandon = {});

    // How the replies above are read. The sign-in reply: "Bearer <token>", or "" when it holds
    // none; a refusal prints its error line and throws ProcessExit{1}. The user record: its
    // organization_id (null when absent). The presigned reply: the upload address, or
    // BackendRefused when it gives none.
    static std::string read_sign_in_reply(const HttpReply& reply);
    static Record read_user_organization(const Record& user);
    static std::string read_presigned_reply(const Record& presigned, const std::string& destination_path, long status);

    const std::string& endpoint() const { return endpoint_; }
    std::string auth_token() const;
    http::HeaderMap default_headers() const;

    class StopWatch;  // one wait for the backend, and whether the process stops meanwhile

private:
    struct Bare {};
    API(Bare, ApiOptions options);

    void handshake(const StopWatch& watch);
    std::string get_auth_token();
    bool verify_auth(const HttpReply& response);
    bool probe_health(const std::function<bool()>& abandon);
    Record get_s3_presigned_url(const std::string& key, const std::string& content_type,
                                long* status);
    void post_report(const std::string& path, const Record& form, std::string_view what);
    std::string url(std::string_view path) const { return endpoint_ + std::string(path); }

    ApiOptions options_;
    std::string endpoint_;
    mutable std::mutex state_mutex_;  // the token and the shared headers
    std::string auth_token_;
    http::HeaderMap default_headers_;

    struct CachedObject {
        Record value;
        std::optional<std::chrono::steady_clock::time_point> expires;  // none: for good
    };
    struct RecordLess {
        bool operator()(const Record& a, const Record& b) const { return a < b; }
    };
    mutable std::mutex cache_mutex_;
    std::map<Record, CachedObject, RecordLess> mapped_objects_to_weights_;

    static std::mutex instance_mutex_;
    static std::unique_ptr<API> instance_;
};

}  // namespace tavik
