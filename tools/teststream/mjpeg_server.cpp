/*
 * Serves an endless multipart picture stream from one accepting thread plus one thread per
 * connection. A connection's request head is first tried as a control call; otherwise its thread
 * loops, taking a numbered picture, framing it and sending it until a send fails or the server is
 * killed. Control calls change shared switches and the served size, which the streaming threads
 * read again for each frame, so a change reaches running streams. mutex_ guards the sockets,
 * threads and recorded requests, while size_mutex_ guards the served size and the scaled pictures.
 */
#include "tools/teststream/mjpeg_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

namespace tavik::testing {

namespace {

// send() may take only part of the data, so the rest is offered again until nothing is left.
// MSG_NOSIGNAL makes a closed peer a plain false here instead of a SIGPIPE that would end the
// process.
bool send_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const auto n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The value of `name` in a query text ("a=1&b=2"), or "".
std::string query_value(const std::string& query, const std::string& name) {
    std::size_t at = 0;
    // For "a=1&b=2" (7 characters) the pairs end at 3 and 7, so `at` goes 0, 4, 8 and the loop
    // stops. At 7 substr would still be valid and give an empty pair.
    while (at <= query.size()) {
        const auto end = std::min(query.find('&', at), query.size());
        const auto pair = query.substr(at, end - at);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) == name) return eq == std::string::npos ? "" : pair.substr(eq + 1);
        at = end + 1;
    }
    return "";
}

// A missing value and one that is no number both give 0, which resize takes as "as made".
int query_int(const std::string& query, const std::string& name) {
    const std::string v = query_value(query, name);
    return v.empty() ? 0 : std::atoi(v.c_str());
}

// Bytes that start like a JPEG picture but decode to nothing: the start marker, a run of
// bytes that are no marker segment, the end marker.
std::vector<uchar> garbage_picture(std::size_t size) {
    // The size asked for is kept, so a garbage part is as long as the picture it replaces; the
    // floor of 64 leaves room for both markers.
    std::vector<uchar> out(std::max<std::size_t>(size, 64), 0x5a);
    out[0] = 0xff;
    out[1] = 0xd8;
    out[out.size() - 2] = 0xff;
    out[out.size() - 1] = 0xd9;
    return out;
}

}  // namespace

// The size and the empty painter handed on matter only when `pictures` is empty, as picture_bytes
// prefers pictures_ to the painter.
MjpegServer::MjpegServer(int fps, std::vector<std::vector<uchar>> pictures, int port, const std::string& host)
    : MjpegServer(fps, {160, 120}, {}, port, host) {
    // Set before any client can connect: the listener accepts, but serving reads this first
    // only after the request head arrived, and a test connects only once construction returned.
    pictures_ = std::move(pictures);
}

std::vector<std::vector<uchar>> MjpegServer::video_pictures(const std::string& path, int count, int step,
                                                            int first) {
    cv::VideoCapture video(path, cv::CAP_FFMPEG);
    std::vector<std::vector<uchar>> out;
    cv::Mat frame;
    for (int i = 0; i < first && video.grab(); ++i) {
    }
    // `count` limits the pictures kept, not the frames read: with step 3 and count 2, frames 0 and
    // 3 after `first` are kept and reading stops there.
    for (int i = 0; (count < 0 || static_cast<int>(out.size()) < count) && video.read(frame); ++i) {
        if (i % step != 0) continue;
        out.emplace_back();
        cv::imencode(".jpg", frame, out.back());
    }
    return out;
}

