/*
 * Loads an ONNX detection model and turns pictures into class-labelled boxes. Loading refuses
 * pickles, builds the network, finds the class names and runs one blank input, whose output shape
 * decides the layout that decoding follows from then on. A prediction prepares the picture as a
 * blob, runs the network, decodes its raw output, drops overlapping boxes and maps the rest back
 * to source pixels. Preparation leaves the scale, padding, canvas and source size in members that
 * decoding reads, so the two must run in that order on one model, one picture at a time. A
 * process-wide lock keeps predictions' network runs and changes of the thread count apart.
 */
#include "sources/model.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <opencv2/core/cuda.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/record.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"
#include "sources/onnx_info.hpp"

namespace tavik {

namespace {

// Checked against the size on disk, before any memory is taken for the contents.
constexpr std::uintmax_t kMaxModelBytes = std::uintmax_t(1) << 30;
// Distance bins per box side in a raw YOLOv8 head: its first 4 * 16 = 64 channels describe the
// box, the classes follow.
constexpr int kRawBins = 16;
// The order matters: cell_of() walks the grids finest first, as the head lays out its candidates.
constexpr std::array<int, 3> kStrides = {8, 16, 32};
constexpr float kIou = 0.7f;
constexpr std::size_t kMaxBoxes = 300;
constexpr double kClassOffset = 7680.0;  // keeps classes apart in one NMS pass
constexpr int kProbeSize = 64;           // input side of the load-time run of a model without a fixed size

// NanoDet's input normalisation (BGR order).
constexpr std::array<double, 3> kNanoMean = {103.53, 116.28, 123.675};
constexpr std::array<double, 3> kNanoStd = {57.375, 57.12, 58.395};

// The buffer is sized from file_size(), so a file that shrinks before the read ends fails here
// instead of giving a tail of zero bytes.
std::string read_model_file(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) throw Error("unable to read model file " + path.string() + ": " + ec.message());
    if (size > kMaxModelBytes) throw Error("model file " + path.string() + " is larger than 1 GiB");
    std::ifstream in(path, std::ios::binary);
    std::string bytes(size, '\0');
    if (!in || !in.read(bytes.data(), static_cast<std::streamsize>(size)))
        throw Error("unable to read model file " + path.string());
    return bytes;
}

// Training checkpoints are Python pickles (bare, or inside a ZIP archive, as TorchScript archives
// also are): loading them would run code from the file.
void refuse_pickles(std::string_view bytes, const std::filesystem::path& origin) {
    // The signature of a ZIP entry, which is how an archive begins.
    const bool zip = bytes.substr(0, 4) == std::string_view("PK\x03\x04", 4);
    // 0x80 opens a pickle of protocol 2 or later. Without the cast the byte would be negative
    // where char is signed and never compare equal.
    const bool pickle = !bytes.empty() && static_cast<unsigned char>(bytes[0]) == 0x80;
    if (zip || pickle)
        throw Error("model file " + origin.string() +
                    " is a PyTorch checkpoint (Python pickle), which is not loaded; provide an ONNX export");
}

// Class names from an export's "names" text: a Python dict literal ({0: 'person', 1: 'car'}),
// a JSON object ({"0": "person"}), or a list of names.
class NamesParser {
public:
    // Keeps a view, not a copy: the text must outlive the parser.
    explicit NamesParser(std::string_view s) : s_(s) {}

