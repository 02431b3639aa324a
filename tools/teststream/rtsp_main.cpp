// tavik-rtspstream: the loopback camera as network cameras are: a video file's frames as H.264
// over RTSP (GStreamer's RTSP server), to any number of clients at once, over interleaved TCP
// or UDP as each client asks, optionally behind basic authentication. The footage is chosen as
// tavik-teststream's (--start, --frames) and served at --fps, in a loop; every client sees the
// one live stream.
//
//   tavik-rtspstream --video FILE [--host 127.0.0.1] [--port 0] [--fps 10] [--start N] [--frames N]
//                    [--user NAME --password TEXT]
//                    [--resize-at S --resize WxH] [--stall-at S [--stall-for S]]
//                    [--garbage-at S [--garbage-for S]] [--key-interval N] [--quantizer Q]
//                    [--watch-stdin]
//
// The stream is rtsp://<host>:<port>/cam. The camera misbehaves as tavik-teststream does, S
// seconds after it printed its port: --resize-at encodes every picture at WxH from then on (the
// encoder starts anew at the new size, with its parameter sets in the stream); --stall-at stops
// sending while every session stays open; --garbage-at overwrites the coded pictures' data with
// bytes no decoder takes. A camera that stops and comes back is this program ended and started
// again on the same port. A control port takes the same over HTTP: GET /__control/resize?width=W&
// height=H (0 0: as made), /__control/stall, /__control/resume, /__control/garbage?on=1|0 and
// /__control/status, each answered with the camera's state as JSON, which lists the transport of
// every session set up so far ("tcp" or "udp", in order) and the requests refused for their
// credentials. Two more calls damage the stream as a lossy network or a broken encoder does:
// /__control/losekey drops the next access unit that holds a key picture (the pictures after it
// refer to one the client never got), and /__control/blank?on=1|0 turns every coded slice into
// filler data, so the stream goes on with units that are no pictures (parameter sets, SEI,
// filler); /__control/nokey?on=1|0 does so to the key pictures only, so a client that joins
// gets pictures that refer to a key picture it never had. --key-interval sets the frames from
// one key picture to the next (default: --fps); --quantizer encodes at that constant quantizer
// instead of a bit rate, so a still scene's pictures after the first few are all skips, decoded
// the same as the last, as real cameras' are.
//
// Prints "PORT <rtsp port> CONTROL <http port>" once it listens, then serves until SIGTERM or
// SIGINT (or, with --watch-stdin, until its standard input closes).
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tools/teststream/camera_cli.hpp"
#include "tools/teststream/mjpeg_server.hpp"

namespace {

using namespace tavik::testing;
using Clock = std::chrono::steady_clock;

// The camera's state, shared by the GStreamer callbacks, the feeding thread and control calls.
class Camera {
public:
    Camera(std::vector<std::vector<uchar>> pictures, int fps) : pictures_(std::move(pictures)), fps_(fps) {}

    // The shared media was (re)built: its source is fed from now on.
    void attach(GstElement* source, GstElement* payloader) {
        std::lock_guard lock(mutex_);
        if (source_) gst_object_unref(source_);
        source_ = source;
        caps_size_ = {};
        GstPad* pad = gst_element_get_static_pad(payloader, "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &Camera::mangle, this, nullptr);
        gst_object_unref(pad);
    }
    void detach(GstElement* source) {
        std::lock_guard lock(mutex_);
        if (source_ != source) return;
        gst_object_unref(source_);
        source_ = nullptr;
    }

    // Pushes one picture a frame interval, from the first on, while not stalled.
    void feed(std::stop_token stop) {
        const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps_));
        auto next = Clock::now();
        for (std::size_t n = 0; !stop.stop_requested(); ++n) {
            next += period;
            std::this_thread::sleep_until(next);
            if (stalled_) continue;
            push(pictures_[n % pictures_.size()]);
        }
    }

    void resize(cv::Size size) {
        std::lock_guard lock(mutex_);
        size_ = size;
    }
    void stall(bool on) { stalled_ = on; }
    void garbage(bool on) { garbage_ = on; }
    void lose_key() { lose_key_ = true; }
    void blank(bool on) { blank_ = on; }
    void no_key(bool on) { no_key_ = on; }

    void session(const std::string& transport) {
        std::lock_guard lock(mutex_);
        sessions_.push_back(transport);
    }
    void refused() { ++refused_; }

