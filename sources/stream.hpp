#pragma once
// sources/: where frames and models come from: the stream registry (here) and its latest-frame
// readers (frame_reader), the model registry (weightbank) and the detection runtime on OpenCV
// DNN (model, onnx_info). Below it: common/.
//
// The stream registry of a process: one shared, started latest-frame reader per stream address
// with a holder count, and a probe that opens a short-lived reader of its own.
//
// Loading this library sets OPENCV_LOG_LEVEL=FATAL and OPENCV_FFMPEG_LOGLEVEL=8 (overwriting any
// value), before any capture opens, so FFmpeg never prints an address with its credentials.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sources/frame_reader.hpp"

namespace tavik {

class Stream {
public:
    // What one capture asks for beyond the registry's own options.
    struct CaptureRequest {
        int buffer_size = 0;         // 0: the reader's default
        std::string ffmpeg_options;  // see CaptureOptions
    };
    // Builds a reader on an address.
    using ReaderFactory = std::function<std::shared_ptr<FrameReader>(const std::string& url, const CaptureRequest& request)>;

    // The process's registry, created (and announced) on first use. It is never destroyed, so
    // readers still running at exit keep nothing waiting.
    static Stream& get_instance();

    // The factory of OpenCV capture readers with these options (time-outs, files allowed).
    static ReaderFactory capture_factory(CaptureOptions options = {});

    // Prints "[+] Stream object initiated." unless `announce` is false (a process that takes
    // over a registry its parent already announced).
    explicit Stream(ReaderFactory factory = capture_factory(), bool announce = true);
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // The started reader of `url` (exact text), opened on first request with a one-frame buffer
    // and FFmpeg's options `ffmpeg_options` (see CaptureOptions). A reader whose capture did not
    // open is registered all the same. Errors travel; nothing is registered then.
    std::shared_ptr<FrameReader> get(const std::string& url, const std::string& ffmpeg_options = {});

    // Probe: a separate reader on `url` (the registry untouched), a wait (3 s), whether its
    // capture opened; the probe reader is stopped.
    bool status(const std::string& url, const std::string& ffmpeg_options = {});

    // Gives back one claim; the last claim, or `force`, stops the reader and forgets the address.
    // An unknown address does nothing. A failing reader stop leaves the entry and travels.
    void stop(const std::string& url, bool force = false);

    // Forced stop of every address, in the order they were first opened.
    void stop_all();

    // Holder count of `url` (0 when not registered), and the registered addresses in order.
    int count(const std::string& url) const;
    std::vector<std::string> urls() const;

    // The probe's wait; tests shorten it.
    void set_probe_wait(std::chrono::milliseconds wait) { probe_wait_ = wait; }

private:
    struct Entry {
        std::shared_ptr<FrameReader> stream;
        int count = 1;
    };
    using Entries = std::vector<std::pair<std::string, Entry>>;
    Entries::iterator find(const std::string& url);

    ReaderFactory factory_;
    Entries streams_;  // few entries: a vector keeps the order of first get
    std::chrono::milliseconds probe_wait_{3000};
};

}  // namespace tavik
