#include "sources/packet_decoder.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace tavik {

namespace {

// Larger pictures are refused: no camera makes them, and a stream that claims them would have
// the reader allocate hundreds of megabytes a frame.
constexpr int kMaxSide = 16384;
constexpr long long kMaxPixels = 8192LL * 4320;

// Exp-Golomb and plain bits of an H.264 unit's payload, its emulation-prevention bytes taken
// out. Reading past the end gives zeros and marks the reader as overrun.
class Bits {
public:
    Bits(const std::uint8_t* data, std::size_t size, std::size_t limit) {
        for (std::size_t i = 0; i < size && bytes_.size() < limit; ++i) {
            if (i >= 2 && data[i] == 3 && data[i - 1] == 0 && data[i - 2] == 0) continue;
            bytes_.push_back(data[i]);
        }
    }
    unsigned bit() {
        if (at_ >= bytes_.size() * 8) {
            overrun_ = true;
            return 0;
        }
        const unsigned b = (bytes_[at_ / 8] >> (7 - at_ % 8)) & 1U;
        ++at_;
        return b;
    }
    std::uint32_t bits(int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    std::uint32_t ue() {
        int zeros = 0;
        while (bit() == 0 && !overrun_) {
            if (++zeros > 31) {
                overrun_ = true;
                return 0;
            }
        }
        return zeros == 0 ? 0 : (1U << zeros) - 1 + bits(zeros);
    }
    std::int32_t se() {
        const std::uint32_t v = ue();
        return (v & 1U) ? static_cast<std::int32_t>((v + 1) / 2) : -static_cast<std::int32_t>(v / 2);
    }
    bool overrun() const { return overrun_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t at_ = 0;
    bool overrun_ = false;
};

// Calls `unit` with each unit of an Annex B packet (from its header byte to the next start code).
template <typename Unit>
void each_unit(const std::uint8_t* data, std::size_t size, Unit unit) {
    for (std::size_t i = 0; i + 3 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        const std::size_t start = i + 3;
        std::size_t end = start;
        while (end + 2 < size && !(data[end] == 0 && data[end + 1] == 0 && data[end + 2] <= 1)) ++end;
        if (end + 2 >= size) end = size;
        unit(data + start, end - start);
        i = end - 1;
    }
}

}  // namespace

// Watches an H.264 stream's reference pictures for one that never came. Each reference picture
// numbers itself one past the previous (frame_num, counting modulo its sequence's maximum) unless
// the sequence allows gaps; a picture that skips a number refers to a picture lost on the way
// (a key picture among them), and the decoder, which fills the gap with copies, gives smeared
// pictures without flagging them.
class ReferenceWatch {
public:
    // Whether the packet's pictures show a reference picture lost since the last packet.
    bool lost(const std::uint8_t* data, std::size_t size) {
        bool gap = false;
        each_unit(data, size, [&](const std::uint8_t* nal, std::size_t n) { gap = unit(nal, n) || gap; });
        return gap;
    }

private:
    struct Sequence {
        int frame_num_bits = 0;
        bool gaps_allowed = false;
        bool colour_planes = false;
    };

    bool unit(const std::uint8_t* nal, std::size_t size) {
        if (size < 2) return false;
        const int type = nal[0] & 0x1f;
        const bool reference = (nal[0] & 0x60) != 0;
        if (type == 7) sequence(Bits(nal + 1, size - 1, 1024));
        if (type == 8) {
            Bits b(nal + 1, size - 1, 16);
            const auto pps = b.ue(), sps = b.ue();
            if (!b.overrun() && pps < 256 && sps < 32) pictures_[pps] = static_cast<int>(sps);
        }
        if (type != 1 && type != 5) return false;
        Bits b(nal + 1, size - 1, 32);
        if (b.ue() != 0) return false;  // a later slice of the same picture
        b.ue();
        const auto pps = b.ue();
        if (b.overrun() || pps >= 256 || pictures_[pps] < 0) return false;
        const Sequence& seq = sequences_[pictures_[pps]];
        if (seq.frame_num_bits == 0) return false;
        if (seq.colour_planes) b.bits(2);
        const auto frame_num = b.bits(seq.frame_num_bits);
        if (b.overrun()) return false;
        const std::uint32_t wrap = 1U << seq.frame_num_bits;
        bool gap = false;
        if (type == 5) {
            known_ = true;
        } else if (known_ && !seq.gaps_allowed && frame_num != previous_ && frame_num != (previous_ + 1) % wrap) {
            gap = true;
        }
        if (type == 5 || reference) previous_ = frame_num;
        return gap;
    }

    void sequence(Bits b) {
        const auto profile = b.bits(8);
        b.bits(16);
        const auto id = b.ue();
        if (id >= 32) return;
        Sequence seq;
        if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 ||
            profile == 83 || profile == 86 || profile == 118 || profile == 128 || profile == 138 ||
            profile == 139 || profile == 134 || profile == 135) {
            const auto chroma = b.ue();
            if (chroma == 3) seq.colour_planes = b.bit() != 0;
            b.ue();
            b.ue();
            b.bit();
            if (b.bit()) {
                for (int list = 0; list < (chroma != 3 ? 8 : 12); ++list) {
                    if (!b.bit()) continue;
                    int last = 8, next = 8;
                    for (int j = 0; j < (list < 6 ? 16 : 64); ++j) {
                        if (next != 0) next = (last + b.se() + 256) % 256;
                        last = next == 0 ? last : next;
                    }
                }
            }
        }
        const auto bits = b.ue() + 4;
        const auto poc_type = b.ue();
        if (poc_type == 0) {
            b.ue();
        } else if (poc_type == 1) {
            b.bit();
            b.se();
            b.se();
            const auto cycle = b.ue();
            if (cycle > 255) return;
            for (std::uint32_t k = 0; k < cycle; ++k) b.se();
        }
        b.ue();
        seq.gaps_allowed = b.bit() != 0;
        if (b.overrun() || bits > 16) return;
        seq.frame_num_bits = static_cast<int>(bits);
        sequences_[id] = seq;
        known_ = false;  // numbering starts again at the next key picture
    }

