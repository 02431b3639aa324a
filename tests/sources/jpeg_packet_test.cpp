// An MJPEG camera's packets: JPEG pictures decode at their own size; anything else, pictures of
// the other formats OpenCV reads included, gives no picture and leaves none of before.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "sources/packet_decoder.hpp"

namespace tavik::jpeg_packet_test {
namespace {

cv::Mat encoded(const std::string& ext, const cv::Mat& picture) {
    std::vector<uchar> bytes;
    EXPECT_TRUE(cv::imencode(ext, picture, bytes)) << ext;
    return cv::Mat(bytes, true).reshape(1, 1);
}

cv::Mat from_hex(std::string_view hex) {
    std::vector<uchar> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uchar>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return cv::Mat(bytes, true).reshape(1, 1);
}

cv::Mat bytes_of(const std::string& text) { return cv::Mat(std::vector<uchar>(text.begin(), text.end()), true).reshape(1, 1); }

TEST(JpegPacket, DecodesJpegAtItsOwnSizeOnly) {
    const cv::Mat picture(48, 64, CV_8UC3, cv::Scalar(10, 200, 30));
    cv::Mat frame(4, 4, CV_8UC3);
    ASSERT_EQ(decode_jpeg(encoded(".jpg", picture), frame), PacketDecoder::Result::Picture);
    EXPECT_EQ(frame.size(), cv::Size(64, 48));
    EXPECT_EQ(frame.type(), CV_8UC3);

    // Each of these is a picture OpenCV's decoder would read (the Radiance one through a
    // temporary file); none is what an MJPEG camera sends.
    const struct {
        const char* what;
        cv::Mat packet;
    } refused[] = {
        {"PNG", encoded(".png", picture)},
        {"BMP", encoded(".bmp", picture)},
        {"PPM", encoded(".ppm", picture)},
        {"Radiance", bytes_of("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 1\n\x80\x80\x80\x81")},
        {"one byte", bytes_of("\xFF")},
        {"JPEG's marker alone", bytes_of("\xFF\xD8")},
        // The fuzzer's packet: JPEG's first marker, then a DICOM file's tag at byte 128. OpenCV
        // hands it to its DICOM reader, which aborts the process on it.
        {"DICOM", from_hex(
                 "ffd8fc13c6c6c6c64101ffcc0000c6a6a6a6a6a6010022fda6a6a6a6a6a6a6a6a60000009ba6a6a6a6a6a6a6a6a6a6a6"
                 "a6ffffffffffffffffff010000000000000a069e9e9e9effffff019e9e9e000016ffffffffffffff0100ffc6c6c6c600"
                 "0000000000000000ffff01abadffffff010000a6a6a6a6a6a6a6a6a6c6c6c6c64449434d4601d8")},
    };
    for (const auto& c : refused) {
        frame = cv::Mat(4, 4, CV_8UC3);
        EXPECT_EQ(decode_jpeg(c.packet, frame), PacketDecoder::Result::Undecodable) << c.what;
        EXPECT_TRUE(frame.empty()) << c.what;
    }
}

// The size in a JPEG's frame header, the bytes after its marker and length: precision, then
// height and width (two bytes each, big-endian).
void claim_size(cv::Mat& jpeg, int width, int height) {
    uchar* p = jpeg.ptr<uchar>();
    const auto n = jpeg.total();
    for (std::size_t i = 0; i + 9 < n; ++i) {
        if (p[i] == 0xFF && p[i + 1] == 0xC0) {
            p[i + 5] = static_cast<uchar>(height >> 8);
            p[i + 6] = static_cast<uchar>(height & 0xFF);
            p[i + 7] = static_cast<uchar>(width >> 8);
            p[i + 8] = static_cast<uchar>(width & 0xFF);
            return;
        }
    }
    FAIL() << "no baseline frame header";
}

TEST(JpegPacket, RefusesAHeaderThatClaimsAHugePicture) {
    // A camera's packet of a few hundred bytes that claims 12048x14895 pixels (538 MB as BGR);
    // the stream reader takes at most 8192x4320, each side at most 16384.
    const cv::Mat picture(16, 16, CV_8UC3, cv::Scalar(90, 90, 90));
    for (const auto& [w, h] : {std::pair{12048, 14895}, std::pair{20000, 100}, std::pair{100, 20000}}) {
        cv::Mat jpeg = encoded(".jpg", picture);
        claim_size(jpeg, w, h);
        cv::Mat frame(4, 4, CV_8UC3);
        cv::Size claimed;
        EXPECT_EQ(decode_jpeg(jpeg, frame, &claimed), PacketDecoder::Result::TooLarge) << w << "x" << h;
        EXPECT_EQ(claimed, cv::Size(w, h));
        EXPECT_TRUE(frame.empty());
    }
    // Within the bounds a header's size is the picture's own (libjpeg fills what is missing).
    cv::Mat jpeg = encoded(".jpg", picture);
    claim_size(jpeg, 640, 32);
    cv::Mat frame;
    ASSERT_EQ(decode_jpeg(jpeg, frame), PacketDecoder::Result::Picture);
    EXPECT_EQ(frame.size(), cv::Size(640, 32));
}

}  // namespace
}  // namespace tavik::jpeg_packet_test
