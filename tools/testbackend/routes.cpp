// The backend's REST routes and their default replies, taken from the seed.
#include <fstream>
#include <random>
#include <sstream>

#include "tools/testbackend/backend.hpp"

namespace tavik::testbackend {
namespace {

// Identifiers in the seed may be texts or numbers; requests carry their text.
std::string id_text(const Json& id) {
    // dump() would put quotes around a text, so only other values go through it: the number 7 and
    // the text "7" both give 7.
    return id.is_string() ? id.get<std::string>() : id.dump();
}

// A list of the seed by reference (an empty one when absent).
const Json& seed_list(const Json& seed, const char* key) {
    // Static, because callers receive a reference that must outlive this call. Otherwise the
    // result points into the seed itself, so callers keep mu_ locked while they use it.
    static const Json empty = Json::array();
    const auto it = seed.find(key);
    return it != seed.end() && it->is_array() ? *it : empty;
}

// The pointer refers into `list`, so it is good only while that list is unchanged; callers copy
// the item into a Reply before they release mu_. With duplicate ids the first one wins.
const Json* find_by_id(const Json& list, const std::string& id) {
    for (const auto& item : list)
        if (item.is_object() && item.contains("id") && id_text(item.at("id")) == id) return &item;
    return nullptr;
}

// The first of repeated keys wins. An absent key gives an empty text, which presign() treats like
// an empty value.
std::string form_value(const Pairs& form, std::string_view key) {
    for (const auto& [k, v] : form)
        if (k == key) return v;
    return {};
}

std::string random_hex(std::size_t bytes) {
    // One generator per thread, so concurrent callers need no lock around it.
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        const auto b = static_cast<unsigned>(gen() & 0xFF);
        // High half first: 0xA7 becomes "a7". Each byte gives two digits, so 16 bytes make 32
        // characters.
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

std::string content_type_for(const std::string& path) {
    const auto dot = path.rfind('.');
    // Only the text after the last dot counts, and case matters: "coco.names" is text/plain,
    // "A.JSON" falls through to the binary type.
    const std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
    if (ext == "json") return "application/json";
    if (ext == "txt" || ext == "names") return "text/plain";
    if (ext == "html") return "text/html";
    return "application/octet-stream";
}

// A path below `root` named by a request, or nullopt when it would leave it.
std::optional<std::filesystem::path> confined(const std::filesystem::path& root, const std::string& rel) {
    // An absolute `rel` has to be refused here, because joining it with operator/ would discard
    // `root` altogether.
    if (root.empty() || rel.empty() || rel.front() == '/') return std::nullopt;
    const std::filesystem::path p(rel);
    // Compares whole path components, so "a..b/c" is accepted and "a/../b" is not.
    for (const auto& part : p)
        if (part == "..") return std::nullopt;
    return root / p;
}

Reply not_found(std::string_view what) {
    return Reply::json(404, Json{{"message", std::string(what) + " not found"}});
}

}  // namespace

std::string Route::name() const {
    return std::string(method) + " " + std::string(pattern);
}

const std::vector<Route>& route_table() {
    // Static, so the Route pointers that match_route() returns stay valid after the call.
    static const std::vector<Route> table = {
        {"GET", "/health", false, &Backend::health},
        {"POST", "/admin/token/generate", false, &Backend::sign_in},
        {"GET", "/user", true, &Backend::user},
        {"GET", "/organizations/weights", true, &Backend::weights},
        {"GET", "/cameras", true, &Backend::cameras},
        {"GET", "/cameras/{id}", true, &Backend::camera},
        {"POST", "/cameras/ping/{id}", true, &Backend::camera_ping},
        {"GET", "/objects/{id}", true, &Backend::object},
        {"POST", "/instances", true, &Backend::accepted},
        {"POST", "/event-logs", true, &Backend::accepted},
        {"POST", "/violation-logs", true, &Backend::accepted},
        {"POST", "/object-count-logs", true, &Backend::accepted},
        {"POST", "/resources/{id}", true, &Backend::accepted},
        {"POST", "/app-logs", true, &Backend::accepted},
        {"POST", "/s3/generate/presigned-url", true, &Backend::presign},
        {"PUT", "/storage/{rest}", false, &Backend::storage_put},
        {"GET", "/static/{rest}", false, &Backend::static_file},
    };
    return table;
}

// The first row that fits wins, and `param` is written only on a match. GET /cameras/ping/3 finds
// no route: the GET row for "/cameras/{id}" would need "ping/3" as its id, and the ping row wants
// POST.
const Route* match_route(std::string_view method, std::string_view raw_path, std::string& param) {
    // HEAD requests share the GET rows; the table has none of their own.
    if (method == "HEAD") method = "GET";
    for (const auto& route : route_table()) {
        if (route.method != method) continue;
        std::string_view pattern = route.pattern;
        const auto brace = pattern.find('{');
        if (brace == std::string_view::npos) {
            if (raw_path == pattern) {
                param.clear();
                return &route;
            }
            continue;
        }
        // Patterns hold one parameter, at their end.
        const auto prefix = pattern.substr(0, brace);
        if (raw_path.substr(0, prefix.size()) != prefix) continue;
        const auto raw_param = raw_path.substr(prefix.size());
        // An {id} is one path segment, whereas {rest} may span several, such as "a/b.jpg" under
        // /storage/.
        if (pattern.substr(brace) == "{id}" && raw_param.find('/') != std::string_view::npos) continue;
        // Decoded only after the slash test, so an escaped slash stays inside an id: "a%2Fb"
        // passes as one segment and becomes "a/b".
        param = percent_decode(raw_param, false);
        return &route;
    }
    return nullptr;
}

Reply Backend::health(const Call&) {
    return Reply::json(200, Json::object());
}

Reply Backend::sign_in(const Call& call) {
    // With exceptions turned off, malformed text yields a discarded value, which is not an object
    // and so gets the same 422 as a JSON list.
    const Json body = Json::parse(call.req.body, nullptr, false);
    if (!body.is_object())
        return Reply::json(422, Json{{"message", "The sign-in body must be a JSON object."}});
    // A missing or non-text email becomes empty, and the loop below never accepts an empty one, so
    // such a request ends in 401.
    const std::string email = body.value("email", Json()).is_string() ? body.at("email").get<std::string>() : "";
    const std::string password =
        body.value("password", Json()).is_string() ? body.at("password").get<std::string>() : "";
    std::lock_guard lock(mu_);
    for (const auto& u : seed_list(seed_, "users")) {
        if (u.value("email", std::string()) == email && !email.empty() &&
            u.value("password", std::string()) == password) {
            // Signing in again adds another token and leaves the earlier one in place.
            const std::string token = "T" + std::to_string(++tokens_issued_);
            tokens_[token] = email;
            return Reply::json(200, Json{{"token", token}});
        }
    }
    return Reply::json(401, Json{{"message", "Invalid credentials"}});
}

Reply Backend::user(const Call& call) {
    std::lock_guard lock(mu_);
    for (const auto& u : seed_list(seed_, "users")) {
        if (u.value("email", std::string()) != call.user) continue;
        // A user's "record" in the seed is sent whole; without it a small reply is built from the
        // email and the seed's organization_id, which is null when the seed has none.
        if (u.contains("record")) return Reply::json(200, u.at("record"));
        return Reply::json(200, Json{{"email", call.user}, {"organization_id", seed_.value("organization_id", Json())}});
    }
    return not_found("user");
}

Reply Backend::weights(const Call&) {
    std::lock_guard lock(mu_);
    return Reply::json(200, seed_list(seed_, "weights"));
}

Reply Backend::cameras(const Call&) {
    std::lock_guard lock(mu_);
    return Reply::json(200, seed_list(seed_, "cameras"));
}

Reply Backend::camera(const Call& call) {
    std::lock_guard lock(mu_);
    if (const Json* cam = find_by_id(seed_list(seed_, "cameras"), call.param))
        return Reply::json(200, *cam);
    return not_found("camera");
}

Reply Backend::camera_ping(const Call&) {
    return Reply::empty(200);
}

Reply Backend::object(const Call& call) {
    std::lock_guard lock(mu_);
    if (const Json* obj = find_by_id(seed_list(seed_, "objects"), call.param))
        return Reply::json(200, *obj);
    return not_found("object");
}

Reply Backend::accepted(const Call&) {
    return Reply::json(200, Json::object());
}

// Hands out an upload URL whose random signature is tied to the key. storage_put() later looks the
// signature up and compares the key with the path, so the key is stored unencoded here:
// match_route() has decoded the path by then.
Reply Backend::presign(const Call& call) {
    const std::string key = form_value(call.form, "key");
    if (key.empty()) return Reply::json(422, Json{{"message", "The key field is required."}});
    const std::string sig = random_hex(16);
    {
        std::lock_guard lock(mu_);
        signatures_[sig] = key;
    }
    return Reply::json(200, Json{{"url", base_url_ + "/storage/" + percent_encode(key, "/") + "?sig=" + sig}});
}

Reply Backend::storage_put(const Call& call) {
    const std::string sig = call.req.has_param("sig") ? call.req.get_param_value("sig") : "";
    std::lock_guard lock(mu_);
    // An unknown signature and one issued for another key both get 403. A match is not used up, so
    // the same URL can be put to repeatedly.
    const auto it = signatures_.find(sig);
    if (it == signatures_.end() || it->second != call.param)
        return Reply::json(403, Json{{"message", "Signature does not match"}});
    // Creates the entry on the first upload. Later ones replace the bytes and type, while `puts`
    // goes on counting.
    auto& object = storage_[call.param];
    object.bytes = call.req.body;
    object.content_type = call.req.get_header_value("Content-Type");
    ++object.puts;
    return Reply::empty(200);
}

Reply Backend::static_file(const Call& call) {
    std::filesystem::path dir;
    {
        std::lock_guard lock(mu_);
        const Json files = seed_.value("static", Json::object());
        // Documents in the seed take precedence over files of the same name on disk.
        if (files.is_object() && files.contains(call.param)) {
            const Json& doc = files.at(call.param);
            // A text is sent as it stands, typed by its extension; other values are serialized and
            // typed as JSON whatever the name ends in.
            Reply r = doc.is_string() ? Reply::empty(200) : Reply::json(200, doc);
            if (doc.is_string()) {
                r.body = doc.get<std::string>();
                r.content_type = content_type_for(call.param);
            }
            return r;
        }
        // Copied under the lock so that the disk is read without holding up other requests.
        dir = static_dir_;
    }
    const auto path = confined(dir, call.param);
    // Refused paths, directories and absent files all give the same 404.
    if (!path || !std::filesystem::is_regular_file(*path)) return not_found("file");
    std::ifstream in(*path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    Reply r = Reply::empty(200);
    r.body = bytes.str();
    r.content_type = content_type_for(call.param);
    return r;
}

}  // namespace tavik::testbackend
