// Still images: pixel statistics, thumbnails, storage keys and the ids that may enter them.
#include "detector/images.hpp"

#include <gtest/gtest.h>

#include <regex>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace tavik {
namespace {

TEST(Images, ThumbnailSides) {
    struct Row {
        int width, height, max;
        int out_width, out_height;
    };
    const std::vector<Row> rows = {
        {1920, 1080, 400, 400, 225}, {1280, 720, 400, 400, 225}, {640, 480, 400, 400, 300},
        {1080, 1920, 400, 225, 400}, {400, 400, 400, 400, 400},  {200, 100, 400, 400, 200},
        {97, 50, 400, 399, 206},     {1920, 1080, 350, 350, 196},
        // A side that would round to nothing is kept at one pixel.
        {2000, 1, 400, 400, 1},
    };
    for (const auto& r : rows) {
        const cv::Mat image(r.height, r.width, CV_8UC3, cv::Scalar(1, 2, 3));
        const cv::Mat t = images::create_thumbnail(image, r.max);
        EXPECT_EQ(t.cols, r.out_width) << r.width << "x" << r.height;
        EXPECT_EQ(t.rows, r.out_height) << r.width << "x" << r.height;
        EXPECT_EQ(t.channels(), 3);
    }
}

TEST(Images, MetaOfColourGreyAndFourChannelImages) {
    // A 3-channel frame whose values are known: all 10 except one pixel (0, 200, 255).
    cv::Mat colour(1080, 1920, CV_8UC3, cv::Scalar(10, 10, 10));
    colour.at<cv::Vec3b>(5, 7) = cv::Vec3b(0, 200, 255);
    const double n = 1920.0 * 1080.0 * 3.0;
    const double sum = 10.0 * (n - 3) + 0 + 200 + 255;
    const Record meta = images::image_meta(colour);
    EXPECT_EQ(meta.dump(), Record({{"height", 1080}, {"width", 1920}, {"size", 1920 * 1080 * 3}, {"min", 0},
                                   {"max", 255}, {"mean", sum / n}, {"grayscale", false}, {"colors", 3}})
                               .dump());

    const cv::Mat grey(3, 4, CV_8UC1, cv::Scalar(7));
    EXPECT_EQ(images::image_meta(grey).dump(),
              Record({{"height", 3}, {"width", 4}, {"size", 12}, {"min", 7}, {"max", 7}, {"mean", 7.0},
                      {"grayscale", true}, {"colors", ""}})
                  .dump());
    const cv::Mat rgba(2, 2, CV_8UC4, cv::Scalar(1, 2, 3, 4));
    const Record m4 = images::image_meta(rgba);
    EXPECT_EQ(m4["size"], 16);
    EXPECT_EQ(m4["colors"], 4);
    EXPECT_EQ(m4["grayscale"], false);
    EXPECT_EQ(m4["mean"], 2.5);
}

TEST(Images, StorageKeyInLocalTime) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // 2024-03-05 14:07:09 UTC
    const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1709647629));
    EXPECT_EQ(images::storage_key("org1", "cam9", "preview_", t, "0123456789"),
              "org1/cam9/2024/03/05/preview_14.07.09_0123456789.jpg");
    EXPECT_EQ(images::storage_key("org1", "cam9", "", t, "abcdef0123"), "org1/cam9/2024/03/05/14.07.09_abcdef0123.jpg");
    ::unsetenv("TZ");
    ::tzset();
}

TEST(Images, RandomDigits) {
    const std::string a = images::random_hex(5);
    const std::string b = images::random_hex(5);
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{10}"))) << a;
    EXPECT_NE(a, b);
}

TEST(Images, IdsFitForStorageKeys) {
    struct Row {
        Record id;
        std::optional<std::string> key;
    };
    const std::vector<Row> rows = {
        {"org-1", "org-1"}, {42, "42"}, {nullptr, ""}, {"", ""},
        {"a/b", std::nullopt}, {"a\\b", std::nullopt}, {"..", std::nullopt}, {"x..y", std::nullopt},
        {"a\nb", std::nullopt}, {"a\x7f", std::nullopt}, {1.5, std::nullopt}, {Record::array(), std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(images::storage_id(r.id), r.key) << r.id.dump();
}

TEST(Images, JpegBytesDecodeToTheImage) {
    const cv::Mat image(48, 64, CV_8UC3, cv::Scalar(30, 60, 90));
    std::vector<unsigned char> bytes(1 << 20);
    images::encode_jpeg(image, bytes);
    const cv::Mat back = cv::imdecode(bytes, cv::IMREAD_COLOR);
    EXPECT_EQ(back.size(), image.size());
    EXPECT_NEAR(cv::mean(back)[2], 90, 2);
}

}  // namespace
}  // namespace tavik