MjpegServer::MjpegServer(int fps, cv::Size size, Painter painter, int port, const std::string& host)
    : fps_(fps), size_(size), painter_(painter ? std::move(painter) : Painter(&MjpegServer::picture)), host_(host) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // inet_pton takes only a dotted IPv4 address, so a host name such as "localhost" ends here
    // too.
    if (port < 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
        throw std::runtime_error("test MJPEG server: bad address " + host + ":" + std::to_string(port));
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    socklen_t len = sizeof addr;
    // SO_REUSEADDR has to be set before bind to have effect on it. getsockname then writes the
    // bound address back into addr, which is how port 0 turns into the real port.
    if (listen_fd_ < 0 || ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (listen_fd_ >= 0) ::close(listen_fd_);
        throw std::runtime_error("test MJPEG server: cannot listen on " + host + ":" + std::to_string(port));
    }
    port_ = ntohs(addr.sin_port);
    // Started last, because accept_loop uses listen_fd_ and the failures above throw with no
    // thread to join.
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined first, since it alone adds to threads_; after that the list can be walked
// without mutex_. Holding mutex_ here would deadlock, as serve() takes it before it ends.
MjpegServer::~MjpegServer() {
    kill();
    acceptor_.join();
    for (auto& t : threads_) t.join();
}

std::string MjpegServer::url() const { return "http://" + host_ + ":" + std::to_string(port_) + "/cam.mjpg"; }

void MjpegServer::kill() {
    // Only the first call acts, so the destructor may follow an explicit kill(). Setting dead_
    // before taking mutex_ is what accept_loop's second check relies on.
    if (dead_.exchange(true)) return;
    ::shutdown(listen_fd_, SHUT_RDWR);
    // serve() closes a socket and removes it from the list under this same lock, so no number in
    // the list can already belong to another file.
    std::lock_guard lock(mutex_);
    for (int fd : client_fds_) ::shutdown(fd, SHUT_RDWR);
}

int MjpegServer::open_connections() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(client_fds_.size());
}

std::vector<std::string> MjpegServer::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Grey levels run from 30 (n = 0) to 229 (n = 199) and start again at 30 for n = 200.
cv::Mat MjpegServer::picture(int n, cv::Size size) {
    return cv::Mat(size, CV_8UC3, cv::Scalar::all(n % 200 + 30));
}

void MjpegServer::resize(cv::Size size) {
    std::lock_guard lock(size_mutex_);
    // Asking for the current size again keeps the scaled pictures already made; a new size empties
    // every entry, and picture_bytes fills them again as needed.
    if (size == served_size_) return;
    served_size_ = size;
    resized_.assign(pictures_.size(), {});
}

std::vector<uchar> MjpegServer::picture_bytes(int n) {
    std::vector<uchar> jpeg;
    cv::Size size;
    {
        // Held through the scaling as well, so clients share one scaled copy of each picture and
        // resize() cannot clear the entry meanwhile. The painter below runs outside the lock,
        // possibly for several clients at once.
        std::lock_guard lock(size_mutex_);
        size = served_size_;
        if (!pictures_.empty()) {
            const auto i = static_cast<std::size_t>(n) % pictures_.size();
            if (size.empty()) return pictures_[i];
            if (resized_[i].empty()) {
                // Whatever a picture carries before its JPEG start stays in front of it.
                const auto& original = pictures_[i];
                std::size_t start = 0;
                while (start + 1 < original.size() && !(original[start] == 0xff && original[start + 1] == 0xd8)) ++start;
                const std::vector<uchar> jpeg(original.begin() + static_cast<std::ptrdiff_t>(start), original.end());
                cv::Mat scaled;
                cv::resize(cv::imdecode(jpeg, cv::IMREAD_COLOR), scaled, size, 0, 0, cv::INTER_AREA);
                cv::imencode(".jpg", scaled, resized_[i]);
                // The decoder got only the bytes from the start marker on, so the leading bytes
                // are put back to keep the scaled picture's layout like the original's.
                resized_[i].insert(resized_[i].begin(), original.begin(), original.begin() + static_cast<std::ptrdiff_t>(start));
            }
            return resized_[i];
        }
    }
    cv::imencode(".jpg", painter_(n, size.empty() ? size_ : size), jpeg);
    return jpeg;
}

