#pragma once
// The test backend: every REST endpoint the agent uses, answered from a seed, with token
// checking, presigned uploads into its own storage, scripted replies and a request record.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/testbackend/codings.hpp"
#include "tools/testbackend/json.hpp"
#include "tools/testbackend/recorder.hpp"
#include "tools/testbackend/script.hpp"

namespace tavik::testbackend {

class Backend;

// One incoming request as a route handler sees it.
struct Call {
    const httplib::Request& req;
    std::string param;  // the route's {id} or {key...}, percent-decoded
    Pairs form;         // the form body's pairs, in order (empty unless form-encoded)
    std::string user;   // email of the token's user (authorised routes)
};

struct Route {
    std::string_view method;
    std::string_view pattern;  // "{id}" matches one raw segment, "{rest}" the remainder
    bool authorised;
    Reply (Backend::*handler)(const Call&);

    std::string name() const;
};

// The route of a method and raw path, with its parameter decoded; nullptr when none.
const Route* match_route(std::string_view method, std::string_view raw_path, std::string& param);
const std::vector<Route>& route_table();

class Backend {
public:
    explicit Backend(std::string base_url);

    // Replaces the seed; "{base}" inside any text becomes the backend's own address.
    void set_seed(Json seed);
    void set_static_dir(std::filesystem::path dir);

    // Every request: control calls under /__control/, all else recorded and answered.
    void handle(const httplib::Request& req, httplib::Response& res);
    // A request whose body is read here (PUT /storage/): at the pace its script's read_rate
    // asks for, then handled as any other.
    void handle_reading(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
    // Ends waits and delays so the server can stop at once.
    void stop();

    // Route handlers (the defaults; scripts come first).
    Reply health(const Call&);
    Reply sign_in(const Call&);
    Reply user(const Call&);
    Reply weights(const Call&);
    Reply cameras(const Call&);
    Reply camera(const Call&);
    Reply camera_ping(const Call&);
    Reply object(const Call&);
    Reply accepted(const Call&);
    Reply presign(const Call&);
    Reply storage_put(const Call&);
    Reply static_file(const Call&);

private:
    struct StoredObject {
        std::string bytes;
        std::string content_type;
        int puts = 0;
    };

    void handle_api(const httplib::Request& req, httplib::Response& res);
    void handle_control(const httplib::Request& req, httplib::Response& res);
    Reply run_route(const Route& route, const Call& call);
    Json record_of(const httplib::Request& req, const Route* route, const Pairs& form) const;
    // Email of the user whose token the request carries, or nullopt.
    std::optional<std::string> token_user(const httplib::Request& req) const;
    // Sleeps, but returns early when the backend stops.
    void pause(std::chrono::milliseconds ms);
    // Waits until a test releases held requests (or the backend stops).
    void hold();
    Json seed_copy() const;

    // Control operations.
    Reply control_script(const httplib::Request& req);
    Reply control_requests(const httplib::Request& req, bool wait);
    Reply control_storage(const httplib::Request& req);
    Reply control_token(const httplib::Request& req, bool expire);
    Reply control_seed(const httplib::Request& req);
    Reply control_reset();
    Reply control_routes();
    Reply control_release();

    const std::string base_url_;
    Recorder recorder_;
    ScriptStore scripts_;

    mutable std::mutex mu_;
    std::condition_variable stopping_cv_;
    bool stopping_ = false;
    std::uint64_t releases_ = 0;  // held requests answer once this moves
    std::size_t held_ = 0;
    Json seed_ = Json::object();
    std::filesystem::path static_dir_;
    std::map<std::string, std::string> tokens_;  // valid token → user email
    int tokens_issued_ = 0;
    std::map<std::string, std::string> signatures_;  // presign signature → storage key
    std::map<std::string, StoredObject> storage_;
};

}  // namespace tavik::testbackend
