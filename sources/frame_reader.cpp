#include "sources/frame_reader.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <opencv2/videoio.hpp>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/guarded.hpp"
#include "common/text.hpp"
#include "sources/packet_decoder.hpp"

namespace tavik {

namespace {

constexpr std::array<std::string_view, 6> kStreamSchemes = {"rtsp", "rtsps", "rtmp", "rtmps", "http", "https"};

// The scheme of an address ("" when it has none): the text before the first ':' when it is a
// valid scheme name, lower-cased.
std::string scheme_of(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return "";
    const auto name = url.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(name[0]))) return "";
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return "";
    }
    return text::ascii_lower(name);
}

bool is_file_address(std::string_view url) {
    const auto scheme = scheme_of(url);
    return scheme.empty() || scheme == "file";
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Frames are recycled once nobody holds them any more, so a steady stream allocates nothing.
constexpr std::size_t kFramePool = 4;
// Between tries of a file that has ended.
constexpr auto kFirstBackoff = milliseconds(10);
constexpr auto kMaxBackoff = milliseconds(500);
// A failed read that took this long waited for data: the stream is still delivering.
constexpr auto kWaitedRead = milliseconds(1);
// A capture that has ended answers every read at once; this many such answers in a row (a
// stream's queued undecodable pictures give a few too) and it is opened again, ...
constexpr int kEndedReads = 50;
constexpr auto kQuickPause = milliseconds(1);
// ... the first time at once, then after pauses that grow up to this while it stays broken.
constexpr auto kFirstReopenPause = milliseconds(250);
constexpr auto kMaxReopenPause = milliseconds(4000);
// A stream whose first this many pictures do not decode here goes back to FFmpeg's decoder;
// so does one whose first this many packets (a key picture is due long before) give none.
constexpr int kDecodeTrials = 10;
constexpr int kPendingTrials = 600;

int fourcc(const char (&code)[5]) { return cv::VideoWriter::fourcc(code[0], code[1], code[2], code[3]); }

// Whether two frames hold the same picture, pixel for pixel.
bool same_picture(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return false;
    if (a.isContinuous() && b.isContinuous()) return std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
    const auto row = static_cast<std::size_t>(a.cols) * a.elemSize();
    for (int y = 0; y < a.rows; ++y)
        if (std::memcmp(a.ptr(y), b.ptr(y), row) != 0) return false;
    return true;
}

// The reading threads of the process. Each ends by itself once its reader stops; they stay
// joinable so that the process can let them end before its libraries are torn down at exit.
class ReaderThreads {
public:
    // Never destroyed: a thread still running at exit may yet report its end.
    static ReaderThreads& get() {
        static auto* threads = new ReaderThreads;
        return *threads;
    }

    void start(std::function<void()> body) {
        std::lock_guard lock(mutex_);
        join_ended();
        auto& slot = threads_.emplace_back();
        slot.thread = std::thread([this, &slot, body = std::move(body)]() mutable {
            run_guarded("Stream reader", body);
            body = nullptr;  // what the body holds goes before the thread counts as ended
            std::lock_guard lock(mutex_);
            slot.ended = true;
            ended_.notify_all();
        });
    }

    bool join_all(milliseconds limit) {
        std::unique_lock lock(mutex_);
        const bool all = ended_.wait_for(lock, limit, [&] {
            return std::all_of(threads_.begin(), threads_.end(), [](const Slot& s) { return s.ended; });
        });
        join_ended();
        return all;
    }

private:
    struct Slot {
        std::thread thread;
        bool ended = false;
    };
    // Joining an ended thread waits only for its last moments (its thread-local clean-up).
    void join_ended() {
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (!it->ended) {
                ++it;
                continue;
            }
            it->thread.join();
            it = threads_.erase(it);
        }
    }

    std::mutex mutex_;
    std::condition_variable ended_;
    std::list<Slot> threads_;  // a list: a slot stays where its thread found it
};

}  // namespace

bool join_reader_threads(milliseconds limit) { return ReaderThreads::get().join_all(limit); }

void check_stream_address(std::string_view url, bool allow_files) {
    if (url.empty()) return;
    const auto scheme = scheme_of(url);
    if (std::find(kStreamSchemes.begin(), kStreamSchemes.end(), scheme) != kStreamSchemes.end()) return;
    if (allow_files && is_file_address(url)) return;
    throw ValueError("stream address refused: scheme '" + (scheme.empty() ? std::string("(none)") : scheme) +
                     "' is not a camera stream");
}