    // One pass over the whole text. A comma before the closing bracket is accepted, a repeated key
    // keeps its last name, and anything left after the closing bracket is an error.
    std::map<int, std::string> parse() {
        std::map<int, std::string> names;
        ws();
        // A list has no keys, so names are numbered by position: ['person', 'car'] gives 0 and 1.
        if (eat('[')) {
            for (int i = 0; !eat(']'); ++i) {
                names[i] = quoted();
                separator(']');
            }
        } else {
            expect('{');
            while (!eat('}')) {
                const int key = index();
                expect(':');
                names[key] = quoted();
                separator('}');
            }
        }
        if (pos_ != s_.size()) fail();
        return names;
    }

private:
    [[noreturn]] void fail() const { throw ValueError("malformed class names of the model"); }
    static bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)); }
    void ws() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    // Skips blanks before the character and, on a match, after it; on a miss pos_ rests on the
    // next non-blank, which separator() relies on.
    bool eat(char c) {
        ws();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            ws();
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!eat(c)) fail();
    }
    // Takes a comma, or leaves the closing bracket in place for the caller's loop to take; two
    // entries with nothing between them fail.
    void separator(char close) {
        if (eat(',')) return;
        if (pos_ < s_.size() && s_[pos_] == close) return;
        fail();
    }
    int index() {
        ws();
        // JSON writes its keys as strings, a Python dict as bare numbers; both end in to_index().
        if (pos_ < s_.size() && (s_[pos_] == '"' || s_[pos_] == '\'')) return to_index(quoted());
        const auto start = pos_;
        while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
        return to_index(std::string(s_.substr(start, pos_ - start)));
    }
    int to_index(const std::string& t) const {
        // Six digits at most keep std::stoi within int; the empty test catches a key that does not
        // start with a digit.
        if (t.empty() || t.size() > 6 || !std::all_of(t.begin(), t.end(), is_digit)) fail();
        return std::stoi(t);
    }
    // Reads up to the same quote that opened the string, so the other kind is plain text inside
    // it: "driver's" needs no escape.
    std::string quoted() {
        ws();
        if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) fail();
        const char q = s_[pos_++];
        std::string out;
        while (pos_ < s_.size() && s_[pos_] != q) {
            char c = s_[pos_++];
            if (c == '\\') {
                if (pos_ >= s_.size()) fail();
                c = s_[pos_++];
                if (c == 'n') c = '\n';
                else if (c == 't') c = '\t';
                else if (c == 'u' || c == 'x') {
                    const int digits = c == 'u' ? 4 : 2;
                    if (pos_ + digits > s_.size()) fail();
                    const auto hex = s_.substr(pos_, digits);
                    if (!std::all_of(hex.begin(), hex.end(), [](char h) { return std::isxdigit(static_cast<unsigned char>(h)); }))
                        fail();
                    append_utf8(out, std::stoul(std::string(hex), nullptr, 16));
                    pos_ += digits;
                    continue;
                }
            }
            out += c;
        }
        // The text ended before the closing quote.
        if (pos_ >= s_.size()) fail();
        ++pos_;
        ws();
        return out;
    }
    // Four hex digits reach 0xFFFF at most, so three bytes are the longest form needed.
    static void append_utf8(std::string& out, unsigned long cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

// Names from a side file next to the model: <file>.names (one per line) or <file>.json.
std::map<int, std::string> side_file_names(const std::filesystem::path& origin) {
    // A .names file that opens is the answer even when it holds no names; the .json file is tried
    // only without it. With neither, the map is empty and the output shape must tell the classes.
    std::map<int, std::string> names;
    std::ifstream lines(origin.string() + ".names");
    if (lines) {
        int i = 0;
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // A blank line takes no index, so the names after it move up: "person", "", "car"
            // gives 0 and 1.
            if (!line.empty()) names[i++] = line;
        }
        return names;
    }
    std::ifstream json(origin.string() + ".json");
    if (json) {
        std::stringstream ss;
        ss << json.rdbuf();
        // It arrived like the weight itself: a deep value must not overflow the stack.
        Record doc;
        try {
            doc = record::parse_json(ss.str());
        } catch (const std::exception&) {
            throw ValueError("malformed class names of the model");
        }
        // Accepts the names bare or under a "names" key.
        if (doc.is_object() && doc.contains("names")) doc = doc["names"];
        // Written out as text again so that the JSON passes the same checks on keys and names as
        // the metadata does.
        return NamesParser(doc.dump()).parse();
    }
    return names;
}

// Cells of the three grids together: 640x640 gives 80*80 + 40*40 + 20*20 = 8400, the 64x64 probe
// 64 + 16 + 4 = 84.
int anchors_for(cv::Size input) {
    int n = 0;
    for (int s : kStrides) n += (input.width / s) * (input.height / s);
    return n;
}

// A layout an output shape fits, with its class count (0: the shape cannot tell).
struct Fit {
    OutputLayout layout;
    int classes;
    // Distance bins per box side; 0 where the export already decodes its boxes or the shape cannot
    // tell.
    int bins = 0;

