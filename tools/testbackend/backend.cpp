// Request dispatch: record, then a scripted reply or the route's default, then the wire.
#include "tools/testbackend/backend.hpp"

#include <strings.h>

#include "tools/testbackend/reply.hpp"

namespace tavik::testbackend {
namespace {

// cpp-httplib adds the connection's addresses to the request headers; they were never sent.
bool is_pseudo_header(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

bool content_type_is(const httplib::Request& req, std::string_view type) {
    const std::string value = req.get_header_value("Content-Type");
    return value.size() >= type.size() && strncasecmp(value.c_str(), type.data(), type.size()) == 0;
}

void substitute(Json& j, const std::string& from, const std::string& to) {
    if (j.is_string()) {
        std::string s = j.get<std::string>();
        for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
            s.replace(pos, from.size(), to);
        j = s;
    } else if (j.is_structured()) {
        for (auto& item : j) substitute(item, from, to);
    }
}

}  // namespace

Backend::Backend(std::string base_url) : base_url_(std::move(base_url)) {}

void Backend::set_seed(Json seed) {
    if (!seed.is_object()) throw std::invalid_argument("the seed must be a JSON object");
    substitute(seed, "{base}", base_url_);
    std::lock_guard lock(mu_);
    seed_ = std::move(seed);
}

void Backend::set_static_dir(std::filesystem::path dir) {
    std::lock_guard lock(mu_);
    static_dir_ = std::move(dir);
}

Json Backend::seed_copy() const {
    std::lock_guard lock(mu_);
    return seed_;
}

void Backend::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    stopping_cv_.notify_all();
    recorder_.stop();
}

void Backend::pause(std::chrono::milliseconds ms) {
    std::unique_lock lock(mu_);
    stopping_cv_.wait_for(lock, ms, [this] { return stopping_; });
}

void Backend::hold() {
    std::unique_lock lock(mu_);
    const std::uint64_t at = releases_;
    ++held_;
    stopping_cv_.wait(lock, [&] { return stopping_ || releases_ != at; });
    --held_;
}

std::optional<std::string> Backend::token_user(const httplib::Request& req) const {
    std::lock_guard lock(mu_);
    if (!seed_.value("check_tokens", true)) return std::string();
    const std::string auth = req.get_header_value("Authorization");
    static constexpr std::string_view kBearer = "Bearer ";
    if (auth.rfind(kBearer, 0) != 0) return std::nullopt;
    const auto it = tokens_.find(auth.substr(kBearer.size()));
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
}

Json Backend::record_of(const httplib::Request& req, const Route* route, const Pairs& form) const {
    const auto q = req.target.find('?');
    Json r = Json::object();
    r["method"] = req.method;
    r["target"] = req.target;
    r["path"] = req.path;
    r["query"] = q == std::string::npos ? "" : req.target.substr(q + 1);
    r["route"] = route ? route->name() : "";
    Json headers = Json::array();
    for (const auto& [name, value] : req.headers)
        if (!is_pseudo_header(name)) headers.push_back(Json::array({name, value}));
    r["headers"] = std::move(headers);
    r["body"] = base64_encode(req.body);
    r["size"] = req.body.size();
    if (content_type_is(req, "application/json")) {
        Json parsed = Json::parse(req.body, nullptr, false);
        if (!parsed.is_discarded()) r["json"] = std::move(parsed);
    }
    if (content_type_is(req, "application/x-www-form-urlencoded")) {
        Json pairs = Json::array();
        for (const auto& [k, v] : form) pairs.push_back(Json::array({k, v}));
        r["form"] = std::move(pairs);
    }
    return r;
}

void Backend::handle_reading(const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader) {
    const std::string raw_path = req.target.substr(0, req.target.find('?'));
    std::string param;
    std::vector<std::string> keys = {req.method + " " + raw_path};
    if (const Route* route = match_route(req.method, raw_path, param)) keys.push_back(route->name());
    const auto scripted = scripts_.peek(keys);
    const std::size_t rate = scripted ? scripted->read_rate : 0;
    const std::optional<std::size_t> early = scripted ? scripted->answer_after : std::nullopt;
    std::string body;
    const auto start = std::chrono::steady_clock::now();
    bool whole = true;
    if (!early || *early > 0) {
        whole = reader([&](const char* data, std::size_t length) {
            body.append(data, length);
            // Storage that answers before it has the whole body: it stops reading here.
            if (early && body.size() >= *early) return false;
            if (rate == 0) return true;
            // Storage on a slow link: the next read waits until the bytes so far are due.
            const auto due = start + std::chrono::milliseconds(body.size() * 1000 / rate);
            pause(std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now()));
            std::lock_guard lock(mu_);
            return !stopping_;
        });
    }
    if (!whole && !early) return;  // the client left (or the backend stops): nothing to answer
    httplib::Request read = req;
    read.body = std::move(body);
    handle(read, res);
    if (!early) return;
    // The answer goes out whole, then the connection is shut: the body's unread rest must not
    // be taken for a next request.
    std::string answer = std::move(res.body);
    res.body.clear();
    const std::string type = res.has_header("Content-Type") ? res.get_header_value("Content-Type") : "text/plain";
    res.set_header("Connection", "close");
    res.set_chunked_content_provider(type, [req, answer = std::move(answer)](std::size_t, httplib::DataSink& sink) {
        if (!answer.empty()) sink.write(answer.data(), answer.size());
        sink.done();
        drop_connection(req);
        return true;
    });
}

