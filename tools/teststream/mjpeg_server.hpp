#pragma once
// A camera for the tests and the demo: serves generated pictures or a video's frames as multipart
// MJPEG over HTTP on loopback, to any number of clients at once, each on its own connection and
// from the first picture on. kill() makes the stream die; a new server on the same port is the
// camera coming back. A camera that misbehaves: resize() changes the picture size mid-stream,
// stall() stops sending with every connection kept open, send_garbage() sends parts that are
// not JPEG pictures. The same changes can be asked for over HTTP (see serve_control).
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

    // `port` 0 takes a free one; a given port is taken even while the connections of an earlier
    // server on it wind down.
    explicit MjpegServer(int fps = 20, cv::Size size = {160, 120}, Painter painter = {}, int port = 0,
                         const std::string& host = "127.0.0.1");
    // Serves these JPEG pictures in order, over and over (each client from the first).
    MjpegServer(int fps, std::vector<std::vector<uchar>> pictures, int port = 0,
                const std::string& host = "127.0.0.1");
    ~MjpegServer();
    MjpegServer(const MjpegServer&) = delete;
    MjpegServer& operator=(const MjpegServer&) = delete;

    // `count` frames of a video file (count < 0: all of them) as JPEG pictures: every `step`-th
    // frame from frame number `first` on.
    static std::vector<std::vector<uchar>> video_pictures(const std::string& path, int count, int step = 1,
                                                          int first = 0);

    // http://<host>:<port>/cam.mjpg (any path serves the same stream)
    std::string url() const;
    int port() const { return port_; }
    // Stops accepting and cuts every connection.
    void kill();
    // Camera connections accepted so far (control calls are none).
    int connections() const { return connections_; }
    // Stops sending frames while keeping every connection open (a camera that hangs), until
    // resume().
    void stall() { stalled_ = true; }
    void resume() { stalled_ = false; }
    // From now on every picture is served scaled to `size`; an empty size serves them as made.
    void resize(cv::Size size);
    // While on, every part carries bytes that no JPEG decoder takes instead of its picture.
    void send_garbage(bool on) { garbage_ = on; }
    // Connections still open (a stalled one closes when its client closes it).
    int open_connections();
    // The request heads of the camera connections accepted so far, in order.
    std::vector<std::string> requests();

    // The picture of frame number n: its grey level tells the number (n % 200 + 30).
    static cv::Mat picture(int n, cv::Size size);

private:
    void accept_loop();
    void serve(int fd);
    // GET or POST /__control/<what>[?query], answered with a JSON object: "resize?width=W&height=H"
    // (0 or absent: as made), "stall", "resume", "garbage?on=1|0", "status". False for any other
    // path (it is then a camera request).
    bool serve_control(int fd, const std::string& request);
    std::vector<uchar> picture_bytes(int n);

    int fps_;
    cv::Size size_;
    Painter painter_;
    std::vector<std::vector<uchar>> pictures_;
    std::string host_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> dead_{false};
    std::atomic<bool> stalled_{false};
    std::atomic<bool> garbage_{false};
    std::mutex size_mutex_;
    cv::Size served_size_;  // empty: as made
    std::vector<std::vector<uchar>> resized_;  // pictures_ scaled to served_size_, made on first use
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::vector<int> client_fds_;
    std::vector<std::string> requests_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace tavik::testing