    std::string text() const {
        const std::string classes_text = classes > 0 ? fmt::format(" with {} classes", classes) : "";
        switch (layout) {
            case OutputLayout::YoloV5: return "YOLOv5" + classes_text;
            case OutputLayout::YoloV8: return "YOLOv8" + classes_text;
            case OutputLayout::YoloV8Raw: return "raw YOLOv8 head" + classes_text;
            case OutputLayout::NanoDet: return "NanoDet head" + classes_text;
        }
        return "?";
    }
};

// The layouts an output [1, a, b] of a run on an input with `anchors` cells (strides 8, 16, 32)
// fits, given `known` class names (0: none). A head without its decode step has one candidate
// per cell; a decoded export's candidate count is its own. Without names, a NanoDet head's
// classes and distance bins share one axis, and a raw head's channels read as a decoded
// YOLOv8's too: such shapes fit more than one layout.
std::vector<Fit> layouts_fitting(int a, int b, int known, int anchors, bool fixed_input) {
    std::vector<Fit> fits;
    // With 80 names, [1, 84, 8400] is YOLOv8, [1, 144, 8400] at 640x640 a raw head, [1, 25200, 85]
    // YOLOv5, and [1, 8400, 112] at a fixed 640x640 NanoDet with (112 - 80) / 4 = 8 bins. The
    // tests do not exclude each other, so that a doubtful shape shows up as several fits.
    if (known > 0) {
        if (a == 4 + known) fits.push_back({OutputLayout::YoloV8, known});
        if (a == 4 * kRawBins + known && b == anchors) fits.push_back({OutputLayout::YoloV8Raw, known, kRawBins});
        if (b == 5 + known) fits.push_back({OutputLayout::YoloV5, known});
        if (fixed_input && a == anchors && b > known && (b - known) % 4 == 0)
            fits.push_back({OutputLayout::NanoDet, known, (b - known) / 4});
    } else if (a < b) {  // channels first: the candidates outnumber the channels
        // Without names [1, 144, 8400] at 640x640 passes both tests, as 140 decoded classes or 80
        // raw ones, and load_bytes() then asks for names.
        if (a > 4) fits.push_back({OutputLayout::YoloV8, a - 4});
        if (a > 4 * kRawBins && b == anchors) fits.push_back({OutputLayout::YoloV8Raw, a - 4 * kRawBins, kRawBins});
    } else if (b < a) {  // one row per candidate
        if (b > 5) fits.push_back({OutputLayout::YoloV5, b - 5});
        // Class count 0 makes load_bytes() refuse the model even if this is the one fit.
        if (fixed_input && a == anchors && b > 4) fits.push_back({OutputLayout::NanoDet, 0});
    }
    return fits;
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Expected value of a softmax over `bins` logits laid `step` floats apart: a side's length in
// strides.
float distribution_mean(const float* p, int bins, std::ptrdiff_t step) {
    // Taking the largest logit off makes the greatest exponent 0: std::exp cannot overflow and the
    // sum is at least 1. Two equal logits in bins 2 and 3, the rest far lower, give about 2.5.
    float top = p[0];
    for (int b = 1; b < bins; ++b) top = std::max(top, p[b * step]);
    float sum = 0.f, weighted = 0.f;
    for (int b = 0; b < bins; ++b) {
        const float e = std::exp(p[b * step] - top);
        sum += e;
        weighted += e * static_cast<float>(b);
    }
    return weighted / sum;
}

// Anchor cell (column, row, stride) of row `i` of a three-stride head on `input`.
struct Cell {
    int x, y, stride;
};
// On 640x640, row 6405 lies past the 6400 cells of stride 8, leaving 5: column 5, row 0, stride
// 16. The fallback at the end is for a row past the last grid; decode() compares the row count
// with anchors_for() first.
Cell cell_of(int i, cv::Size input) {
    for (int s : kStrides) {
        const int cols = input.width / s, rows = input.height / s;
        if (i < cols * rows) return {i % cols, i / cols, s};
        i -= cols * rows;
    }
    return {0, 0, kStrides.back()};
}

// A variable that is set but empty counts as no display.
bool has_display() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

}  // namespace

