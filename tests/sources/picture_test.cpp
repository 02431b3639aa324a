// The pictures the reader decodes itself from an RTSP camera's packets: every size a camera
// makes, converted without a byte written past the picture's buffer; larger ones refused.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "sources/packet_decoder.hpp"
#include "sources/stream.hpp"
#include "tests/sources/support.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/rtsp_camera.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavik::picture_test {
namespace {

using namespace std::chrono_literals;

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = testing::kPatience) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

// OpenCV's allocator with a guard region behind every buffer: a known pattern that nothing may
// change while the buffer lives. Installed as the default, it holds every cv::Mat of the process
// (the reader's frames among them); swscale and libavcodec are not seen by a sanitizer, but what
// they write past a buffer lands here.
class GuardedAllocator final : public cv::MatAllocator {
public:
    static constexpr std::size_t kGuard = 4096;
    static constexpr unsigned char kPattern = 0xa7;

    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data0, std::size_t* step,
                           cv::AccessFlag, cv::UMatUsageFlags) const override {
        std::size_t total = CV_ELEM_SIZE(type);
        for (int i = dims - 1; i >= 0; --i) {
            if (step) {
                if (data0 && step[i] != cv::Mat::AUTO_STEP)
                    total = step[i];
                else
                    step[i] = total;
            }
            total *= static_cast<std::size_t>(sizes[i]);
        }
        auto* u = new cv::UMatData(this);
        u->size = total;
        if (data0) {
            u->data = u->origdata = static_cast<uchar*>(data0);
            u->flags |= cv::UMatData::USER_ALLOCATED;
            return u;
        }
        auto* data = static_cast<uchar*>(std::aligned_alloc(64, (total + kGuard + 63) / 64 * 64));
        if (!data) throw std::bad_alloc();
        std::memset(data + total, kPattern, kGuard);
        u->data = u->origdata = data;
        std::lock_guard lock(mutex_);
        live_[data] = total;
        return u;
    }
    bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }
    void deallocate(cv::UMatData* u) const override {
        if (!u) return;
        if (!(u->flags & cv::UMatData::USER_ALLOCATED)) {
            std::lock_guard lock(mutex_);
            if (!intact(u->origdata, u->size)) ++damaged_;
            live_.erase(u->origdata);
            std::free(u->origdata);
        }
        delete u;
    }

    // Buffers whose guard was written into, freed ones and live ones.
    int damaged() const {
        std::lock_guard lock(mutex_);
        int out = damaged_;
        for (const auto& [data, size] : live_) out += intact(data, size) ? 0 : 1;
        return out;
    }

private:
    static bool intact(const uchar* data, std::size_t size) {
        for (std::size_t i = 0; i < kGuard; ++i)
            if (data[size + i] != kPattern) return false;
        return true;
    }

    mutable std::mutex mutex_;
    mutable std::map<uchar*, std::size_t> live_;
    mutable int damaged_ = 0;
};

// The guarded allocator as the process's default for the scope; it lives on after, as buffers
// it made may still be freed later.
class GuardedMats {
public:
    GuardedMats() : before_(cv::Mat::getDefaultAllocator()) { cv::Mat::setDefaultAllocator(&allocator()); }
    ~GuardedMats() { cv::Mat::setDefaultAllocator(before_); }
    static GuardedAllocator& allocator() {
        static auto* a = new GuardedAllocator;
        return *a;
    }

private:
    cv::MatAllocator* before_;
};

TEST(StreamPictures, EverySizeIsConvertedWithoutAByteWrittenPastThePicture) {
    // Widths that are no multiple of swscale's block, tiny ones, portrait ones and 4K: each
    // picture decoded by the reader is whole, and every guard behind every buffer stays intact
    // after each conversion.
    TAVIK_REQUIRE_RTSP_CAMERA();
    GuardedMats guarded;
    testing::RtspFootage footage;
    auto& camera = footage.camera;
    CaptureOptions options;
    options.open_timeout = testing::kPatience;
    options.read_timeout = 5s;
    Stream registry(Stream::capture_factory(options), false);
    auto reader = registry.get(camera.url(), "rtsp_transport;tcp");
    ASSERT_TRUE(eventually([&] { return reader->read() != nullptr; }));
    const cv::Size sizes[] = {{2, 2},     {14, 8},     {360, 240},  {424, 240},   {856, 480},
                              {1080, 1920}, {1288, 724}, {3848, 2160}, {1000, 562}, {18, 30}};
    int damaged = 0;
    for (const cv::Size size : sizes) {
        SCOPED_TRACE(size);
        camera.control("/__control/resize?width=" + std::to_string(size.width) +
                       "&height=" + std::to_string(size.height));
        ASSERT_TRUE(eventually([&] { return reader->read() && reader->read()->size() == size; }))
            << "still " << reader->read()->size();
        // A few more pictures at this size, the guards checked after each.
        for (int n = 0; n < 4; ++n) {
            const auto seen = reader->read();
            ASSERT_TRUE(eventually([&] { return reader->read() != seen; }));
            EXPECT_EQ(GuardedMats::allocator().damaged(), damaged) << "written past a buffer";
            damaged = GuardedMats::allocator().damaged();
        }
        const auto picture = reader->read();
        ASSERT_TRUE(picture);
        // The picture itself is one the camera sent, at this size (a 2x2 one has one colour
        // sample for its four pixels, some 8 off; a garbled one is 60 and more).
        EXPECT_LT(footage.distance(*picture), 12.0) << "the picture is not one the camera sent";
    }
    registry.stop_all();
    EXPECT_EQ(GuardedMats::allocator().damaged(), damaged);
}

