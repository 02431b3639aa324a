#include "tools/testbackend/reply.hpp"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "tools/testbackend/codings.hpp"

namespace tavik::testbackend {
namespace {

int port_of(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return -1;
}

bool is_content_type(const std::string& name) {
    return name.size() == 12 && strncasecmp(name.c_str(), "Content-Type", 12) == 0;
}

}  // namespace

void drop_connection(const httplib::Request& req) {
    // cpp-httplib does not hand the socket to handlers; find it by its two ports.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/self/fd"), closedir);
    if (!dir) return;
    while (const dirent* entry = readdir(dir.get())) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;
        struct stat st {};
        if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_storage local{}, peer{};
        socklen_t local_len = sizeof local, peer_len = sizeof peer;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
        if (port_of(local) == req.local_port && port_of(peer) == req.remote_port) {
            shutdown(static_cast<int>(fd), SHUT_RDWR);
            return;
        }
    }
}

void write_reply(const httplib::Request& req, httplib::Response& res, const Reply& reply) {
    (void)req;
    res.status = reply.status.value_or(200);
    std::string content_type = reply.content_type;
    for (const auto& [name, value] : reply.headers) {
        if (is_content_type(name))
            content_type = value;
        else
            res.set_header(name, value);
    }
    std::string body = reply.body.value_or(std::string());
    if (!reply.encoding.empty()) {
        body = content_encode(body, reply.encoding);
        res.set_header("Content-Encoding", reply.encoding);
    }
    if (body.empty()) {
        if (!content_type.empty()) res.set_header("Content-Type", content_type);
        res.body.clear();
        return;
    }
    // A provider with a known length is sent as it is: cpp-httplib compresses plain bodies on
    // its own when the client accepts a coding, which would hide what the test scripted.
    const std::size_t limit = std::min(reply.cut_after.value_or(body.size()), body.size());
    const bool cut = reply.cut_after.has_value();
    const std::size_t size = body.size();  // before the lambda takes the body
    const auto drip = std::chrono::milliseconds(reply.drip_ms);
    const std::size_t piece = reply.drip_ms > 0 ? reply.drip_bytes : body.size();
    res.set_content_provider(
        size, content_type.empty() ? "application/octet-stream" : content_type,
        [body = std::move(body), limit, cut, drip, piece](std::size_t offset, std::size_t length,
                                                          httplib::DataSink& sink) {
            // Past a cut, refusing to go on makes the server close the connection mid-body.
            if (offset >= limit) return !cut;
            if (drip.count() > 0 && offset > 0) {
                // A slow server: a pause before each later piece, cut short once the client left.
                const auto until = std::chrono::steady_clock::now() + drip;
                while (std::chrono::steady_clock::now() < until) {
                    if (!sink.is_writable()) return false;
                    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                        until - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
                }
            }
            sink.write(body.data() + offset, std::min({length, limit - offset, piece}));
            return true;
        });
}

}  // namespace tavik::testbackend
