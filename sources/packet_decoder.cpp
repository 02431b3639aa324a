#include "sources/packet_decoder.hpp"

#include <cstdint>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "common/console.hpp"

namespace tavik {

namespace {

// Larger pictures are refused: no camera makes them, and a stream that claims them would have
// the reader allocate hundreds of megabytes a frame.
constexpr int kMaxSide = 16384;
constexpr long long kMaxPixels = 8192LL * 4320;

// The picture size in a JPEG picture's frame header (the first one, found as libjpeg finds it:
// bytes between segments skipped), or nullopt when no frame header comes before the scan.
std::optional<cv::Size> jpeg_size(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 2;  // past the start-of-image marker
    while (i + 1 < n) {
        if (p[i] != 0xFF || p[i + 1] == 0xFF) {
            ++i;
            continue;
        }
        const std::uint8_t marker = p[i + 1];
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
            i += 2;  // a stuffed byte or a marker without a segment
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA || i + 4 > n) return std::nullopt;
        const std::size_t length = (std::size_t(p[i + 2]) << 8) | p[i + 3];
        const bool frame_header = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame_header) {
            if (i + 9 > n) return std::nullopt;
            return cv::Size((p[i + 7] << 8) | p[i + 8], (p[i + 5] << 8) | p[i + 6]);
        }
        i += 2 + length;
    }
    return std::nullopt;
}

bool size_allowed(int w, int h) {
    return w <= kMaxSide && h <= kMaxSide && static_cast<long long>(w) * h <= kMaxPixels;
}

int fourcc(const char (&code)[5]) { return cv::VideoWriter::fourcc(code[0], code[1], code[2], code[3]); }

}  // namespace

std::unique_ptr<PacketDecoder> PacketDecoder::make(int codec, const cv::Mat& extradata) {
    const AVCodec* decoder = nullptr;
    if (codec == fourcc("h264") || codec == fourcc("H264") || codec == fourcc("avc1"))
        decoder = avcodec_find_decoder(AV_CODEC_ID_H264);
    else if (codec == fourcc("hevc") || codec == fourcc("hev1") || codec == fourcc("hvc1"))
        decoder = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    if (!decoder) return nullptr;
    auto out = std::unique_ptr<PacketDecoder>(new PacketDecoder);
    out->context_ = avcodec_alloc_context3(decoder);
    out->packet_ = av_packet_alloc();
    out->picture_ = av_frame_alloc();
    if (!out->context_ || !out->packet_ || !out->picture_) return nullptr;
    if (!extradata.empty()) {
        const auto size = extradata.total() * extradata.elemSize();
        out->context_->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!out->context_->extradata) return nullptr;
        std::memcpy(out->context_->extradata, extradata.data, size);
        out->context_->extradata_size = static_cast<int>(size);
    }
    // Two threads decode a picture's slices; frame threading would hold pictures back.
    out->context_->thread_count = 2;
    out->context_->thread_type = FF_THREAD_SLICE;
    if (avcodec_open2(out->context_, decoder, nullptr) < 0) return nullptr;
    return out;
}

PacketDecoder::~PacketDecoder() {
    sws_freeContext(scaler_);
    av_frame_free(&picture_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
}

PacketDecoder::Result PacketDecoder::decode(const cv::Mat& data, cv::Mat& frame) {
    // The decoder may read a little past the packet's end: the bytes past it are zeros.
    const auto size = data.total() * data.elemSize();
    padded_.resize(size + AV_INPUT_BUFFER_PADDING_SIZE);
    std::memcpy(padded_.data(), data.data, size);
    std::memset(padded_.data() + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    packet_->data = padded_.data();
    packet_->size = static_cast<int>(size);
    const int sent = avcodec_send_packet(context_, packet_);
    av_packet_unref(packet_);
    if (sent < 0 && sent != AVERROR(EAGAIN)) return Result::Undecodable;
    bool got = false;
    // Only the newest picture is kept.
    while (avcodec_receive_frame(context_, picture_) == 0) {
        got = convert(frame);
        av_frame_unref(picture_);
    }
    return got ? Result::Picture : Result::Pending;
}

bool PacketDecoder::convert(cv::Mat& frame) {
    const int w = picture_->width, h = picture_->height;
    if (w <= 0 || h <= 0) return false;
    if (w > kMaxSide || h > kMaxSide || static_cast<long long>(w) * h > kMaxPixels) {
        if (!refused_size_)
            console::print(console::Colour::Yellow,
                           fmt::format("[!] The stream's pictures ({}x{}) are larger than the reader takes; they "
                                       "are dropped",
                                       w, h));
        refused_size_ = true;
        return false;
    }
    scaler_ = sws_getCachedContext(scaler_, w, h, static_cast<AVPixelFormat>(picture_->format), w, h,
                                   AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!scaler_) return false;
    // swscale writes whole SIMD blocks: past the end of a row whose width is no multiple of its
    // block, and past the last row. So each row has a stride of whole 64-pixel blocks (aligned as
    // a frame from av_frame_get_buffer), and one spare row follows the last; the frame is the
    // picture's part of that buffer, which is kept while the frame stays its size.
    const int padded = (w + 63) / 64 * 64;
    const auto stride = static_cast<std::size_t>(padded) * 3;
    const bool roomy = frame.type() == CV_8UC3 && frame.cols == w && frame.rows == h && frame.step[0] == stride &&
                       frame.datalimit - frame.data >= static_cast<std::ptrdiff_t>(stride) * (h + 1);
    if (!roomy) {
        cv::Mat buffer;
        buffer.allocator = frame.allocator;
        buffer.create(h + 1, padded, CV_8UC3);
        frame = buffer(cv::Rect(0, 0, w, h));
    }
    uint8_t* planes[4] = {frame.data, nullptr, nullptr, nullptr};
    int strides[4] = {static_cast<int>(stride), 0, 0, 0};
    return sws_scale(scaler_, picture_->data, picture_->linesize, 0, h, planes, strides) == h;
}

bool decode_jpeg(const cv::Mat& packet, cv::Mat& frame) {
    frame.release();
    // OpenCV reads any picture format it knows from memory (some through a temporary file, a
    // DICOM reader that aborts the process on a bad one): a camera's packet is decoded only
    // when OpenCV takes it for JPEG, by the start-of-image marker and the next marker's 0xFF.
    const auto size = packet.total() * packet.elemSize();
    if (size < 3 || packet.data[0] != 0xFF || packet.data[1] != 0xD8 || packet.data[2] != 0xFF) return false;
    // A header of a few bytes may claim a picture of hundreds of megabytes: refused as the
    // decoder of the other codecs refuses it, before anything is allocated.
    const auto claimed = jpeg_size(packet.data, size);
    if (!claimed || !size_allowed(claimed->width, claimed->height)) return false;
    cv::imdecode(packet, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION, &frame);
    return !frame.empty();
}

}  // namespace tavik