// The constructor asks for this tag, and its definition sits here, so code elsewhere cannot make
// one, while std::make_shared can still call the constructor.
struct Model::Private {};

// Needs both a usable device and an OpenCV dnn module built with CUDA targets; an OpenCV error
// while asking counts as no.
bool cuda_available() {
    try {
        return cv::cuda::getCudaEnabledDeviceCount() > 0 &&
               !cv::dnn::getAvailableTargets(cv::dnn::DNN_BACKEND_CUDA).empty();
    } catch (const cv::Exception&) {
        return false;
    }
}

// Unset, zero and negative all give no value, leaving the choice to the caller. The cap is applied
// before narrowing to int.
std::optional<int> inference_threads_setting() {
    const long long threads = Settings::integer("OPENCV_THREADS", 0);
    if (threads <= 0) return std::nullopt;
    return static_cast<int>(std::min<long long>(threads, 1024));
}

namespace {
std::mutex& parallel_calls() {
    static std::mutex m;
    return m;
}
}  // namespace

// The caller holds the lock for as long as it keeps the returned object. The mutex is not
// recursive: a thread that holds it must not call predict() or set_inference_threads().
std::unique_lock<std::mutex> parallel_calls_lock() { return std::unique_lock(parallel_calls()); }

void set_inference_threads(int threads) {
    const auto lock = parallel_calls_lock();
    // At least 1, because OpenCV gives 0 and negative counts meanings of their own.
    cv::setNumThreads(std::max(1, threads));
}

int usable_cores() { return std::max(1, cv::getNumberOfCPUs()); }

Model::Model(const Private&) {}

std::shared_ptr<Model> Model::load(const std::filesystem::path& path) {
    return load_bytes(read_model_file(path), path);
}

// Does all the checks up front, so a model that is returned has run once and has a known layout,
// class count and a name for each class. Failures throw; `origin` serves for messages and for
// finding the side files.
std::shared_ptr<Model> Model::load_bytes(std::string bytes, const std::filesystem::path& origin) {
    refuse_pickles(bytes, origin);
    onnx::ModelInfo info;
    try {
        info = onnx::read_model_info(bytes);
    } catch (const Error& e) {
        throw Error("unable to load model " + origin.string() + ": " + e.what());
    }
    auto model = std::make_shared<Model>(Private{});
    model->origin_ = origin;
    try {
        model->net_ = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
    } catch (const cv::Exception& e) {
        throw Error("unable to load model " + origin.string() + ": " + e.err);
    }
    // Moved only now that the network has been built from the bytes; clone() loads from this copy.
    model->bytes_ = std::make_shared<const std::string>(std::move(bytes));
    // The trial run below therefore uses the CPU, whichever device is chosen later.
    model->to(Device::Cpu);

    // Names inside the export win over side files; malformed ones throw rather than fall back.
    if (auto text = onnx::metadata_value(info, "names")) model->names_ = NamesParser(*text).parse();
    else model->names_ = side_file_names(origin);
    const auto& dims = info.input_dims;
    // The dimensions are batch, channels, height, width, while cv::Size takes the width first.
    // Unless both sides are positive the input counts as free in size.
    if (dims.size() == 4 && dims[2] > 0 && dims[3] > 0)
        model->fixed_input_ = cv::Size(static_cast<int>(dims[3]), static_cast<int>(dims[2]));

    // One run on a blank input tells the output's shape, and shows now, not at the first frame,
    // whether OpenCV can run the model at all.
    const cv::Size probe = model->fixed_input_.value_or(cv::Size(kProbeSize, kProbeSize));
    cv::Mat out;
    try {
        model->net_.setInput(cv::Mat(std::vector<int>{1, 3, probe.height, probe.width}, CV_32F, cv::Scalar(0)));
        out = model->net_.forward();
    } catch (const cv::Exception& e) {
        throw Error("model " + origin.string() + " cannot run: " + e.err);
    }
    if (out.dims != 3 || out.size[0] != 1)
        throw Error("model " + origin.string() + " has an unsupported output shape");
    const int a = out.size[1], b = out.size[2];
    // The cell count must come from the same input size as the run, 84 for the 64x64 probe.
    const auto fits = layouts_fitting(a, b, static_cast<int>(model->names_.size()), anchors_for(probe),
                                      model->fixed_input_.has_value());
    if (fits.empty()) throw Error("model " + origin.string() + " has an output layout that is not recognised");
    // A wrong guess would give plausible but false boxes, so an open layout is refused, with each
    // reading named in the message.
    if (fits.size() > 1 || fits[0].classes == 0) {
        std::string which;
        for (const auto& f : fits) which += (which.empty() ? "" : " or ") + f.text();
        throw Error(fmt::format("model {}: its output [1, {}, {}] leaves its layout open ({}); name its classes "
                                "in the export's \"names\" metadata or in {}.names",
                                origin.string(), a, b, which, origin.filename().string()));
    }
    model->layout_ = fits[0].layout;
    model->classes_ = fits[0].classes;
    model->bins_ = fits[0].bins;
    const int nc = model->classes_;
    // A class without a name goes by its number.
    for (int i = 0; i < nc; ++i)
        if (!model->names_.count(i)) model->names_[i] = std::to_string(i);
    return model;
}

