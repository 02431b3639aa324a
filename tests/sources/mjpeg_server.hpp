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
    // Serves these JPEG pictures in order, over and over (each client from the first).
    MjpegServer(int fps, std::vector<std::vector<uchar>> pictures);
    ~MjpegServer();
    MjpegServer(const MjpegServer&) = delete;
    // The first `count` frames of a video file as JPEG pictures (every `step`-th frame).
    static std::vector<std::vector<uchar>> video_pictures(const std::string& path, int count, int step = 1);
    MjpegServer& operator=(const MjpegServer&) = delete;

    // http://127.0.0.1:<port>/cam.mjpg
    std::string url() const;
    // Stops accepting and cuts every connection.
    void kill();
    // Connections accepted so far.
    int connections() const { return connections_; }
    // Stops sending frames while keeping every connection open (a camera that hangs).
    void stall() { stalled_ = true; }
    // Connections still open (a stalled one closes when its client closes it).
    int open_connections();

    // The picture of frame number n: its grey level tells the number (n % 200 + 30).
    static cv::Mat picture(int n, cv::Size size);

private:
    void accept_loop();
    void serve(int fd);

    int fps_;
    cv::Size size_;
    Painter painter_;
    std::vector<std::vector<uchar>> pictures_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> dead_{false};
    std::atomic<bool> stalled_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::vector<int> client_fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace tavik::testing