void with_ffmpeg_options(const std::string& ffmpeg_options, const std::function<void()>& open) {
    static constexpr const char* kVariable = "OPENCV_FFMPEG_CAPTURE_OPTIONS";
    // Opens whose options are in force already run side by side; one that must change the
    // variable runs alone, so no open reads another's options.
    static std::shared_mutex opening;
    // The variable as the process was given it, kept once a capture first opens with options of
    // its own (unset until then: the variable is still as given).
    static std::optional<std::optional<std::string>> given;
    const auto current = [] {
        const char* now = std::getenv(kVariable);
        return now ? std::optional<std::string>(now) : std::nullopt;
    };
    // What the variable must hold for this open.
    const auto wanted = [&]() -> std::optional<std::string> {
        if (!ffmpeg_options.empty()) return ffmpeg_options;
        return given ? *given : current();
    };
    {
        std::shared_lock lock(opening);
        if (wanted() == current()) {
            open();
            return;
        }
    }
    std::unique_lock lock(opening);
    if (!given) given.emplace(current());
    if (const auto value = wanted(); value != current()) {
        if (value)
            ::setenv(kVariable, value->c_str(), 1);
        else
            ::unsetenv(kVariable);
    }
    open();
}

// The reading thread's side. The thread holds its own reference, so it may outlive the reader
// object.
struct CaptureReader::Shared {
    enum class State { Reading, Stalled, Closed };

    cv::VideoCapture capture;
    std::string url;
    std::vector<int> params;
    std::string ffmpeg_options;
    int buffer_size = 0;
    bool pace = false;      // a local file is played at its frame rate, not as fast as it decodes
    bool reopen = false;    // a stream's capture is opened again when it stalls or ends
    bool rtsp = false;
    milliseconds stall_limit{500};
    double fps = 0.0;

    // An MJPEG, H.264 or HEVC stream's pictures are decoded here from the capture's packets:
    // the capture goes on making pictures of the first picture's size when the stream changes
    // its size (garbled ones when it shrinks). Each JPEG picture carries its own size; the
    // others go through a decoder of their own (`packets`).
    bool decode_here = false;
    std::unique_ptr<PacketDecoder> packets;
    bool decode_refused = false;  // its pictures did not decode here: FFmpeg decodes them
    int decoded = 0;              // pictures decoded here since the capture opened
    int undecoded = 0;
    int pending = 0;
    bool said_too_large = false;  // once for the stream
    cv::Mat packet;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<const cv::Mat> latest;
    bool stop_requested = false;
    State state = State::Reading;

    void publish(std::shared_ptr<const cv::Mat> frame, State next) {
        std::lock_guard lock(mutex);
        if (stop_requested) return;  // a stopped reader gives no frame, even one read meanwhile
        latest = std::move(frame);
        state = next;
    }

    // Whether another cv::Mat header still refers to the frame's pixels (read atomically: the
    // other header may be released on another thread right now).
    static bool pixels_shared(const cv::Mat& frame) {
        return frame.u != nullptr && std::atomic_ref<int>(frame.u->refcount).load() > 1;
    }

    // Sleeps unless a stop arrives first; true when the thread should go on.
    bool pause(milliseconds d) {
        std::unique_lock lock(mutex);
        return !changed.wait_for(lock, d, [&] { return stop_requested; });
    }

    bool stopping() const {
        std::lock_guard lock(mutex);
        return stop_requested;
    }

    void open() {
        with_ffmpeg_options(ffmpeg_options, [this] { capture.open(url, cv::CAP_FFMPEG, params); });
        decode_here = false;
        packets.reset();
        decoded = undecoded = pending = 0;
        if (!capture.isOpened()) return;
        if (buffer_size > 0) capture.set(cv::CAP_PROP_BUFFERSIZE, buffer_size);
        if (!reopen || decode_refused) return;
        // The codec's tag, or the start of its FFmpeg name when the stream gives no tag.
        const int codec = static_cast<int>(capture.get(cv::CAP_PROP_FOURCC));
        if (codec == fourcc("MJPG") || codec == fourcc("mjpe")) {
            decode_here = capture.set(cv::CAP_PROP_FORMAT, -1);  // packets as they come
            return;
        }
        if (!rtsp) return;
        cv::Mat extradata;
        const int extradata_index = static_cast<int>(capture.get(cv::CAP_PROP_CODEC_EXTRADATA_INDEX));
        if (extradata_index > 0) capture.retrieve(extradata, extradata_index);
        packets = PacketDecoder::make(codec, extradata);
        if (packets && !capture.set(cv::CAP_PROP_FORMAT, -1)) packets.reset();
        decode_here = packets != nullptr;
    }

    enum class Read { Picture, Pending, Damaged, Undecodable, Failed };