    nlohmann::ordered_json status() {
        std::lock_guard lock(mutex_);
        return {{"sessions", sessions_}, {"refused", refused_.load()}, {"stalled", stalled_.load()},
                {"garbage", garbage_.load()}, {"blank", blank_.load()}, {"keys_lost", keys_lost_.load()},
                {"width", size_.width}, {"height", size_.height}};
    }

private:
    void push(const std::vector<uchar>& jpeg) {
        cv::Mat picture = cv::imdecode(jpeg, cv::IMREAD_COLOR);
        std::lock_guard lock(mutex_);
        if (!source_ || picture.empty()) return;
        if (!size_.empty() && picture.size() != size_) cv::resize(picture, picture, size_, 0, 0, cv::INTER_AREA);
        if (picture.size() != caps_size_) {
            // A new size: new caps, and the encoder starts again at it.
            caps_size_ = picture.size();
            GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGR", "width", G_TYPE_INT,
                                                caps_size_.width, "height", G_TYPE_INT, caps_size_.height,
                                                "framerate", GST_TYPE_FRACTION, fps_, 1, nullptr);
            gst_app_src_set_caps(GST_APP_SRC(source_), caps);
            gst_caps_unref(caps);
        }
        // GStreamer's raw video rows start at multiples of 4 bytes: a BGR picture whose width is
        // no multiple of 4 has padding after each row, which a packed cv::Mat lacks.
        const gsize row = picture.cols * picture.elemSize();
        const gsize stride = (row + 3) / 4 * 4;
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, stride * picture.rows, nullptr);
        GstMapInfo map;
        if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
            gst_buffer_unref(buffer);
            return;
        }
        for (int y = 0; y < picture.rows; ++y) {
            std::memcpy(map.data + y * stride, picture.ptr(y), row);
            std::memset(map.data + y * stride + row, 0, stride - row);
        }
        gst_buffer_unmap(buffer, &map);
        GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale_int(GST_SECOND, 1, fps_);
        gst_app_src_push_buffer(GST_APP_SRC(source_), buffer);
    }

    // Whether an access unit holds a slice of a key picture.
    static bool holds_key(GstBuffer* buffer) {
        GstMapInfo map;
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return false;
        bool key = false;
        for (std::size_t i = 0; i + 3 < map.size && !key; ++i)
            key = map.data[i] == 0 && map.data[i + 1] == 0 && map.data[i + 2] == 1 && (map.data[i + 3] & 0x1f) == 5;
        gst_buffer_unmap(buffer, &map);
        return key;
    }

    // While garbage is on, every coded slice keeps its NAL header and the rest becomes 0x5a;
    // while blank is on, every coded slice becomes filler data (its type 12, its bytes 0xff,
    // ending in the stop bit). A key picture to lose is dropped whole.
    static GstPadProbeReturn mangle(GstPad*, GstPadProbeInfo* info, gpointer self) {
        auto* camera = static_cast<Camera*>(self);
        if (camera->lose_key_ && holds_key(GST_PAD_PROBE_INFO_BUFFER(info))) {
            camera->lose_key_ = false;
            ++camera->keys_lost_;
            return GST_PAD_PROBE_DROP;
        }
        const bool blank = camera->blank_, no_key = camera->no_key_;
        if (!camera->garbage_ && !blank && !no_key) return GST_PAD_PROBE_OK;
        GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
        GstMapInfo map;
        if (!gst_buffer_map(buffer, &map, GST_MAP_READWRITE)) return GST_PAD_PROBE_OK;
        std::size_t i = 0;
        while (i + 3 < map.size) {
            if (!(map.data[i] == 0 && map.data[i + 1] == 0 && map.data[i + 2] == 1)) {
                ++i;
                continue;
            }
            std::size_t at = i + 3;
            const int type = map.data[at] & 0x1f;
            std::size_t end = at + 1;
            while (end + 2 < map.size && !(map.data[end] == 0 && map.data[end + 1] == 0 &&
                                           (map.data[end + 2] == 1 || map.data[end + 2] == 0)))
                ++end;
            if (end + 2 >= map.size) end = map.size;
            if ((type == 1 && blank) || (type == 5 && (blank || no_key))) {
                map.data[at] = 12;
                std::memset(map.data + at + 1, 0xff, end - at - 1);
                map.data[end - 1] = 0x80;
            } else if ((type == 1 || type == 5) && camera->garbage_) {
                std::memset(map.data + at + 1, 0x5a, end - at - 1);
            }
            i = end;
        }
        gst_buffer_unmap(buffer, &map);
        return GST_PAD_PROBE_OK;
    }

    const std::vector<std::vector<uchar>> pictures_;
    const int fps_;
    std::mutex mutex_;
    GstElement* source_ = nullptr;
    cv::Size caps_size_;  // the size the source's caps give
    cv::Size size_;       // served size; empty: as made
    std::atomic<bool> stalled_{false};
    std::atomic<bool> garbage_{false};
    std::atomic<bool> lose_key_{false};
    std::atomic<bool> blank_{false};
    std::atomic<bool> no_key_{false};
    std::atomic<int> keys_lost_{0};
    std::atomic<int> refused_{0};
    std::vector<std::string> sessions_;
};

