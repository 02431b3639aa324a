/*
 * Finds the model and asset files tests read, checks detected boxes against expected ones within
 * small tolerances, and measures how far a picture lies from the camera footage. The footage is
 * decoded again from the video file, with the frame count and first frame taken from the camera's
 * options, so distance() has references to hold a received picture against. A missing asset or a
 * wrong box is reported as a test failure, not thrown.
 */
#include "tests/sources/support.hpp"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/support/source_dir.hpp"
#include "tools/teststream/mjpeg_server.hpp"

namespace tavik::testing {

std::filesystem::path tiny_model(const std::string& name) { return std::filesystem::path(TAVIK_TINY_MODELS) / name; }

std::filesystem::path asset(const std::string& relative) {
    const auto path = source_dir() / "assets" / relative;
    // ADD_FAILURE does not stop the test, so the path is still returned.
    if (!std::filesystem::exists(path))
        ADD_FAILURE() << path << " is missing: run tools/fetch-assets.sh";
    return path;
}

void expect_boxes(const std::vector<Box>& actual, std::vector<Expected> expected, bool ordered) {
    ASSERT_EQ(actual.size(), expected.size());
    std::vector<Box> got = actual;
    if (!ordered) {
        // Both lists are sorted by class, then x1, then y1, so that index i pairs matching boxes.
        auto key = [](float x1, float y1, int cls) { return std::tuple(cls, x1, y1); };
        std::sort(got.begin(), got.end(),
                  [&](const Box& a, const Box& b) { return key(a.xyxy[0], a.xyxy[1], a.cls) < key(b.xyxy[0], b.xyxy[1], b.cls); });
        std::sort(expected.begin(), expected.end(),
                  [&](const Expected& a, const Expected& b) { return key(a.x1, a.y1, a.cls) < key(b.x1, b.y1, b.cls); });
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("box " + std::to_string(i));
        const auto& g = got[i];
        const auto& e = expected[i];
        EXPECT_NEAR(g.xyxy[0], e.x1, 1e-3);
        EXPECT_NEAR(g.xyxy[1], e.y1, 1e-3);
        EXPECT_NEAR(g.xyxy[2], e.x2, 1e-3);
        EXPECT_NEAR(g.xyxy[3], e.y2, 1e-3);
        EXPECT_NEAR(g.conf, e.conf, 1e-4);
        EXPECT_EQ(g.cls, e.cls);
    }
}

std::vector<cv::Mat> RtspFootage::load() const {
    std::vector<cv::Mat> out;
    for (const auto& jpeg :
         MjpegServer::video_pictures(asset("video/vtest.avi").string(), options.frames, 1, options.first_frame))
        out.push_back(cv::imdecode(jpeg, cv::IMREAD_COLOR));
    return out;
}

double RtspFootage::distance(const cv::Mat& got) const {
    // This value is returned as it is when there is no served picture.
    double best = 1e9;
    for (const auto& picture : served) {
        cv::Mat scaled;
        cv::resize(picture, scaled, got.size(), 0, 0, cv::INTER_AREA);
        // The L1 norm sums over pixels and channels: 2x2 pixels with each channel off by 5 give 60
        // / (4 * 3) = 5.
        best = std::min(best, cv::norm(got, scaled, cv::NORM_L1) / static_cast<double>(scaled.total() * 3));
    }
    return best;
}

}  // namespace tavik::testing