void Backend::handle(const httplib::Request& req, httplib::Response& res) {
    if (req.target.rfind("/__control/", 0) == 0)
        handle_control(req, res);
    else
        handle_api(req, res);
}

// A route that fails answers 500 with the reason, and the request is still recorded.
Reply Backend::run_route(const Route& route, const Call& call) {
    try {
        return (this->*route.handler)(call);
    } catch (const std::exception& e) {
        return Reply::json(500, Json{{"message", e.what()}});
    }
}

void Backend::handle_api(const httplib::Request& req, httplib::Response& res) {
    const std::string raw_path = req.target.substr(0, req.target.find('?'));
    std::string param;
    const Route* route = match_route(req.method, raw_path, param);
    const Pairs form =
        content_type_is(req, "application/x-www-form-urlencoded") ? parse_form(req.body) : Pairs{};

    // A script for this very path wins over one for the route.
    std::vector<std::string> keys = {req.method + " " + raw_path};
    if (route) keys.push_back(route->name());
    const std::optional<Reply> scripted = scripts_.take(keys);

    Reply reply;
    if (scripted && scripted->status) {
        reply = *scripted;
    } else {
        Reply fallback;
        if (!route) {
            fallback = Reply::json(404, Json{{"message", "no such route"}});
        } else {
            std::optional<std::string> user;
            if (route->authorised) user = token_user(req);
            if (route->authorised && !user)
                fallback = Reply::json(401, Json{{"message", "Unauthenticated."}});
            else
                fallback = run_route(*route, Call{req, param, form, user.value_or("")});
        }
        reply = scripted ? scripted->over(std::move(fallback)) : std::move(fallback);
    }

    // Recorded once the route has done its work (a stored object, an issued token), so a test
    // that waited for the request finds its effects; but before a scripted delay, so a client
    // that gives up still left its trace.
    Json record = record_of(req, route, form);
    record["status"] = reply.close ? 0 : reply.status.value_or(200);
    record["scripted"] = scripted.has_value();
    recorder_.add(std::move(record));

    if (reply.hold) hold();
    if (reply.delay_ms > 0) pause(std::chrono::milliseconds(reply.delay_ms));
    if (reply.close) {
        drop_connection(req);
        res.status = 500;
        return;
    }
    write_reply(req, res, reply);
}

}  // namespace tavik::testbackend