// False means nothing was sent or changed, so serve() can go on with the same socket as a stream.
// An empty or cut-off request line also ends there.
bool MjpegServer::serve_control(int fd, const std::string& request) {
    const auto line_end = request.find("\r\n");
    const std::string line = request.substr(0, line_end);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
    const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string prefix = "/__control/";
    if (target.compare(0, prefix.size(), prefix) != 0) return false;
    const auto q = target.find('?');
    // For "/__control/resize?width=64&height=48" the prefix has 11 characters and '?' is at 17, so
    // 6 characters, "resize", remain.
    const std::string what = target.substr(prefix.size(), q == std::string::npos ? std::string::npos : q - prefix.size());
    const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    int status = 200;
    if (what == "resize") {
        resize({query_int(query, "width"), query_int(query, "height")});
    } else if (what == "stall") {
        stall();
    } else if (what == "resume") {
        resume();
    } else if (what == "garbage") {
        // Only "0" switches it off; a call without `on` switches it on.
        send_garbage(query_value(query, "on") != "0");
    } else if (what != "status") {
        status = 404;
    }
    // Read after the action, so the reply already shows the size just asked for.
    cv::Size size;
    {
        std::lock_guard lock(size_mutex_);
        size = served_size_;
    }
    const std::string body =
        status == 404 ? std::string("{\"error\": \"no such control\"}")
                      : "{\"connections\": " + std::to_string(connections_) + ", \"stalled\": " +
                            (stalled_ ? "true" : "false") + ", \"garbage\": " + (garbage_ ? "true" : "false") +
                            ", \"width\": " + std::to_string(size.width) +
                            ", \"height\": " + std::to_string(size.height) + "}";
    const std::string reply = "HTTP/1.0 " + std::string(status == 200 ? "200 OK" : "404 Not Found") +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
    send_all(fd, reply.data(), reply.size());
    return true;
}

void MjpegServer::accept_loop() {
    while (!dead_) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        std::lock_guard lock(mutex_);
        // Checked again under the lock: a client accepted while kill() runs is either in the list
        // when kill() walks it or seen here. Otherwise its socket would stay open and the
        // destructor could wait for its thread forever.
        if (dead_) {
            ::close(fd);
            break;
        }
        client_fds_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
    ::close(listen_fd_);
}

void MjpegServer::serve(int fd) {
    // Read the request head (kept for the tests; the stream is the same whatever it asks).
    std::string request;
    char buf[1024];
    // The head may arrive in several pieces; a client that closes early leaves a partial one,
    // which is still handled below.
    while (request.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
    }
    if (serve_control(fd, request)) {
        // A control call is no camera connection.
        std::lock_guard lock(mutex_);
        ::close(fd);
        std::erase(client_fds_, fd);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // Recorded before the counter goes up, so whoever sees connections() reach a number finds
        // at least that many heads in requests().
        requests_.push_back(request);
    }
    ++connections_;
    const std::string head =
        "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=ffmpeg\r\nCache-Control: no-cache\r\n\r\n";
    bool ok = send_all(fd, head.data(), head.size());
    std::vector<uchar> jpeg;
    // n belongs to this connection, which is why each client starts at the first picture. It also
    // advances on every pass of a stall, so after resume() the stream goes on at a later picture.
    for (int n = 0; ok && !dead_; ++n) {
        if (stalled_) {
            // Nothing more is sent; the connection ends when the client closes it.
            pollfd p{fd, POLLIN, 0};
            // The 50 ms limit lets the loop notice resume() and kill() while the client is silent.
            // Bytes the client sends are dropped; only its close or an error ends the connection.
            if (::poll(&p, 1, 50) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) break;
            continue;
        }
        jpeg = picture_bytes(n);
        if (garbage_) jpeg = garbage_picture(jpeg.size());
        const std::string part = "--ffmpeg\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                 std::to_string(jpeg.size()) + "\r\n\r\n";
        ok = send_all(fd, part.data(), part.size()) && send_all(fd, jpeg.data(), jpeg.size()) &&
             send_all(fd, "\r\n", 2);
        // The pause comes on top of the time spent making and sending the part, so fps_ is an
        // upper bound; whole milliseconds are used, 33 for 30 frames a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 / fps_));
    }
    std::lock_guard lock(mutex_);
    ::close(fd);
    std::erase(client_fds_, fd);
}

}  // namespace tavik::testing