    // The next picture into `frame`. Pending: the stream delivered units that are no picture;
    // Damaged: picture data that gave no picture to give out (damaged, still to come, or larger
    // than the reader takes); Undecodable: something that is no picture.
    Read read(cv::Mat& frame) {
        if (!capture.isOpened()) return Read::Failed;
        if (!decode_here) return capture.read(frame) && !frame.empty() ? Read::Picture : Read::Failed;
        if (!capture.read(packet) || packet.empty()) return Read::Failed;
        if (packets) {
            switch (const auto got = packets->decode(packet, frame)) {
                case PacketDecoder::Result::Picture:
                    ++decoded;
                    return Read::Picture;
                case PacketDecoder::Result::Pending:
                case PacketDecoder::Result::Damaged:
                    if (decoded == 0 && ++pending >= kPendingTrials) return undecodable(true);
                    return got == PacketDecoder::Result::Pending ? Read::Pending : Read::Damaged;
                case PacketDecoder::Result::TooLarge:
                    return too_large(packets->refused_size());
                case PacketDecoder::Result::Undecodable:
                    break;
            }
            return undecodable();
        }
        cv::Size claimed;
        switch (decode_jpeg(packet, frame, &claimed)) {
            case PacketDecoder::Result::Picture:
                ++decoded;
                return Read::Picture;
            case PacketDecoder::Result::TooLarge:
                return too_large(claimed);
            default:
                return undecodable();
        }
    }

    // Pictures larger than the reader takes are dropped, as damaged ones are: the frame loop
    // sees the gap. They are no reason to hand the stream to FFmpeg's decoder, which would take
    // them whatever their size.
    Read too_large(cv::Size size) {
        if (!said_too_large)
            console::print(console::Colour::Yellow,
                           fmt::format("[!] The stream's pictures ({}x{}) are larger than the reader takes; they "
                                       "are dropped",
                                       size.width, size.height));
        said_too_large = true;
        return Read::Damaged;
    }

    Read undecodable(bool give_up = false) {
        if (decoded == 0 && (give_up || ++undecoded >= kDecodeTrials)) {
            // Pictures FFmpeg may read but these decoders do not (MJPEG without its tables).
            decode_refused = true;
            capture.release();
            open();
        }
        return Read::Undecodable;
    }

    // Opens the capture again after `wait`, which grows for the next time; false once stopped.
    bool open_again(milliseconds& wait) {
        if (wait.count() > 0 && !pause(wait)) return false;
        wait = std::clamp(wait * 2, kFirstReopenPause, kMaxReopenPause);
        capture.release();
        if (stopping()) return false;
        open();
        return !stopping();
    }

    // Reads until stopped; a reader that an error ends is closed as one that was stopped, so its
    // users see no frame from then on.
    void run() {
        run_guarded("Stream reader", [this] { read_frames(); });
        capture.release();
        std::lock_guard lock(mutex);
        latest.reset();
        state = State::Closed;
        changed.notify_all();
    }