void on_unprepared(GstRTSPMedia* media, gpointer camera) {
    GstElement* bin = gst_rtsp_media_get_element(media);
    GstElement* source = gst_bin_get_by_name_recurse_up(GST_BIN(bin), "src");
    if (source) {
        static_cast<Camera*>(camera)->detach(source);
        gst_object_unref(source);
    }
    gst_object_unref(bin);
}

void on_media_configure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer camera) {
    GstElement* bin = gst_rtsp_media_get_element(media);
    GstElement* source = gst_bin_get_by_name_recurse_up(GST_BIN(bin), "src");
    GstElement* payloader = gst_bin_get_by_name_recurse_up(GST_BIN(bin), "pay0");
    static_cast<Camera*>(camera)->attach(source, payloader);  // takes the source's reference
    gst_object_unref(payloader);
    gst_object_unref(bin);
    g_signal_connect(media, "unprepared", G_CALLBACK(on_unprepared), camera);
}

// The transport a client asked for in its SETUP: interleaved TCP or UDP.
void on_setup(GstRTSPClient*, GstRTSPContext* ctx, gpointer camera) {
    gchar* transport = nullptr;
    if (gst_rtsp_message_get_header(ctx->request, GST_RTSP_HDR_TRANSPORT, &transport, 0) != GST_RTSP_OK) return;
    static_cast<Camera*>(camera)->session(std::strstr(transport, "/TCP") ? "tcp" : "udp");
}

// A request answered 401: its credentials were missing or wrong.
void on_send(GstRTSPClient*, GstRTSPContext* ctx, GstRTSPMessage* message, gpointer camera) {
    gchar* given = nullptr;
    if (message && message->type == GST_RTSP_MESSAGE_RESPONSE &&
        message->type_data.response.code == GST_RTSP_STS_UNAUTHORIZED && ctx && ctx->request &&
        gst_rtsp_message_get_header(ctx->request, GST_RTSP_HDR_AUTHORIZATION, &given, 0) == GST_RTSP_OK)
        static_cast<Camera*>(camera)->refused();
}

void on_client(GstRTSPServer*, GstRTSPClient* client, gpointer camera) {
    g_signal_connect(client, "setup-request", G_CALLBACK(on_setup), camera);
    g_signal_connect(client, "send-message", G_CALLBACK(on_send), camera);
}

// Takes `--<name> N` out of the arguments (the options the loopback cameras share do not know
// it); 0 when it is not given, -1 when its value is no positive number.
int take_number(int& argc, char** argv, const char* name) {
    int value = 0;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) {
            value = i + 1 < argc ? std::atoi(argv[++i]) : -1;
            if (value < 1) value = -1;
            continue;
        }
        argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    return value;
}

}  // namespace

// In a sanitizer build: GStreamer outgrows GLib's quark table, whose first block GLib then
// keeps without a pointer (its lookups stay lock-free). That block is allocated by GLib's
// constructor, which only a full unwind shows to tools/lsan.supp; this peer mallocs little enough
// for that unwinder.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

