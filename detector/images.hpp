#pragma once
// Still images of a camera: pixel statistics, thumbnails, object-storage keys and JPEG bytes.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "common/text.hpp"

namespace tavik::images {

// ImageMeta of an 8-bit image, over all its values: height, width, size (values), min, max,
// mean (exact), grayscale (a single-channel image) and colors (channels, or "" for one).
Record image_meta(const cv::Mat& image);

// The image scaled so its longer side (the height on ties) becomes `max_dimension`, each side
// truncated and kept at least 1, with area interpolation. Writes into `out`, reusing its buffer.
void create_thumbnail(const cv::Mat& image, int max_dimension, cv::Mat& out);
cv::Mat create_thumbnail(const cv::Mat& image, int max_dimension);

// An id as it goes into a storage key: a text, or an integer in decimal; an absent (null) id
// is the empty text. Nullopt for anything that could change the key's layout: another kind of
// value, or a text holding '/', '\', "..", or a control character.
std::optional<std::string> storage_id(const Record& id);

// "<org>/<camera>/%Y/%m/%d/<prefix>%H.%M.%S_<hex>.jpg", date and time in local time of `now`.
std::string storage_key(std::string_view org, std::string_view camera, std::string_view prefix,
                        std::chrono::system_clock::time_point now, std::string_view hex);

// `bytes` bytes of the system's secure random source as lower-case hex.
std::string random_hex(std::size_t bytes);

// JPEG bytes of `image` at the encoder's default quality, written into `out` (its capacity
// reused). Throws Error when the encoder refuses the image.
void encode_jpeg(const cv::Mat& image, std::vector<unsigned char>& out);

}  // namespace tavik::images