    void read_frames() {
        std::vector<std::shared_ptr<cv::Mat>> pool;
        std::shared_ptr<cv::Mat> shown;  // the picture handed out last
        auto since = Clock::now();       // when it came (or the capture was opened again)
        bool failing = false;  // since the last good read
        auto failing_since = since;
        int quick_failures = 0;
        auto backoff = kFirstBackoff;
        auto reopen_wait = milliseconds(0);
        const auto frame_period = milliseconds(fps > 0 ? static_cast<int>(1000.0 / fps) : 0);
        // Units without a picture stall a stream at the stall limit, or at five frame intervals
        // of a slow stream (whose pictures come that far apart, each after such units).
        const auto pending_limit = std::max(stall_limit, 5 * frame_period);
        while (!stopping()) {
            auto frame = take_buffer(pool);
            const auto began = Clock::now();
            const bool decoded_here = decode_here;
            const Read got = read(*frame);
            const auto ended = Clock::now();
            if (got == Read::Damaged) {
                // The stream delivers picture data: a damaged stream mends itself at its next key
                // picture. No picture is given out meanwhile, so the frame loop sees the gap.
                since = ended;
                continue;
            }
            if (got == Read::Pending) {
                // The stream delivers: read on at once. But once it has given a picture, one that
                // goes on with units that are no pictures (AUD, SEI, filler) has stalled as one
                // that sends nothing.
                if (reopen && decoded > 0 && ended - since > pending_limit) {
                    if (!open_again(reopen_wait)) break;
                    since = Clock::now();
                }
                continue;
            }
            if (got == Read::Picture) {
                failing = false;
                quick_failures = 0;
                backoff = kFirstBackoff;
                // A picture decoded here comes from a packet of its own: a new frame even when it
                // is the last one again (a still scene). FFmpeg's decoder behind the capture,
                // though, repeats its last picture by itself after the stream changed its size:
                // there only a changed picture is a new frame.
                if (!decoded_here && shown && same_picture(*shown, *frame)) {
                    // One that stays although frames keep coming is a capture that no longer
                    // follows its stream.
                    if (reopen && ended - since > stall_limit) {
                        if (!open_again(reopen_wait)) break;
                        since = Clock::now();
                    }
                } else {
                    shown = frame;
                    publish(std::move(frame), State::Reading);
                    since = ended;
                    reopen_wait = milliseconds(0);
                }
                if (pace && frame_period.count() > 0 && !pause(frame_period)) break;
                continue;
            }
            // A failed read: no frame until one arrives.
            publish(nullptr, State::Stalled);
            shown.reset();
            if (!failing) {
                failing = true;
                failing_since = began;
            }
            if (got == Read::Undecodable || ended - began >= kWaitedRead) {
                // The stream delivered something that is no picture (or waited for data and
                // then failed to decode it): it still delivers, so the next read follows at
                // once and the reader never falls behind.
                quick_failures = 0;
                continue;
            }
            ++quick_failures;
            if (!reopen) {
                // A file that has ended (or a capture that never opened) stays so: a growing
                // pause, so it costs no CPU.
                if (!pause(backoff)) break;
                backoff = std::min(backoff * 2, kMaxBackoff);
                continue;
            }
            if (quick_failures >= kEndedReads && ended - failing_since > stall_limit) {
                // The capture has ended (end of stream, read time-out, closed connection).
                if (!open_again(reopen_wait)) break;
                quick_failures = 0;
                continue;
            }
            if (!pause(kQuickPause)) break;
        }
    }

    // A buffer that no reader holds any more, else a new one (kept for reuse while the pool has room).
    // A caller may also keep a plain cv::Mat copy of a frame, which shares its pixels without
    // holding the pointer; such a buffer is not written into either.
    static std::shared_ptr<cv::Mat> take_buffer(std::vector<std::shared_ptr<cv::Mat>>& pool) {
        for (auto& buffer : pool)
            if (buffer.use_count() == 1 && !pixels_shared(*buffer)) return buffer;
        auto fresh = std::make_shared<cv::Mat>();
        if (pool.size() < kFramePool) pool.push_back(fresh);
        return fresh;
    }
};

CaptureReader::CaptureReader(const std::string& url, const CaptureOptions& options)
    : shared_(std::make_shared<Shared>()) {
    check_stream_address(url, options.allow_files);
    if (url.empty()) return;
    auto& s = *shared_;
    s.url = url;
    s.params = {
        cv::CAP_PROP_OPEN_TIMEOUT_MSEC, static_cast<int>(options.open_timeout.count()),
        cv::CAP_PROP_READ_TIMEOUT_MSEC, static_cast<int>(options.read_timeout.count()),
    };
    s.buffer_size = options.buffer_size;
    s.ffmpeg_options = options.ffmpeg_options;
    s.stall_limit = options.stall_limit;
    s.pace = is_file_address(url);
    s.reopen = !s.pace;
    const auto scheme = scheme_of(url);
    s.rtsp = scheme == "rtsp" || scheme == "rtsps";
    s.open();
    opened_ = s.capture.isOpened();
    if (opened_) {
        fps_ = s.capture.get(cv::CAP_PROP_FPS);
        // A rate the stream does not give reads as 0; any rate it gives is passed on as read
        // (the frame loop caps it).
        if (!(std::isfinite(fps_) && fps_ > 0.0)) fps_ = 0.0;
    }
    s.fps = fps_;
}

CaptureReader::~CaptureReader() {
    // Never wait here: a reader dropped without stop() lets its thread wind down on its own.
    std::lock_guard lock(shared_->mutex);
    shared_->stop_requested = true;
    shared_->changed.notify_all();
}

void CaptureReader::start() {
    if (started_) return;
    started_ = true;
    ReaderThreads::get().start([s = shared_] { s->run(); });
}

std::shared_ptr<const cv::Mat> CaptureReader::read() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->latest;
}

void CaptureReader::stop() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stop_requested = true;
        shared_->latest.reset();
    }
    shared_->changed.notify_all();
    // Never wait for the reading thread: it may sit in a stalled stream's read for up to the
    // read time-out. It releases the capture itself as soon as that read returns.
    if (!started_) shared_->capture.release();
}

}  // namespace tavik
