#pragma once
// A camera for tests: serves a generated picture as multipart MJPEG over HTTP on loopback, to any
// number of clients at once, each on its own connection. kill() makes the stream die.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

namespace tavik::testing {

class MjpegServer {
public:
    // Draws the picture of a connection's n-th frame.
    using Painter = std::function<cv::Mat(int n, cv::Size size)>;

    explicit MjpegServer(int fps = 20, cv::Size size = {160, 120}, Painter painter = {});
    ~MjpegServer();
    MjpegServer(const MjpegServer&) = delete;
    MjpegServer& operator=(const MjpegServer&) = delete;

    // http://127.0.0.1:<port>/cam.mjpg
    std::string url() const;
    // Stops accepting and cuts every connection.
    void kill();
    // Connections accepted so far.
    int connections() const { return connections_; }

    // The picture of frame number n: its grey level tells the number (n % 200 + 30).
    static cv::Mat picture(int n, cv::Size size);

private:
    void accept_loop();
    void serve(int fd);

    int fps_;
    cv::Size size_;
    Painter painter_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> dead_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::vector<int> client_fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace tavik::testing
