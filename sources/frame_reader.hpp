#pragma once
// The latest-frame reader: one capture of a stream address and a background thread that keeps
// only the newest decoded frame, so the frame loop and the clip recorder each get a whole,
// current picture without waiting.
//
// A picture is handed out as one object for as long as it is the newest, and each picture the
// stream sends is a new object, even one that looks as the last (a still scene). So a caller that
// keeps the frame it got can tell by comparing pointers whether a new picture came since, and for
// how long none has. (Only where FFmpeg's decoder behind the capture decodes, a picture that is
// the last one again pixel for pixel is no new frame: that decoder repeats its last picture by
// itself after the stream changed its size.)
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <opencv2/core/mat.hpp>

namespace tavik {

// What the stream registry and its users rely on of a reader.
class FrameReader {
public:
    virtual ~FrameReader() = default;
    // Launches the reading thread (once; later calls do nothing).
    virtual void start() = 0;
    // The newest frame, never consumed by reading it, or null while there is none (before the
    // first frame and after the most recent read failed). Each frame is its own immutable image;
    // a picture stays the same object until the next one comes (see above).
    virtual std::shared_ptr<const cv::Mat> read() const = 0;
    // Asks the reading thread to end and returns at once; from then on read() gives null. The
    // thread releases the capture when its current read returns (a stalled stream's read ends
    // at the read time-out). A stopped reader is not used again.
    virtual void stop() = 0;
    // Whether the capture opened, and its frame rate (0 when the stream gives none); both read
    // once when the capture opened, so asking never races the reading thread.
    virtual bool is_opened() const = 0;
    virtual double fps() const = 0;
};

struct CaptureOptions {
    int buffer_size = 0;  // frames the capture may buffer; 0 keeps the backend's default
    std::chrono::milliseconds open_timeout{30000};
    std::chrono::milliseconds read_timeout{30000};
    // A stream capture that gives no new picture for longer than this although data keeps coming
    // (after its first picture, units that are no pictures; or FFmpeg's repeated picture after the
    // stream changed its size), or that has ended (end of stream, read time-out, connection
    // closed), is opened again; a slow stream gets five frame intervals for units without a
    // picture. Files are not opened again.
    std::chrono::milliseconds stall_limit{500};
    // Local files (a plain path or file:) are refused unless allowed: an address from the
    // backend must not make the agent read and upload files of the host.
    bool allow_files = false;
    // FFmpeg's options for this capture, "key;value|key;value" (e.g. "rtsp_transport;udp");
    // empty: none of its own, so it opens with what the process was given.
    std::string ffmpeg_options;
};

// Waits up to `limit` for the reading threads of the process's readers to end (a stopped
// reader's ends within its current read) and joins those that have; false when one still runs.
// Before a process's libraries are torn down at exit its readers' threads must have ended: one
// that is still decoding then meets freed library state.
bool join_reader_threads(std::chrono::milliseconds limit);

// Throws ValueError when the address's scheme is not one a camera stream uses (rtsp, rtsps,
// rtmp, rtmps, http, https; also files when allowed). The empty address passes (it never opens).
// The message names the scheme only, never the address, which may hold credentials.
void check_stream_address(std::string_view url, bool allow_files);

// Runs `open`, a capture's open, with FFmpeg's options `ffmpeg_options` (empty: the process's
// own) in force. OpenCV reads FFmpeg's options only from OPENCV_FFMPEG_CAPTURE_OPTIONS, as a
// capture opens: every open of the process goes through here, and the variable holds the
// opening capture's options, or what the process was given for one without options of its
// own, so no capture passes its options on to a later one. Opens that find their options in
// force run side by side; one that must change the variable waits for them and runs alone.
void with_ffmpeg_options(const std::string& ffmpeg_options, const std::function<void()>& open);

// A reader on OpenCV's FFmpeg backend. The constructor opens the capture (blocking for at most
// the open time-out); a capture that fails to open still gives a reader, whose read() gives null.
// A read that fails while the stream still delivers data (a picture that does not decode) is
// followed by the next read at once, so the reader never falls behind a live stream; only a
// capture that answers at once without a frame is paused between tries (and opened again).
class CaptureReader final : public FrameReader {
public:
    CaptureReader(const std::string& url, const CaptureOptions& options);
    ~CaptureReader() override;
    CaptureReader(const CaptureReader&) = delete;
    CaptureReader& operator=(const CaptureReader&) = delete;

    void start() override;
    std::shared_ptr<const cv::Mat> read() const override;
    void stop() override;
    bool is_opened() const override { return opened_; }
    double fps() const override { return fps_; }

    struct Shared;  // state shared with the reading thread

private:
    std::shared_ptr<Shared> shared_;
    bool opened_ = false;
    double fps_ = 0.0;
    bool started_ = false;
};

}  // namespace tavik
