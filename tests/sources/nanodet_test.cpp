// The real pretrained detector (COCO NanoDet, converted by tools/nanodet_to_onnx.py) on real
// footage (vtest.avi): it must find the people a person sees in the frames.
#include <opencv2/videoio.hpp>

#include <gtest/gtest.h>

#include "sources/model.hpp"
#include "sources/weightbank.hpp"
#include "tests/sources/support.hpp"

namespace tavik {
namespace {

using testing::asset;

// Reads from the start rather than seeking, so index 0 takes one read and index 300 takes 301, and
// the frame is exactly the one counted. If the video ends early or cannot be opened, the frame
// comes back empty.
cv::Mat frame_at(int index) {
    cv::VideoCapture video(asset("video/vtest.avi").string(), cv::CAP_FFMPEG);
    cv::Mat frame;
    for (int i = 0; i <= index; ++i) video.read(frame);
    return frame;
}

// The & of two rectangles is their intersection, empty when they do not touch, which gives 0. Two
// 10x10 boxes shifted by 5 share 50 of 150 pixels, so 0.33. At least one box must have an area, or
// this divides zero by zero.
double iou(const cv::Rect2d& a, const cv::Rect2d& b) {
    const double inter = (a & b).area();
    return inter / (a.area() + b.area() - inter);
}

// People marked by hand on the frames (corners in pixels), looked at in the annotated frames.
struct Scene {
    int frame;
    std::vector<cv::Rect2d> people;
    std::size_t at_least;  // how many of them must be found
};

TEST(NanoDet, FindsThePeopleInVtestFrames) {
    auto model = Model::load(asset("models/nanodet-coco.onnx"));
    ASSERT_EQ(model->layout(), OutputLayout::NanoDet);
    ASSERT_EQ(model->fixed_input(), cv::Size(416, 416));
    // Turns corners into the position and size cv::Rect2d wants: (244, 214)-(276, 304) becomes 32
    // wide and 90 high. It serves both the marked people and the model's boxes.
    auto rect = [](double x1, double y1, double x2, double y2) { return cv::Rect2d(x1, y1, x2 - x1, y2 - y1); };
    const std::vector<Scene> scenes = {
        {0, {rect(244, 214, 276, 304), rect(491, 151, 525, 229), rect(632, 233, 680, 319)}, 3},
        {300,
         {rect(177, 154, 214, 230), rect(232, 154, 262, 216), rect(288, 154, 320, 222), rect(304, 206, 340, 292),
          rect(573, 156, 605, 231), rect(608, 157, 639, 229)},
         5},
    };
    PredictOptions options;
    options.conf = 0.4f;
    options.classes = std::vector<int>{0};
    for (const auto& scene : scenes) {
        SCOPED_TRACE("frame " + std::to_string(scene.frame));
        const auto frame = frame_at(scene.frame);
        // The marked corners are pixels of a 768x576 frame and mean nothing at another size. An
        // empty frame is caught here too.
        ASSERT_EQ(frame.size(), cv::Size(768, 576));
        const auto boxes = model->predict(frame, options)[0].boxes;
        std::size_t found = 0;
        // Counts people, not boxes: the break stops a person matched by several boxes from
        // counting twice.
        for (const auto& person : scene.people) {
            for (const auto& b : boxes)
                if (iou(person, rect(b.xyxy[0], b.xyxy[1], b.xyxy[2], b.xyxy[3])) >= 0.5) {
                    ++found;
                    break;
                }
        }
        EXPECT_GE(found, scene.at_least);
        // The count above would not notice extra boxes, so each box is also checked for its class
        // and for where its centre lies.
        for (const auto& b : boxes) {
            EXPECT_EQ(b.cls, 0);
            // Nobody walks on the lawn in these frames.
            EXPECT_LT((b.xyxy[1] + b.xyxy[3]) / 2, 400.0f) << "a person on the empty lawn";
        }
    }
}

TEST(NanoDet, AClassFilterKeepsTheBoxesOfThoseClassesFromAnUnfilteredRun) {
    // Boxes are kept by their best class and suppressed only by boxes of their own class, so a
    // filtered run finds exactly the unfiltered run's boxes of the classes asked for.
    auto model = Model::load(asset("models/nanodet-coco.onnx"));
    for (int index : {0, 300}) {
        const auto frame = frame_at(index);
        for (float conf : {0.25f, 0.4f}) {
            PredictOptions all;
            all.conf = conf;
            const auto unfiltered = model->predict(frame, all)[0].boxes;
            // The sets include one in descending order and some that may match nothing, in which
            // case the filtered run must be empty as well.
            for (const std::vector<int>& classes : std::vector<std::vector<int>>{{0}, {2, 0}, {56}, {1, 2, 3}}) {
                SCOPED_TRACE(::testing::Message() << "frame " << index << ", conf " << conf << ", classes "
                                                  << ::testing::PrintToString(classes));
                // Copied from the unfiltered options, so the class filter is the single difference
                // between the two runs.
                PredictOptions some = all;
                some.classes = classes;
                // Filled in the order of the unfiltered run, so the comparison below also requires
                // the filter to keep that order.
                std::vector<Box> expected;
                for (const auto& b : unfiltered)
                    if (std::find(classes.begin(), classes.end(), b.cls) != classes.end()) expected.push_back(b);
                const auto got = model->predict(frame, some)[0].boxes;
                // Stops here on a different count, as the loop indexes both lists with one
                // counter.
                ASSERT_EQ(got.size(), expected.size());
                for (std::size_t i = 0; i < got.size(); ++i) {
                    EXPECT_EQ(got[i].cls, expected[i].cls);
                    // Compared exactly, without a tolerance: the filter may drop boxes but must
                    // not change the numbers of those it keeps.
                    EXPECT_EQ(got[i].conf, expected[i].conf);
                    EXPECT_EQ(got[i].xyxy, expected[i].xyxy);
                }
            }
            // The people are there to find at both thresholds.
            EXPECT_TRUE(std::any_of(unfiltered.begin(), unfiltered.end(), [](const Box& b) { return b.cls == 0; }));
        }
    }
}

TEST(NanoDet, ListsItsCocoClassNames) {
    auto model = Model::load(asset("models/nanodet-coco.onnx"));
    ASSERT_EQ(model->names().size(), 80u);
    const auto line = model->names_text();
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // a prefix.
    EXPECT_EQ(line.rfind("{0: 'person', 1: 'bicycle', 2: 'car', 3: 'motorcycle', ", 0), 0u) << line;
    EXPECT_NE(line.find(", 62: 'tv', "), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(", 78: 'hair drier', 79: 'toothbrush'}")) << line;
}

TEST(NanoDet, LoadsThroughTheWeightBankAsAPyTorchWeight) {
    testing::TempDir dir;
    const auto old = std::filesystem::current_path();
    // The record's relative_path is resolved against the working directory, so the process moves
    // into the temporary one, where the weights folder is then built.
    std::filesystem::current_path(dir.path());
    std::filesystem::create_directories("weights/3");
    // An ONNX file under a .pt name: the bank must accept it although both the name and the
    // record's type say PyTorch.
    std::filesystem::copy_file(asset("models/nanodet-coco.onnx"), "weights/3/coco.pt");
    ::testing::internal::CaptureStdout();
    WeightBank bank;
    const Record weights = Record::array(
        {{{"id", 3}, {"name", "COCO"}, {"type", "PyTorch"}, {"relative_path", "weights/3"}, {"file_name", "coco.pt"}}});
    const auto models = bank.load_models(weights, Record::array({3}));
    // The whole output is compared, so the bank has to be created inside the capture for its first
    // line to be included.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "\x1b[94m[+] Weight Bank Initialized\x1b[0m\n\x1b[1;34m[/] Model:  COCO  Device:  cpu \x1b[0m\n");
    // Restored before the first ASSERT, because a failing one leaves the function at once and
    // later tests would run in a directory that is being removed.
    std::filesystem::current_path(old);
    ASSERT_EQ(models.size(), 1u);
    ASSERT_TRUE(models[0].second);
    PredictOptions options;
    options.conf = 0.4f;
    options.classes = std::vector<int>{0};
    // The same bound as for the three people marked in frame 0 above, so the bank's model must
    // detect as well as one loaded directly.
    EXPECT_GE(models[0].second->predict(frame_at(0), options)[0].boxes.size(), 3u);
}

}  // namespace
}  // namespace tavik
