// The control endpoints under /__control/, through which tests script, read and reset.
#include <stdexcept>

#include "tools/testbackend/backend.hpp"
#include "tools/testbackend/reply.hpp"

namespace tavik::testbackend {
namespace {

Json parse_body(const httplib::Request& req) {
    // Parsed without exceptions, so a bad body gets this short message, which handle_control sends
    // back with a 400.
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded()) throw std::invalid_argument("the body is not JSON");
    return body;
}

std::string param_or(const httplib::Request& req, const char* name, std::string fallback = {}) {
    return req.has_param(name) ? req.get_param_value(name) : fallback;
}

long long number_param(const httplib::Request& req, const char* name, long long fallback) {
    if (!req.has_param(name)) return fallback;
    try {
        return std::stoll(req.get_param_value(name));
    } catch (const std::exception&) {
        // Covers both text that is no number and one too large for long long, and names the
        // parameter at fault.
        throw std::invalid_argument(std::string("parameter ") + name + " must be a number");
    }
}

// Parameters the query leaves out stay empty, and `since` becomes 0.
RequestFilter filter_of(const httplib::Request& req) {
    RequestFilter f;
    f.route = param_or(req, "route");
    f.path = param_or(req, "path");
    f.method = param_or(req, "method");
    f.since = number_param(req, "since", 0);
    return f;
}

}  // namespace

// Picks the operation by exact path and method; a known path with the wrong method falls through
// to the 404. Control calls never reach handle_api, so a test's own queries do not appear in the
// request record.
void Backend::handle_control(const httplib::Request& req, httplib::Response& res) {
    const std::string path = req.target.substr(0, req.target.find('?'));
    const std::string& m = req.method;
    Reply reply;
    try {
        if (path == "/__control/script" && m == "POST")
            reply = control_script(req);
        else if (path == "/__control/script" && m == "GET")
            reply = Reply::json(200, scripts_.pending());
        else if (path == "/__control/routes" && m == "GET")
            reply = control_routes();
        else if (path == "/__control/requests" && m == "GET")
            reply = control_requests(req, false);
        else if (path == "/__control/wait" && m == "GET")
            reply = control_requests(req, true);
        else if (path == "/__control/release" && m == "POST")
            reply = control_release();
        else if (path == "/__control/reset" && m == "POST")
            reply = control_reset();
        else if (path == "/__control/storage" && m == "GET")
            reply = control_storage(req);
        else if (path == "/__control/token" && m == "GET")
            reply = control_token(req, false);
        else if (path == "/__control/token/expire" && m == "POST")
            reply = control_token(req, true);
        else if (path == "/__control/seed" && (m == "GET" || m == "PUT" || m == "POST"))
            reply = control_seed(req);
        else
            reply = Reply::json(404, Json{{"error", "no control route " + m + " " + path}});
    } catch (const std::exception& e) {
        // The operations report bad input by throwing, and it all becomes a 400 here. The reply is
        // written only after the try block, so a failed operation sends nothing of its own.
        reply = Reply::json(400, Json{{"error", e.what()}});
    }
    write_reply(req, res, reply);
}

Reply Backend::control_script(const httplib::Request& req) {
    const Json body = parse_body(req);
    if (!body.is_object() || !body.contains("route") || !body.at("route").is_string())
        throw std::invalid_argument("expected {\"route\": \"METHOD /path\", \"replies\": [...]}");
    if (!body.contains("replies")) throw std::invalid_argument("missing \"replies\"");
    // handle_api looks for a script under the method and raw path first, then under the route's
    // name, so the text given here should take one of those two forms.
    scripts_.push(body.at("route").get<std::string>(), body.at("replies"));
    return Reply::json(200, scripts_.pending());
}

Reply Backend::control_requests(const httplib::Request& req, bool wait) {
    const RequestFilter filter = filter_of(req);
    if (!wait) return Reply::json(200, recorder_.list(filter));
    const auto count = static_cast<std::size_t>(number_param(req, "count", 1));
    const auto timeout = std::chrono::milliseconds(number_param(req, "timeout_ms", 5000));
    const Json found = recorder_.wait(filter, count, timeout);
    // A timeout answers 408 but still carries the requests found so far, so a failing test can
    // show what did arrive.
    return Reply::json(found.size() >= count ? 200 : 408, found);
}

Reply Backend::control_routes() {
    Json list = Json::array();
    for (const auto& route : route_table())
        list.push_back({{"route", route.name()}, {"authorised", route.authorised}});
    return Reply::json(200, list);
}

Reply Backend::control_release() {
    std::size_t released = 0;
    {
        // hold() notes releases_ on entry and waits for it to change. A request parked at 4 wakes
        // when this makes it 5, while one that arrives later notes 5 and waits for the next
        // release. Releasing with nothing held therefore lets nobody through in advance.
        std::lock_guard lock(mu_);
        released = held_;
        ++releases_;
    }
    // Delays in pause() wait on the same condition variable, but their check looks only at
    // stopping_, so they go back to sleep.
    stopping_cv_.notify_all();
    return Reply::json(200, Json{{"released", released}});
}

// Clears the record, scripts, stored objects and presign signatures. The seed and the valid tokens
// stay, so a signed-in client remains signed in, and held requests are not released.
Reply Backend::control_reset() {
    recorder_.reset();
    scripts_.reset();
    std::lock_guard lock(mu_);
    storage_.clear();
    signatures_.clear();
    return Reply::json(200, Json::object());
}

Reply Backend::control_storage(const httplib::Request& req) {
    // Held until the reply is built, since the loop and the iterator below refer straight into
    // storage_.
    std::lock_guard lock(mu_);
    if (!req.has_param("key")) {
        Json list = Json::array();
        for (const auto& [key, object] : storage_)
            list.push_back({{"key", key}, {"content_type", object.content_type}, {"size", object.bytes.size()},
                            {"puts", object.puts}});
        return Reply::json(200, list);
    }
    const std::string key = req.get_param_value("key");
    const auto it = storage_.find(key);
    if (it == storage_.end()) return Reply::json(404, Json{{"error", "no object '" + key + "'"}});
    // Stored bytes may not be valid UTF-8, which JSON text requires, so the body travels as
    // base64.
    return Reply::json(200, Json{{"key", key},
                                 {"content_type", it->second.content_type},
                                 {"size", it->second.bytes.size()},
                                 {"puts", it->second.puts},
                                 {"body", base64_encode(it->second.bytes)}});
}

Reply Backend::control_token(const httplib::Request&, bool expire) {
    std::lock_guard lock(mu_);
    if (expire) {
        const std::size_t n = tokens_.size();
        // With token checking on, authorised routes now answer 401 to the old tokens.
        // tokens_issued_ is left alone, so "issued" still counts the expired ones.
        tokens_.clear();
        return Reply::json(200, Json{{"expired", n}});
    }
    // Made an array from the start, so that no tokens gives [] and not null.
    Json valid = Json::array();
    for (const auto& [token, email] : tokens_) valid.push_back({{"token", token}, {"email", email}});
    return Reply::json(200, Json{{"issued", tokens_issued_}, {"valid", valid}});
}

Reply Backend::control_seed(const httplib::Request& req) {
    // set_seed throws on anything but an object before it touches the old seed, so a refused one
    // changes nothing. It and seed_copy each lock mu_, so this method must not hold it. The reply
    // shows the seed with "{base}" already filled in.
    if (req.method != "GET") set_seed(parse_body(req));
    return Reply::json(200, seed_copy());
}

}  // namespace tavik::testbackend
