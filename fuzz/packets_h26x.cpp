// The stream reader's H.264 and HEVC packet path: packets, as an RTSP capture hands them over,
// through the decoder that the reader keeps for the stream (one byte picks the codec, then each
// packet as a two-byte big-endian length and its bytes; make_packet_seeds.sh writes seeds).
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <opencv2/core/mat.hpp>
#include <opencv2/videoio.hpp>
#include "sources/packet_decoder.hpp"

extern "C" {
#include <libavutil/log.h>
}

// The agent's captures keep FFmpeg to fatal errors (OPENCV_FFMPEG_LOGLEVEL=8); so does this.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    av_log_set_level(AV_LOG_FATAL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int codec = (data[0] & 1) ? cv::VideoWriter::fourcc('h', 'e', 'v', 'c') : cv::VideoWriter::fourcc('h', '2', '6', '4');
    auto decoder = tavik::PacketDecoder::make(codec, cv::Mat());
    if (!decoder) __builtin_trap();  // both codecs are always there
    std::size_t at = 1;
    cv::Mat frame;
    while (at < size) {
        std::size_t length = size - at;
        if (length >= 2) {
            const std::size_t wanted = (std::size_t(data[at]) << 8) | data[at + 1];
            at += 2;
            length = std::min(wanted, size - at);
        }
        // The capture's packet: one row of bytes (an empty one is never handed over).
        if (length == 0) continue;
        const cv::Mat packet(1, static_cast<int>(length), CV_8UC1, const_cast<std::uint8_t*>(data + at));
        at += length;
        if (decoder->decode(packet, frame) == tavik::PacketDecoder::Result::Picture) {
            // A picture is BGR at its own size, every pixel readable.
            if (frame.type() != CV_8UC3 || frame.empty()) __builtin_trap();
            volatile std::uint8_t last = frame.ptr<std::uint8_t>(frame.rows - 1)[frame.cols * 3 - 1];
            (void)last;
        }
    }
    return 0;
}