// One H.264 key picture of the given size, parameter sets in front (as RTSP delivers them), made
// by ffmpeg's x264 (which takes at most 16384 a side).
cv::Mat key_picture(const testing::TempDir& dir, cv::Size size) {
    const auto path = dir.path() / ("key_" + std::to_string(size.width) + "x" + std::to_string(size.height) + ".h264");
    const std::string command = "ffmpeg -nostdin -y -loglevel error -f lavfi -i color=c=gray:size=" +
                                std::to_string(size.width) + "x" + std::to_string(size.height) +
                                ":rate=1 -frames:v 1 -c:v libx264 -preset ultrafast -f h264 '" + path.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(path, std::ios::binary);
    const std::vector<uchar> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(bytes.empty()) << command;
    return cv::Mat(bytes, true).reshape(1, 1);
}

TEST(StreamPictures, APictureLargerThanTheReaderTakesIsRefusedAndTheNextOneTaken) {
    // The reader takes at most 8192x4320 pixels and 16384 a side; x264 makes at most 16384 a
    // side, so the pixel count is what refuses here.
    testing::TempDir dir;
    const int h264 = cv::VideoWriter::fourcc('h', '2', '6', '4');
    const struct {
        cv::Size size;
        PacketDecoder::Result result;
    } rows[] = {
        {{8208, 4400}, PacketDecoder::Result::TooLarge},
        {{8192, 4320}, PacketDecoder::Result::Picture},
        {{16384, 16}, PacketDecoder::Result::Picture},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.size);
        auto decoder = PacketDecoder::make(h264, cv::Mat());
        ASSERT_TRUE(decoder);
        const cv::Mat before(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
        cv::Mat frame = before;
        EXPECT_EQ(decoder->decode(key_picture(dir, row.size), frame), row.result);
        if (row.result == PacketDecoder::Result::Picture) {
            EXPECT_EQ(frame.size(), row.size);
            EXPECT_NEAR(cv::mean(frame)[1], 128.0, 8.0) << "a grey picture";
            continue;
        }
        EXPECT_EQ(decoder->refused_size(), row.size);
        EXPECT_EQ(frame.data, before.data) << "the frame is left as it was";
        // The stream goes on at a size the reader takes.
        EXPECT_EQ(decoder->decode(key_picture(dir, {96, 64}), frame), PacketDecoder::Result::Picture);
        EXPECT_EQ(frame.size(), cv::Size(96, 64));
    }
}

// Ten pictures of ffmpeg's moving test pattern as H.264 packets, a key picture every five (with
// the parameter sets in front), no B-pictures.
std::vector<cv::Mat> test_pattern_packets(const testing::TempDir& dir) {
    const auto pattern = dir.path() / "packet_%02d.h264";
    const std::string command =
        "ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc=size=320x240:rate=10 -frames:v 10 -c:v libx264 "
        "-preset ultrafast -bf 0 -x264-params keyint=5:min-keyint=5:scenecut=0 -f image2 '" + pattern.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<cv::Mat> packets;
    for (int n = 1; n <= 10; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "packet_%02d.h264", n);
        std::ifstream in(dir.path() / name, std::ios::binary);
        const std::vector<uchar> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_FALSE(bytes.empty()) << name;
        packets.push_back(cv::Mat(bytes, true).reshape(1, 1));
    }
    return packets;
}

TEST(StreamPictures, APictureWithDamageTheDecoderHidIsNotGivenOutNorAreThoseAfterItUntilAKeyPicture) {
    // The third picture's second half is garbage (a burst on the wire): the decoder fills in what
    // it could not read (coloured blocks) and flags the picture; the two after it refer to it.
    testing::TempDir dir;
    auto packets = test_pattern_packets(dir);
    ASSERT_EQ(packets.size(), 10u);
    cv::Mat& damaged = packets[2];
    for (int i = damaged.cols / 2; i < damaged.cols; ++i) damaged.at<uchar>(0, i) ^= 0x5A;
    auto decoder = PacketDecoder::make(cv::VideoWriter::fourcc('h', '2', '6', '4'), cv::Mat());
    ASSERT_TRUE(decoder);
    const PacketDecoder::Result expected[] = {
        PacketDecoder::Result::Picture, PacketDecoder::Result::Picture, PacketDecoder::Result::Damaged,
        PacketDecoder::Result::Damaged, PacketDecoder::Result::Damaged, PacketDecoder::Result::Picture,
        PacketDecoder::Result::Picture, PacketDecoder::Result::Picture, PacketDecoder::Result::Picture,
        PacketDecoder::Result::Picture,
    };
    cv::Mat frame;
    for (std::size_t n = 0; n < packets.size(); ++n) {
        EXPECT_EQ(decoder->decode(packets[n], frame), expected[n]) << "picture " << n;
        EXPECT_EQ(frame.size(), cv::Size(320, 240));
    }
}

}  // namespace
}  // namespace tavik::picture_test
