#pragma once
// Shared helpers of the sources tests: model and asset paths, private temporary folders, and box
// comparison.
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "sources/model.hpp"
#include "tests/support/rtsp_camera.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavik::testing {

// A tiny generated model by file name (tiny_v8.onnx, ...).
std::filesystem::path tiny_model(const std::string& name);

// A fetched asset (assets/<relative>); fails the test when tools/fetch-assets.sh has not run.
std::filesystem::path asset(const std::string& relative);


// An expected box: corners, confidence, class.
struct Expected {
    float x1, y1, x2, y2, conf;
    int cls;
};

// Compares in order (or as sets when `ordered` is false): corners within 1e-3 px, confidence
// within 1e-4.
void expect_boxes(const std::vector<Box>& actual, std::vector<Expected> expected, bool ordered = true);

// An RTSP camera without credentials serving 20 frames of the footage, and those frames.
struct RtspFootage {
    RtspCamera::Options options{.frames = 20, .credentials = false, .extra = {}};
    RtspCamera camera{options};
    std::vector<cv::Mat> served = load();
    // The mean difference per pixel and channel between `got` and the closest frame served,
    // scaled to its size.
    double distance(const cv::Mat& got) const;

private:
    std::vector<cv::Mat> load() const;
};

}  // namespace tavik::testing
