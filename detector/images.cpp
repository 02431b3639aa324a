/*
 * Describes camera images, shrinks them, encodes them as JPEG and builds the keys they are stored
 * under. The functions share no state and can be called in any order, but storage_key() inserts
 * its parts unchecked, so ids should pass storage_id() first. random_hex() yields text that fits
 * the key's last part.
 */
#include "detector/images.hpp"

#include <sys/random.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/errors.hpp"

namespace tavik::images {

Record image_meta(const cv::Mat& image) {
    const int channels = image.channels();
    // minMaxLoc accepts several channels only when no positions are asked for, and sum() totals
    // each channel apart; one plane gives single figures over all values.
    const cv::Mat flat = image.reshape(1);  // every value of every channel in one plane
    double min = 0.0;
    double max = 0.0;
    cv::minMaxLoc(flat, &min, &max);
    // Sums of 8-bit values stay exact in a double far beyond any camera frame.
    const double sum = cv::sum(flat)[0];
    // Counts values, not pixels: 1920 x 1080 with 3 channels gives 6220800, the divisor the mean
    // needs.
    const auto size = static_cast<std::int64_t>(image.total()) * channels;
    Record meta;
    meta["height"] = image.rows;
    meta["width"] = image.cols;
    meta["size"] = size;
    meta["min"] = static_cast<std::int64_t>(min);
    meta["max"] = static_cast<std::int64_t>(max);
    meta["mean"] = size > 0 ? sum / static_cast<double>(size) : 0.0;
    meta["grayscale"] = channels == 1;
    if (channels == 1)
        meta["colors"] = "";
    else
        meta["colors"] = channels;
    return meta;
}

void create_thumbnail(const cv::Mat& image, int max_dimension, cv::Mat& out) {
    const double height = image.rows;
    const double width = image.cols;
    // The longer side sets the scale: 1280 x 720 with a limit of 640 gives 640 x 360. A smaller
    // image is enlarged to the limit.
    const double factor = static_cast<double>(max_dimension) / (width > height ? width : height);
    // Truncation can reach 0 for a very narrow image, a size resize() rejects, so each side is at
    // least 1.
    const int new_width = std::max(1, static_cast<int>(width * factor));
    const int new_height = std::max(1, static_cast<int>(height * factor));
    cv::resize(image, out, cv::Size(new_width, new_height), 0, 0, cv::INTER_AREA);
}

cv::Mat create_thumbnail(const cv::Mat& image, int max_dimension) {
    cv::Mat out;
    create_thumbnail(image, max_dimension, out);
    return out;
}

// An absent id gives empty text, while nullopt means refused; callers must tell them apart.
// Fractions, booleans and other types are refused too.
std::optional<std::string> storage_id(const Record& id) {
    if (id.is_null()) return std::string();
    if (id.is_number_integer()) return text::py_str(id);
    if (!id.is_string()) return std::nullopt;
    const auto& s = id.get_ref<const std::string&>();
    if (s.find('/') != std::string::npos || s.find('\\') != std::string::npos || s.find("..") != std::string::npos)
        return std::nullopt;
    // Read as unsigned, the bytes of non-ASCII UTF-8 letters lie above 0x7f and pass; as signed
    // they would be negative and refused.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    return s;
}

std::string storage_key(std::string_view org, std::string_view camera, std::string_view prefix,
                        std::chrono::system_clock::time_point now, std::string_view hex) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&t, &local);
    // tm counts years from 1900 and months from 0, hence the additions. With the prefix
    // "preview_", 9:05:02 local time and hex "ab", the name is "preview_09.05.02_ab.jpg"; the hex
    // part separates keys made within one second.
    return fmt::format("{}/{}/{:04d}/{:02d}/{:02d}/{}{:02d}.{:02d}.{:02d}_{}.jpg", org, camera, local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, prefix, local.tm_hour, local.tm_min, local.tm_sec, hex);
}

std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    std::size_t got = 0;
    while (got < bytes) {
        // getrandom() may deliver fewer bytes than asked or be interrupted by a signal, so the
        // loop continues until `raw` is full.
        const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error("no random bytes from the system");
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    // Each byte becomes two digits, high half first: 0x3f gives "3f". Unsigned bytes keep the
    // index within 0 to 15.
    for (unsigned char c : raw) {
        out += kDigits[c >> 4];
        out += kDigits[c & 0xf];
    }
    return out;
}

void encode_jpeg(const cv::Mat& image, std::vector<unsigned char>& out) {
    out.clear();
    if (!cv::imencode(".jpg", image, out)) throw Error("the JPEG encoder refused the image");
}

}  // namespace tavik::images
