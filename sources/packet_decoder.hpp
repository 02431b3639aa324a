#pragma once
// H.264 and HEVC pictures of an RTSP stream decoded from the capture's packets (with their
// parameter sets in front, as RTSP delivers them), each at its own size: FFmpeg's decoder
// behind the capture follows a stream that changes its picture size, but the capture goes on
// converting its pictures at the first size (a shrunk picture comes out garbled).
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

struct AVCodecContext;
struct AVPacket;
struct AVFrame;
struct SwsContext;

namespace tavik {

class ReferenceWatch;

class PacketDecoder {
public:
    // A decoder for the capture's codec (its tag, or the start of its FFmpeg name), set up with
    // the parameter sets the stream announced; null for another codec.
    static std::unique_ptr<PacketDecoder> make(int codec, const cv::Mat& extradata);
    ~PacketDecoder();
    PacketDecoder(const PacketDecoder&) = delete;
    PacketDecoder& operator=(const PacketDecoder&) = delete;

    enum class Result { Picture, Pending, Damaged, TooLarge, Undecodable };

    // Decodes one packet (its bytes, as the capture gives them) into `frame` (BGR at the
    // picture's own size; `frame` is left as it was unless Picture). Pending: the packet held no
    // coded picture (parameter sets, SEI, AUD, filler); Damaged: it held picture data but gave
    // no picture to give out (a damaged one, one after a damaged one before the next key
    // picture, one still to come, or none before the first key picture); TooLarge: its picture
    // (of refused_size()) is larger than the reader takes; Undecodable: the decoder refused the
    // packet, or its picture was not converted.
    Result decode(const cv::Mat& data, cv::Mat& frame);
    // The size of the last picture refused as TooLarge.
    cv::Size refused_size() const { return refused_size_; }

private:
    PacketDecoder();
    bool convert(cv::Mat& frame);

    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* picture_ = nullptr;
    SwsContext* scaler_ = nullptr;
    std::vector<std::uint8_t> padded_;
    cv::Size refused_size_;
    std::unique_ptr<ReferenceWatch> references_;  // H.264 only
    bool hevc_ = false;
    bool awaiting_key_ = false;  // since a damaged picture, until the next key picture
    bool refused_large_ = false;  // a picture of this packet was refused before its allocation
};

// An MJPEG stream's packet (one JPEG picture) decoded into `frame`, BGR at its own size: Picture;
// TooLarge for one whose header claims a picture larger than PacketDecoder takes (its size in
// `claimed`, when given); Undecodable for a packet that is no JPEG picture (a picture of another
// format included) or did not decode. `frame` is empty rather than as it was unless Picture.
PacketDecoder::Result decode_jpeg(const cv::Mat& packet, cv::Mat& frame, cv::Size* claimed = nullptr);

}  // namespace tavik