// A full load from the kept bytes, trial run included, so the copy has its own network and working
// buffers and can serve another thread.
std::shared_ptr<Model> Model::clone() const {
    auto copy = load_bytes(*bytes_, origin_);
    copy->to(device_);
    return copy;
}

// Backend and target are set as a pair; OpenCV takes them up at the next forward().
void Model::to(Device device) {
    device_ = device;
    if (device == Device::Cuda) {
        net_.setPreferableBackend(cv::dnn::DNN_BACKEND_CUDA);
        net_.setPreferableTarget(cv::dnn::DNN_TARGET_CUDA);
    } else {
        net_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        net_.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    }
}

std::string Model::names_text() const {
    std::string out = "{";
    for (const auto& [index, name] : names_) {
        // A length above 1 means an entry already follows the brace; no names give {}.
        if (out.size() > 1) out += ", ";
        out += std::to_string(index) + ": " + text::py_repr(Record(name));
    }
    return out + "}";
}

cv::Size Model::input_size(int imgsz) const {
    if (fixed_input_) return *fixed_input_;
    // Rounds up: 640 stays 640, 641 becomes 672, and zero or less becomes 32.
    const int side = std::max(32, (imgsz + 31) / 32 * 32);  // the heads need a multiple of the largest stride
    return {side, side};
}

// Fills blob_ and records how source pixels map to input pixels, which decode() undoes. The
// returned reference is to blob_, overwritten by the next call.
const cv::Mat& Model::preprocess(const cv::Mat& source, int imgsz) {
    if (source.empty() || source.type() != CV_8UC3) throw ValueError("predict needs a 3-channel 8-bit image");
    const cv::Size input = input_size(imgsz);
    source_size_ = source.size();
    if (layout_ == OutputLayout::NanoDet) {
        // Stretched to the input, BGR, normalised per channel.
        scale_x_ = double(input.width) / source.cols;
        scale_y_ = double(input.height) / source.rows;
        pad_x_ = pad_y_ = 0.0;
        cv::resize(source, canvas_, input, 0, 0, cv::INTER_LINEAR);
        // convertTo() computes value * scale + offset, so (v - mean) / std is passed as 1 / std
        // and -mean / std.
        to_blob({0, 1, 2}, {1 / kNanoStd[0], 1 / kNanoStd[1], 1 / kNanoStd[2]},
                {-kNanoMean[0] / kNanoStd[0], -kNanoMean[1] / kNanoStd[1], -kNanoMean[2] / kNanoStd[2]});
        return blob_;
    }
    // Letterbox: scaled to fit, centred on grey.
    const double r = std::min(double(input.width) / source.cols, double(input.height) / source.rows);
    // A 1920x1080 picture on 640x640 has r = 1/3, so it becomes 640x360 with 140 grey rows above
    // and below.
    const int w = static_cast<int>(std::nearbyint(source.cols * r));
    const int h = static_cast<int>(std::nearbyint(source.rows * r));
    // The 0.1 makes an odd gap always leave its spare pixel on the far side: 5 gives 2.4, so 2,
    // and 7 gives 3.4, so 3. Bare halves would round to even, 2 and 4.
    const int left = static_cast<int>(std::nearbyint((input.width - w) / 2.0 - 0.1));
    const int top = static_cast<int>(std::nearbyint((input.height - h) / 2.0 - 0.1));
    scale_x_ = scale_y_ = r;
    pad_x_ = left;
    pad_y_ = top;
    canvas_.create(input, CV_8UC3);
    // The canvas is reused, so without this the borders could show an earlier picture.
    canvas_.setTo(cv::Scalar(114, 114, 114));
    // A view into canvas_. Its size and type match what is written below, so OpenCV writes in
    // place instead of allocating a new image.
    cv::Mat inner = canvas_(cv::Rect(left, top, w, h));
    if (w == source.cols && h == source.rows) source.copyTo(inner);
    else cv::resize(source, inner, inner.size(), 0, 0, cv::INTER_LINEAR);
    to_blob({2, 1, 0}, {1 / 255.0, 1 / 255.0, 1 / 255.0}, {0, 0, 0});  // RGB
    return blob_;
}