int main(int argc, char** argv) {
    const int key_interval = take_number(argc, argv, "--key-interval");
    const int quantizer = take_number(argc, argv, "--quantizer");
    const CameraOptions opts = parse_camera_args(
        argc, argv,
        "usage: tavik-rtspstream --video FILE [--host ADDR] [--port N] [--fps N] [--start N] [--frames N]\n"
        "                        [--user NAME --password TEXT]\n"
        "                        [--resize-at S --resize WxH] [--stall-at S [--stall-for S]]\n"
        "                        [--garbage-at S [--garbage-for S]] [--key-interval N] [--quantizer Q]\n"
        "                        [--watch-stdin]\n",
        true);
    if (key_interval < 0 || quantizer < 0 || quantizer > 51) {
        std::fputs("tavik-rtspstream: --key-interval takes a positive number of frames, --quantizer 1 to 51\n",
                   stderr);
        return 2;
    }
    const sigset_t stop_signals = block_stop_signals();
    gst_init(&argc, &argv);

    auto pictures = footage(opts);
    if (pictures.empty()) {
        std::fprintf(stderr, "tavik-rtspstream: no frames in %s from frame %d\n", opts.video.c_str(), opts.start);
        return 1;
    }
    Camera camera(std::move(pictures), opts.fps);

    GstRTSPServer* server = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server, opts.host.c_str());
    gst_rtsp_server_set_service(server, std::to_string(opts.port).c_str());
    GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
    // A live source; a keyframe every second, with the parameter sets in the stream, so a client
    // that joins (or a decoder that lost its way) has whole pictures again within a second.
    const std::string launch = "( appsrc name=src is-live=true format=time do-timestamp=true max-buffers=2 "
                               "leaky-type=downstream ! videoconvert ! video/x-raw,format=I420 ! x264enc "
                               "tune=zerolatency speed-preset=ultrafast threads=1 " +
                               (quantizer > 0 ? "pass=quant quantizer=" + std::to_string(quantizer) + " " : "") +
                               "key-int-max=" +
                               std::to_string(key_interval > 0 ? key_interval : opts.fps) +
                               " ! video/x-h264,profile=constrained-baseline,stream-format=byte-stream,alignment=au ! "
                               "rtph264pay name=pay0 pt=96 config-interval=-1 )";
    gst_rtsp_media_factory_set_launch(factory, launch.c_str());
    gst_rtsp_media_factory_set_shared(factory, TRUE);
    gst_rtsp_media_factory_set_protocols(factory, static_cast<GstRTSPLowerTrans>(GST_RTSP_LOWER_TRANS_UDP |
                                                                                 GST_RTSP_LOWER_TRANS_TCP));
    g_signal_connect(factory, "media-configure", G_CALLBACK(on_media_configure), &camera);
    if (!opts.user.empty()) {
        GstRTSPAuth* auth = gst_rtsp_auth_new();
        GstRTSPToken* token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "camera", nullptr);
        gchar* basic = gst_rtsp_auth_make_basic(opts.user.c_str(), opts.password.c_str());
        gst_rtsp_auth_add_basic(auth, basic, token);
        g_free(basic);
        gst_rtsp_token_unref(token);
        gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_BASIC);
        gst_rtsp_server_set_auth(server, auth);
        g_object_unref(auth);
        gst_rtsp_media_factory_add_role(factory, "camera", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                                        GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
    }
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
    gst_rtsp_mount_points_add_factory(mounts, "/cam", factory);  // takes the factory
    g_object_unref(mounts);
    g_signal_connect(server, "client-connected", G_CALLBACK(on_client), &camera);

    GMainContext* context = g_main_context_new();
    GError* error = nullptr;
    GSource* source = gst_rtsp_server_create_source(server, nullptr, &error);
    if (!source) {
        std::fprintf(stderr, "tavik-rtspstream: cannot listen on %s:%d: %s\n", opts.host.c_str(), opts.port,
                     error ? error->message : "?");
        return 1;
    }
    g_source_attach(source, context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread serving([loop] { g_main_loop_run(loop); });

    httplib::Server control;
    const Misbehaviour actions{[&camera](cv::Size size) { camera.resize(size); }, [&camera] { camera.stall(true); },
                               [&camera] { camera.stall(false); }, [&camera](bool on) { camera.garbage(on); }};
    control.Get(R"(/__control/(\w+))", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string what = req.matches[1];
        const auto number = [&](const char* name) {
            return req.has_param(name) ? std::atoi(req.get_param_value(name).c_str()) : 0;
        };
        if (what == "resize") {
            actions.resize({number("width"), number("height")});
        } else if (what == "stall") {
            actions.stall();
        } else if (what == "resume") {
            actions.resume();
        } else if (what == "garbage") {
            actions.garbage(req.get_param_value("on") != "0");
        } else if (what == "losekey") {
            camera.lose_key();
        } else if (what == "blank") {
            camera.blank(req.get_param_value("on") != "0");
        } else if (what == "nokey") {
            camera.no_key(req.get_param_value("on") != "0");
        } else if (what != "status") {
            res.status = 404;
            res.set_content(R"({"error": "no such control"})", "application/json");
            return;
        }
        res.set_content(camera.status().dump(), "application/json");
    });
    const int control_port = control.bind_to_any_port(opts.host);
    if (control_port < 0) {
        std::fprintf(stderr, "tavik-rtspstream: no control port on %s\n", opts.host.c_str());
        return 1;
    }
    std::thread controlling([&control] { control.listen_after_bind(); });

    std::printf("PORT %d CONTROL %d\n", gst_rtsp_server_get_bound_port(server), control_port);
    std::fflush(stdout);
    std::jthread feeding([&camera](std::stop_token stop) { camera.feed(stop); });
    std::jthread misbehaviour = misbehave(actions, opts);
    wait_for_stop(stop_signals, opts.watch_stdin);

    misbehaviour = {};
    feeding = {};
    control.stop();
    controlling.join();
    g_main_loop_quit(loop);
    serving.join();
    g_main_loop_unref(loop);
    // GStreamer's own threads (the sessions' pipelines, the encoder) may still be running here:
    // exit()'s teardown of libraries and static objects under them crashes now and then, so the
    // camera ends without it (no leak check for this peer).
    std::fflush(nullptr);
    ::_exit(0);
}
