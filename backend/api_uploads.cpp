// Presigned uploads to object storage and log posts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "backend/api.hpp"
#include "common/unique_fd.hpp"

namespace tavik {

// Uploads a local file or a block of bytes to object storage in two steps, and posts log records
// to the backend. An upload first asks the backend for a signed address, then sends the content
// there with PUT, and removes the local file only once storage has accepted it. Both of those
// exchanges go through send_request, while a log post performs its own request and so neither
// renews the sign-in nor throws Interrupted.
Record API::get_s3_presigned_url(const std::string& key, const std::string& content_type, long* status) {
    Record form = Record::object();
    form["key"] = key;
    form["content_type"] = content_type;
    const auto reply = send_request(url("/s3/generate/presigned-url"), {.method = "POST", .data = form});
    *status = reply.status;
    return reply.json();
}

std::string API::read_presigned_reply(const Record& presigned, const std::string& destination_path, long status) {
    if (!presigned.is_object()) throw ValueError("presigned address reply is not a key-value record");
    const auto it = presigned.find("url");
    // An address is accepted whatever the reply's status; a missing, non-text or empty one is a
    // refusal.
    if (it == presigned.end() || !it->is_string() || it->get<std::string>().empty()) {
        // Nothing stored: the caller must know, and a clip file stays for a later attempt.
        throw BackendRefused(fmt::format("no upload address for {} (HTTP {})", destination_path, status), status);
    }
    return it->get<std::string>();
}

void API::s3_upload_file(const Record& source, const std::string& destination_path,
                         const std::string& content_type, bool delete_source) {
    if (!source.is_string() && !source.is_binary()) {
        throw ValueError("upload source must be a file path or bytes");
    }
    long presign_status = 0;
    const std::string address = read_presigned_reply(
        get_s3_presigned_url(destination_path, content_type, &presign_status), destination_path, presign_status);

    // A redirect is not followed: the bytes go to the address the backend signed, or nowhere.
    RequestArgs put{.method = "PUT",
                    .headers = http::HeaderMap{{"Content-Type", content_type}},
                    .limit = options_.upload_limit,
                    .auth = false,
                    .follow_redirects = false};
    // Declared out here because FileBody carries only the number: the descriptor must stay open
    // until send_request returns, a re-send included.
    UniqueFd file;
    if (source.is_string()) {
        const std::string path = source.get<std::string>();
        file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file.valid()) throw Error(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
        struct stat st {};
        // Checked on the open descriptor, so the file tested is the file sent; a directory opens
        // for reading but fails here.
        if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw Error(fmt::format("not a file: {}", path));
        put.data = FileBody{file.get()};
    } else {
        const auto& bytes = source.get_binary();
        put.data = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    // Passing its own headers with auth off keeps the bearer token out of the request to storage.
    const auto reply = send_request(address, std::move(put));
    if (!reply.ok()) {
        throw BackendRefused(fmt::format("upload of {} refused: HTTP {}", destination_path, reply.status),
                             reply.status);
    }

    if (delete_source && source.is_string()) {
        const std::string path = source.get<std::string>();
        struct stat st {};
        // A file that is already gone, or is not a regular one, is passed over. When unlink fails
        // the upload has already been accepted, so this error does not mean that the bytes are
        // missing from storage.
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) != 0) {
            throw Error(fmt::format("cannot remove {}: {}", path, std::strerror(errno)));
        }
    }
}

HttpReply API::send_log(const Record& log_data, std::function<bool()> abandon) {
    http::Request req;
    req.method = "POST";
    req.url = url("/app-logs");
    {
        // The shared headers are refreshed and copied under the lock, as in send_request; the
        // exchange itself runs unlocked.
        std::lock_guard lock(state_mutex_);
        default_headers_.set("Authorization", auth_token_);
        req.headers = default_headers_;
    }
    const std::string body = http::form_body(log_data);
    req.body = http::Body::form(body);
    req.timeout = options_.request_timeout;
    req.limit = options_.request_limit;
    // An HttpError either way: whoever logged must not receive a stop.
    req.abandon = [process = abandon_check(), own = std::move(abandon)] {
        return (process && process()) || (own && own());
    };
    // The HTTP client's records of this post reach the handlers like any other; afterwards its
    // logger holds back everything below WARNING.
    http::set_logger_level(0);
    try {
        auto reply = http::perform(req);
        http::set_logger_level(30);
        return reply;
    } catch (...) {
        // Both ways out set the level to 30, not to the one that stood before, and any exception
        // passes on unchanged.
        http::set_logger_level(30);
        throw;
    }
}

}  // namespace tavik