// order[c] is the canvas channel that feeds plane c; {2, 1, 0} turns BGR into RGB.
void Model::to_blob(std::array<int, 3> order, std::array<double, 3> scale, std::array<double, 3> offset) {
    // Planes straight into the reused NCHW blob: no temporary image per frame.
    const int size[] = {1, 3, canvas_.rows, canvas_.cols};
    blob_.create(4, size, CV_32F);
    cv::split(canvas_, channels_);
    for (int c = 0; c < 3; ++c) {
        // A header over the blob's own memory: size and type already fit, so convertTo() fills the
        // blob directly.
        cv::Mat plane(canvas_.rows, canvas_.cols, CV_32F, blob_.ptr<float>(0, c));
        channels_[order[c]].convertTo(plane, CV_32F, scale[c], offset[c]);
    }
}

std::vector<Prediction> Model::predict(const cv::Mat& source, const PredictOptions& options) {
    cv::Mat out;
    {
        // Covers the resizing as well as the network run, since both use OpenCV's process-wide
        // threads. Decoding runs outside it on this model's members, so two threads must not share
        // one model.
        const auto lock = parallel_calls_lock();
        net_.setInput(preprocess(source, options.imgsz));
        out = net_.forward();
    }
    std::vector<Prediction> results(1);
    decode(out, options, results[0]);
    if (options.show) show(source, results[0]);
    return results;
}

