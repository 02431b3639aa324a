// The stream reader's MJPEG packet path: one packet, as an MJPEG capture hands it over, decoded
// as the reader decodes it (a picture at its own size, or none).
#include <cstddef>
#include <cstdint>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/utils/logger.hpp>
#include "sources/packet_decoder.hpp"

// The agent's captures keep OpenCV to fatal errors (sources/stream.cpp); so does this.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_FATAL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const cv::Mat packet(1, static_cast<int>(size), CV_8UC1, const_cast<std::uint8_t*>(data));
    cv::Mat frame(4, 4, CV_8UC3);  // a picture of before: never left in place of a bad packet
    if (tavik::decode_jpeg(packet, frame) == tavik::PacketDecoder::Result::Picture) {
        if (frame.type() != CV_8UC3 || frame.empty()) __builtin_trap();
    } else if (!frame.empty()) {
        __builtin_trap();
    }
    return 0;
}