    std::array<Sequence, 32> sequences_{};
    std::array<int, 256> pictures_ = [] {
        std::array<int, 256> a{};
        a.fill(-1);
        return a;
    }();
    bool known_ = false;  // a key picture since the sequence was announced
    std::uint32_t previous_ = 0;
};

namespace {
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
    // Pictures the decoder knows to be damaged are never given out (they are flagged, below).
    out->context_->flags &= ~AV_CODEC_FLAG_OUTPUT_CORRUPT;
    out->context_->flags2 &= ~AV_CODEC_FLAG2_SHOW_ALL;
    if (decoder->id == AV_CODEC_ID_H264) out->references_ = std::make_unique<ReferenceWatch>();
    out->hevc_ = decoder->id == AV_CODEC_ID_HEVC;
    // One thread: most cameras send a picture as one slice, which slice threads cannot share.
    // Measured on 768x576 H.264 at 10 fps, CPU a picture: 1 thread 3.6 ms, 2 threads 3.8 ms
    // (+5 %), auto 4.1 ms (+13 %); at 1080p no count gained. Frame threading would hold
    // pictures back.
    out->context_->thread_count = 1;
    out->context_->thread_type = FF_THREAD_SLICE;
    // A picture larger than the reader takes is refused before the decoder allocates it: a few
    // bytes of parameter sets claim a 64x241664 picture, whose zeroed buffers took a second.
    out->context_->opaque = out.get();
    out->context_->get_buffer2 = [](AVCodecContext* context, AVFrame* picture, int flags) {
        if (!size_allowed(context->width, context->height)) {
            auto* self = static_cast<PacketDecoder*>(context->opaque);
            self->refused_size_ = {context->width, context->height};
            self->refused_large_ = true;
            return AVERROR(EINVAL);
        }
        return avcodec_default_get_buffer2(context, picture, flags);
    };
    if (avcodec_open2(out->context_, decoder, nullptr) < 0) return nullptr;
    return out;
}

PacketDecoder::PacketDecoder() = default;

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
    if (references_ && references_->lost(padded_.data(), size)) awaiting_key_ = true;
    // Whether the packet holds coded picture data (and not only parameter sets, SEI, AUD, filler).
    bool coded = false;
    each_unit(padded_.data(), size, [&](const std::uint8_t* nal, std::size_t n) {
        if (n == 0) return;
        const int type = hevc_ ? (nal[0] >> 1) & 0x3f : nal[0] & 0x1f;
        coded = coded || (hevc_ ? type < 32 : type >= 1 && type <= 5);
    });
    refused_large_ = false;
    const int sent = avcodec_send_packet(context_, packet_);
    av_packet_unref(packet_);
    if (sent < 0 && sent != AVERROR(EAGAIN)) return refused_large_ ? Result::TooLarge : Result::Undecodable;
    bool got = false, dropped = false, too_large = false, refused = false;
    // Only the newest picture is kept. A damaged one (errors concealed, or a reference missing)
    // is dropped, and so is every picture after it up to the next key picture: the pictures
    // between refer to it and carry its damage on.
    while (avcodec_receive_frame(context_, picture_) == 0) {
        if (picture_->decode_error_flags != 0 || (picture_->flags & AV_FRAME_FLAG_CORRUPT) != 0)
            awaiting_key_ = true;
        else if (picture_->key_frame)
            awaiting_key_ = false;
        if (awaiting_key_) {
            dropped = true;
        } else if (!size_allowed(picture_->width, picture_->height)) {
            too_large = true;
            refused_size_ = {picture_->width, picture_->height};
        } else if (convert(frame)) {
            got = true;
        } else {
            refused = true;
        }
        av_frame_unref(picture_);
    }
    if (got) return Result::Picture;
    if (too_large || refused_large_) return Result::TooLarge;
    if (refused) return Result::Undecodable;
    return dropped || coded ? Result::Damaged : Result::Pending;
}

bool PacketDecoder::convert(cv::Mat& frame) {
    const int w = picture_->width, h = picture_->height;
    if (w <= 0 || h <= 0) return false;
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

PacketDecoder::Result decode_jpeg(const cv::Mat& packet, cv::Mat& frame, cv::Size* claimed_size) {
    using Result = PacketDecoder::Result;
    frame.release();
    // OpenCV reads any picture format it knows from memory (some through a temporary file, a
    // DICOM reader that aborts the process on a bad one): a camera's packet is decoded only
    // when OpenCV takes it for JPEG, by the start-of-image marker and the next marker's 0xFF.
    const auto size = packet.total() * packet.elemSize();
    if (size < 3 || packet.data[0] != 0xFF || packet.data[1] != 0xD8 || packet.data[2] != 0xFF)
        return Result::Undecodable;
    // A header of a few bytes may claim a picture of hundreds of megabytes: refused as the
    // decoder of the other codecs refuses it, before anything is allocated.
    const auto claimed = jpeg_size(packet.data, size);
    if (!claimed) return Result::Undecodable;
    if (!size_allowed(claimed->width, claimed->height)) {
        if (claimed_size) *claimed_size = *claimed;
        return Result::TooLarge;
    }
    cv::imdecode(packet, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION, &frame);
    return frame.empty() ? Result::Undecodable : Result::Picture;
}

}  // namespace tavik
