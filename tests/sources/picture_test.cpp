// The pictures the reader decodes itself from an RTSP camera's packets: every size a camera
// makes, converted without a byte written past the picture's buffer.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "sources/stream.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/rtsp_camera.hpp"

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
    testing::RtspCamera camera({.frames = 20, .credentials = false, .extra = {}});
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
        // The picture itself is the camera's: the footage is a lit scene, never all black.
        EXPECT_GT(cv::mean(*picture)[1], 10.0);
    }
    registry.stop_all();
    EXPECT_EQ(GuardedMats::allocator().damaged(), damaged);
}

}  // namespace
}  // namespace tavik::picture_test