// Collects candidates in input pixels, thins them with NMS, then converts the survivors to source
// pixels. It reads the canvas size, scale and padding left by the last preprocess().
void Model::decode(const cv::Mat& out, const PredictOptions& options, Prediction& result) {
    rects_.clear();
    scores_.clear();
    ids_.clear();
    // No class list means all classes; numbers outside the model's range are ignored, and a list
    // with none left gives no boxes.
    std::vector<bool> wanted(classes_, !options.classes);
    if (options.classes)
        for (int c : *options.classes)
            if (c >= 0 && c < classes_) wanted[c] = true;
    if (std::find(wanted.begin(), wanted.end(), true) == wanted.end()) return;
    // A candidate is kept only when its best class is a wanted one and scores above `conf`, so
    // one of the wanted classes must score above it: with at most half the classes wanted, that
    // check passes over most candidates without looking at every class of each.
    std::vector<int> wanted_list;
    for (int c = 0; c < classes_; ++c)
        if (wanted[c]) wanted_list.push_back(c);
    const bool prefilter = static_cast<int>(wanted_list.size()) * 2 <= classes_;

    // The shape must still be the one recognised at load (a dynamic model only changes N).
    const int channels = layout_ == OutputLayout::YoloV5    ? 5 + classes_
                         : layout_ == OutputLayout::YoloV8  ? 4 + classes_
                         : layout_ == OutputLayout::NanoDet ? classes_ + 4 * bins_
                                                            : 4 * bins_ + classes_;
    // These two layouts keep a candidate's values side by side, with the channel count in the last
    // dimension; the others have it in the middle one.
    const bool rows_last = layout_ == OutputLayout::YoloV5 || layout_ == OutputLayout::NanoDet;
    if (out.dims != 3 || out.type() != CV_32F || out.size[rows_last ? 2 : 1] != channels)
        throw Error("model output does not have the layout recognised at load");
    const cv::Size input(canvas_.cols, canvas_.rows);
    const float conf = options.conf;
    const float* data = out.ptr<float>();
    auto add = [&](int cls, float score, float x1, float y1, float x2, float y2) {
        // Written as a negation so that a NaN score is dropped too.
        if (!wanted[cls] || !(score > conf)) return;
        if (!std::isfinite(x1) || !std::isfinite(y1) || !std::isfinite(x2) || !std::isfinite(y2)) return;
        rects_.emplace_back(x1, y1, x2 - x1, y2 - y1);
        scores_.push_back(score);
        ids_.push_back(cls);
    };

    if (layout_ == OutputLayout::YoloV5 || layout_ == OutputLayout::NanoDet) {
        // One row per candidate.
        const int rows = out.size[1], width = out.size[2];
        if (layout_ == OutputLayout::NanoDet && rows != anchors_for(input))
            throw Error("model output does not match its input size");
        for (int i = 0; i < rows; ++i) {
            const float* p = data + std::ptrdiff_t(i) * width;
            if (layout_ == OutputLayout::YoloV5) {
                const float obj = p[4];
                // The final score is objectness times class score; with class scores of at most 1
                // it cannot exceed objectness, so the row can be skipped early.
                if (!(obj > conf)) continue;
                if (prefilter && std::none_of(wanted_list.begin(), wanted_list.end(),
                                              [&](int k) { return obj * p[5 + k] > conf; }))
                    continue;
                const int c = int(std::max_element(p + 5, p + 5 + classes_) - (p + 5));
                // Centre and size become corners: centre 100 with width 40 gives 80 to 120.
                add(c, obj * p[5 + c], p[0] - p[2] / 2, p[1] - p[3] / 2, p[0] + p[2] / 2, p[1] + p[3] / 2);
            } else {
                if (prefilter &&
                    std::none_of(wanted_list.begin(), wanted_list.end(), [&](int k) { return p[k] > conf; }))
                    continue;
                const int c = int(std::max_element(p, p + classes_) - p);
                // add() tests this again, but here it spares the four softmax sums for a candidate
                // that would be dropped.
                if (!(p[c] > conf) || !wanted[c]) continue;
                const Cell cell = cell_of(i, input);
                // NanoDet measures from the cell's corner, without the half cell a raw YOLOv8 head
                // adds: column 5 at stride 16 is x = 80.
                const float s = float(cell.stride), cx = cell.x * s, cy = cell.y * s;
                const float* d = p + classes_;
                // The four groups of bins are the distances to the left, top, right and bottom
                // sides, in strides.
                add(c, p[c], cx - distribution_mean(d, bins_, 1) * s, cy - distribution_mean(d + bins_, bins_, 1) * s,
                    cx + distribution_mean(d + 2 * bins_, bins_, 1) * s,
                    cy + distribution_mean(d + 3 * bins_, bins_, 1) * s);
            }
        }
    } else {
        // Channel-major [1, C, N]: find each candidate's best class one channel row at a time.
        const int n = out.size[2];
        const int box_rows = layout_ == OutputLayout::YoloV8 ? 4 : 4 * bins_;
        if (layout_ == OutputLayout::YoloV8Raw && n != anchors_for(input))
            throw Error("model output does not match its input size");
        const float* cls_rows = data + std::ptrdiff_t(box_rows) * n;
        // The class scores lie in rows of all candidates: the wanted classes' rows are read
        // whole first, and only the candidates they pass are looked at across every class.
        candidates_.clear();
        if (prefilter) {
            candidates_.assign(static_cast<std::size_t>(n), 0);
            for (int k : wanted_list) {
                const float* row = cls_rows + std::ptrdiff_t(k) * n;
                for (int i = 0; i < n; ++i)
                    if (layout_ == OutputLayout::YoloV8 ? row[i] > conf : sigmoid(row[i]) > conf) candidates_[i] = 1;
            }
        }
        for (int i = 0; i < n; ++i) {
            if (prefilter && !candidates_[static_cast<std::size_t>(i)]) continue;
            int c = 0;
            float best = cls_rows[i];
            for (int k = 1; k < classes_; ++k) {
                const float v = cls_rows[std::ptrdiff_t(k) * n + i];
                // A strict comparison keeps the lower class on a tie. Raw logits can be compared
                // directly, as the sigmoid keeps their order.
                if (v > best) best = v, c = k;
            }
            if (layout_ == OutputLayout::YoloV8) {
                const float cx = data[i], cy = data[n + i], w = data[2 * n + i], h = data[3 * n + i];
                add(c, best, cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2);
                continue;
            }
            const float score = sigmoid(best);
            if (!(score > conf) || !wanted[c]) continue;
            const Cell cell = cell_of(i, input);
            // Distances start at the cell's centre: column 5 at stride 16 is x = 88, and a mean of
            // 2 to the left puts that side at 88 - 32 = 56.
            const float s = float(cell.stride), ax = (cell.x + 0.5f) * s, ay = (cell.y + 0.5f) * s;
            const float* d = data + i;
            // One candidate's bins lie a whole row of candidates apart.
            const std::ptrdiff_t step = n;
            add(c, score, ax - distribution_mean(d, bins_, step) * s,
                ay - distribution_mean(d + bins_ * step, bins_, step) * s,
                ax + distribution_mean(d + 2 * bins_ * step, bins_, step) * s,
                ay + distribution_mean(d + 3 * bins_ * step, bins_, step) * s);
        }
    }

    // Class-aware NMS in one pass: each class's boxes are moved far apart from the others'.
    shifted_.resize(rects_.size());
    // Works on copies, so rects_ keeps the true positions. Class 2 moves by 15360 both ways, out
    // of reach of class 0 boxes smaller than that.
    for (std::size_t k = 0; k < rects_.size(); ++k) {
        shifted_[k] = rects_[k];
        shifted_[k].x += ids_[k] * kClassOffset;
        shifted_[k].y += ids_[k] * kClassOffset;
    }
    keep_.clear();
    cv::dnn::NMSBoxes(shifted_, scores_, conf, kIou, keep_);
    // Best first, so that the cut to kMaxBoxes drops the weakest.
    std::stable_sort(keep_.begin(), keep_.end(), [&](int a, int b) { return scores_[a] > scores_[b]; });
    if (keep_.size() > kMaxBoxes) keep_.resize(kMaxBoxes);

    const float w = float(source_size_.width), h = float(source_size_.height);
    // Undoes preprocess(): the padding went on after scaling, so it comes off first. With 140 rows
    // of padding and scale 1/3, y = 320 becomes 540. Clamping keeps boxes that reach into the
    // border inside the picture.
    auto to_source = [](double v, double pad, double scale, float limit) {
        return std::clamp(float((v - pad) / scale), 0.0f, limit);
    };
    result.boxes.reserve(keep_.size());
    for (int k : keep_) {
        const auto& r = rects_[k];
        result.boxes.push_back(Box{{to_source(r.x, pad_x_, scale_x_, w), to_source(r.y, pad_y_, scale_y_, h),
                                    to_source(r.x + r.width, pad_x_, scale_x_, w),
                                    to_source(r.y + r.height, pad_y_, scale_y_, h)},
                                   scores_[k], ids_[k]});
    }
}

void Model::show(const cv::Mat& source, const Prediction& result) {
    // Shared by all models, so the notice is not repeated for each frame.
    static bool warned = false;
    if (!has_display()) {
        if (!warned) console::print(console::Colour::Yellow, "[!] No display: the detection preview is skipped");
        warned = true;
        return;
    }
    // Drawn on a copy, leaving the caller's picture untouched.
    cv::Mat view = source.clone();
    for (const auto& b : result.boxes) {
        const cv::Point p1(int(b.xyxy[0]), int(b.xyxy[1])), p2(int(b.xyxy[2]), int(b.xyxy[3]));
        cv::rectangle(view, p1, p2, cv::Scalar(0, 255, 0), 2);
        const auto it = names_.find(b.cls);
        cv::putText(view, (it != names_.end() ? it->second : std::to_string(b.cls)) + " " + text::fixed2(b.conf),
                    p1 + cv::Point(2, 14), cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(0, 0, 255), 1);
    }
    cv::imshow("tavik", view);
    // HighGUI handles its window events in here; without this call the window would not be
    // painted.
    cv::waitKey(1);
}

}  // namespace tavik
