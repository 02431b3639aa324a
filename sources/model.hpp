#pragma once
// The detection-model runtime: YOLO-family detectors exported to ONNX, run by OpenCV's DNN
// module. A weight of type "PyTorch" is loaded from such an export; Python pickle checkpoints
// are refused, because loading one runs code from the file.
//
// Output layouts, recognised from the shape of the model's single output [1, A, B] (a head
// without its decode step has one candidate per cell of its input) and its class names:
//   YOLOv5      [1, N, 5 + nc]        cx, cy, w, h, objectness, class scores
//   YOLOv8      [1, 4 + nc, N]        cx, cy, w, h, class scores
//   YOLOv8 raw  [1, 4 * 16 + nc, N]   the head without its decode step: 16 distance bins per
//                                     side (DFL), class logits; anchors of strides 8, 16, 32
//   NanoDet     [1, N, nc + 4 * R]    class scores, R distance bins per side; strides 8, 16, 32
// YOLO models are letterboxed (grey 114, RGB, 0..1); NanoDet is stretched to its fixed input and
// normalised with its own BGR mean and deviation. A model whose input size is fixed ignores imgsz.
// Without class names some shapes fit two layouts (a NanoDet head's classes and bins share an
// axis; a raw head's channels also read as a decoded YOLOv8's): such a model fails to load.
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/dnn/dnn.hpp>

namespace tavik {

enum class Device { Cpu, Cuda };

// Whether OpenCV can run networks on a CUDA device (never, with Debian's OpenCV).
bool cuda_available();

// The operator's OPENCV_THREADS when it is a positive integer; nullopt leaves the choice to the
// detection process (detector/inference_threads.hpp).
std::optional<int> inference_threads_setting();
// Sets OpenCV's worker threads for this process (at least one).
void set_inference_threads(int threads);
// OpenCV runs one parallel call at a time per process: one that starts while another thread's
// runs gets a single thread (a forward pass then runs several times slower), and its thread
// pool must not be rebuilt under a running call. Inference (predict) and the thread setting
// hold this lock; other threads hold it around their OpenCV calls that may run in parallel.
std::unique_lock<std::mutex> parallel_calls_lock();
// The cores this process may run on (its CPU affinity).
int usable_cores();

struct PredictOptions {
    bool stream = false;   // results are always returned at once
    bool verbose = false;  // nothing is printed per call either way
    bool show = false;     // display the frame with its boxes (skipped without a display)
    float conf = 0.25f;    // boxes must score above this
    std::optional<std::vector<int>> classes;  // keep only these class indices; none: all
    int imgsz = 640;       // inference size of models whose input size is not fixed
};

struct Box {
    std::array<float, 4> xyxy;  // corners in pixels of the source frame
    float conf;                 // 0..1
    int cls;
};

struct Prediction {
    std::vector<Box> boxes;  // by descending confidence
};

enum class OutputLayout { YoloV5, YoloV8, YoloV8Raw, NanoDet };

class Model {
public:
    // Loads a model file (at most 1 GiB). Throws Error for a missing or unreadable file, a pickle
    // checkpoint, or a model whose output layout is not one of the above or not told by its
    // shape and names.
    static std::shared_ptr<Model> load(const std::filesystem::path& path);
    // The same from the file's bytes; `origin` names it in messages and locates side files
    // (<origin>.names, <origin>.json) for class names.
    static std::shared_ptr<Model> load_bytes(std::string bytes, const std::filesystem::path& origin);

    void to(Device device);
    // Nothing to fuse: OpenCV's importer fuses batch norms and activations itself.
    void fuse() {}

    // One prediction per source image: here always one.
    std::vector<Prediction> predict(const cv::Mat& source, const PredictOptions& options);

    // The preprocessed input blob for `source` (reused between calls): what predict feeds the net.
    const cv::Mat& preprocess(const cv::Mat& source, int imgsz);

    // Class index -> name: the export's "names" metadata, else a side file, else the index as text.
    const std::map<int, std::string>& names() const { return names_; }
    // The names as one line, "{0: 'person', 1: 'bicycle'}".
    std::string names_text() const;

    OutputLayout layout() const { return layout_; }
    // The input size the model insists on, if any.
    std::optional<cv::Size> fixed_input() const { return fixed_input_; }
    Device device() const { return device_; }

    // A model of its own, built from the same bytes (a net is not to be shared between threads).
    std::shared_ptr<Model> clone() const;
    const std::string& bytes() const { return *bytes_; }

    struct Private;  // lets the loader build a model
    explicit Model(const Private&);

private:
    cv::Size input_size(int imgsz) const;
    void decode(const cv::Mat& out, const PredictOptions& options, Prediction& result);
    void show(const cv::Mat& source, const Prediction& result);
    // canvas_ -> blob_: plane c = channel order[c] * scale[c] + offset[c].
    void to_blob(std::array<int, 3> order, std::array<double, 3> scale, std::array<double, 3> offset);

    std::shared_ptr<const std::string> bytes_;
    std::filesystem::path origin_;
    cv::dnn::Net net_;
    std::map<int, std::string> names_;
    OutputLayout layout_ = OutputLayout::YoloV8;
    int classes_ = 0;
    int bins_ = 0;  // distance bins per side (raw and NanoDet heads)
    std::optional<cv::Size> fixed_input_;
    Device device_ = Device::Cpu;

    // Per-call buffers, reused so a frame allocates nothing large.
    cv::Mat canvas_, blob_;
    std::vector<cv::Mat> channels_;
    double scale_x_ = 1.0, scale_y_ = 1.0;  // input pixels per source pixel
    double pad_x_ = 0.0, pad_y_ = 0.0;
    cv::Size source_size_;
    std::vector<cv::Rect2d> rects_, shifted_;
    std::vector<float> scores_;
    std::vector<int> ids_, keep_;
    std::vector<unsigned char> candidates_;
};

}  // namespace tavik
