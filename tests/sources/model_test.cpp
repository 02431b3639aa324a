// The detection runtime on tiny models whose outputs are planted (tools/make_tiny_models.py): each
// class score is the mean red (class 0) or green (class 1) of a 32x32 cell, boxes are constants.
#include <cmath>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "sources/model.hpp"
#include "tests/sources/support.hpp"

namespace tavik {
namespace {

using testing::Expected;
using testing::expect_boxes;
using testing::tiny_model;

// Planted boxes of the four 32x32 cells (top-left, top-right, bottom-left, bottom-right) of the
// 64x64 decoded models, as corners.
constexpr Expected kTL{6, 4, 26, 28, 0, 0}, kTR{33, 11, 63, 21, 0, 0}, kBL{0, 32, 32, 64, 0, 0},
    kBR{7, 5, 27, 29, 0, 0};

// The box arrives by value, so the shared planted constants keep their zero score and class while
// the copy gets the expected ones.
Expected scored(Expected box, float conf, int cls) {
    box.conf = conf;
    box.cls = cls;
    return box;
}

// OpenCV stores pixels as blue, green, red, so red goes into the third channel. A cell filled with
// red(204) has a mean of 204 / 255 = 0.8, which is the class 0 score the tests expect.
cv::Scalar red(int v) { return {0, 0, double(v)}; }
cv::Scalar green(int v) { return {0, double(v), 0}; }
cv::Scalar black() { return {0, 0, 0}; }

// The picture has the size of the fixed 64x64 model input, so nothing is scaled or padded and each
// quadrant covers exactly one 32x32 cell. The cv::Rect views share the picture's memory, which is
// why setTo on them paints img itself.
cv::Mat quadrants(cv::Scalar tl, cv::Scalar tr, cv::Scalar bl, cv::Scalar br) {
    cv::Mat img(64, 64, CV_8UC3);
    img(cv::Rect(0, 0, 32, 32)).setTo(tl);
    img(cv::Rect(32, 0, 32, 32)).setTo(tr);
    img(cv::Rect(0, 32, 32, 32)).setTo(bl);
    img(cv::Rect(32, 32, 32, 32)).setTo(br);
    return img;
}

// No value for classes means no filter, while an empty vector is a filter that keeps nothing. The
// rows below rely on that difference.
PredictOptions options(float conf, std::optional<std::vector<int>> classes = std::nullopt) {
    PredictOptions o;
    o.conf = conf;
    o.classes = std::move(classes);
    return o;
}

struct Row {
    const char* name;
    const char* model;
    cv::Mat image;
    PredictOptions options;
    std::vector<Expected> boxes;
};

TEST(ModelDecode, DecodedLayoutsGiveThePlantedBoxes) {
    // Expected scores of cells painted 204 and 153: 0.8 and 0.6.
    const float p8 = 204 / 255.f, p6 = 153 / 255.f;
    // The top-left and bottom-right planted boxes are both 20x24 and shifted by one pixel, so they
    // share 19 * 23 = 437 of 523 pixels, an overlap of about 0.84. That is enough for one to
    // suppress the other within a class, but not across classes. In the broken model the clipped
    // box ends up with no width (x from 64 to 64) and is still expected in the result. In the
    // YOLOv5 model the top-right cell's objectness is 0.5, so a threshold of 0.5 must drop it: the
    // comparison is strict.
    const std::vector<Row> rows = {
        {"nothing painted", "tiny_v8.onnx", quadrants(black(), black(), black(), black()), options(0.25f), {}},
        {"one box", "tiny_v8.onnx", quadrants(red(255), black(), black(), black()), options(0.25f),
         {scored(kTL, 1, 0)}},
        {"overlapping boxes of one class: the stronger stays", "tiny_v8.onnx",
         quadrants(red(204), black(), black(), red(255)), options(0.25f), {scored(kBR, 1, 0)}},
        {"overlapping boxes of two classes both stay, stronger first", "tiny_v8.onnx",
         quadrants(red(204), black(), black(), green(255)), options(0.25f), {scored(kBR, 1, 1), scored(kTL, p8, 0)}},
        {"class filter", "tiny_v8.onnx", quadrants(red(255), green(153), black(), black()), options(0.25f, {{1}}),
         {scored(kTR, p6, 1)}},
        {"empty class filter keeps nothing", "tiny_v8.onnx", quadrants(red(255), green(153), black(), black()),
         options(0.25f, std::vector<int>{}), {}},
        {"confidence must be above the threshold", "tiny_v8.onnx",
         quadrants(black(), green(153), red(204), black()), options(0.7f), {scored(kBL, p8, 0)}},
        {"the best class decides before the class filter", "tiny_v8.onnx",
         quadrants(cv::Scalar(0, 153, 204), black(), black(), black()), options(0.25f, {{1}}), {}},
        {"a NaN box is dropped, a huge one clipped to the frame", "tiny_v8_broken.onnx",
         quadrants(red(255), red(255), red(204), black()), options(0.25f),
         {scored(kTL, 1, 0), {64, 32, 64, 64, 0.8f, 0}}},
        {"YOLOv5: score is objectness times class", "tiny_v5.onnx", quadrants(red(255), green(255), black(), black()),
         options(0.25f), {scored(kTL, 1, 0), scored(kTR, 0.5f, 1)}},
        {"YOLOv5: objectness at the threshold drops the box", "tiny_v5.onnx",
         quadrants(black(), green(255), black(), black()), options(0.5f), {}},
        {"YOLOv5: class filter", "tiny_v5.onnx", quadrants(red(255), green(255), black(), black()),
         options(0.25f, {{1}}), {scored(kTR, 0.5f, 1)}},
        {"YOLOv5: the best class decides before the class filter", "tiny_v5.onnx",
         quadrants(cv::Scalar(0, 153, 204), black(), black(), black()), options(0.25f, {{1}}), {}},
    };
    // A fresh model is loaded for each row, so no row can depend on what an earlier one left
    // behind.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto model = Model::load(tiny_model(row.model));
        const auto results = model->predict(row.image, row.options);
        // One picture in must give one result out. This is an ASSERT because the next line indexes
        // the first result.
        ASSERT_EQ(results.size(), 1u);
        expect_boxes(results[0].boxes, row.boxes);
    }
}

TEST(ModelDecode, LetterboxMapsBoxesBackToTheSourceAndFixedInputIgnoresImgsz) {
    auto model = Model::load(tiny_model("tiny_v8.onnx"));
    // Must stop the test on failure, as the next line dereferences the optional.
    ASSERT_TRUE(model->fixed_input());
    EXPECT_EQ(*model->fixed_input(), cv::Size(64, 64));
    // 128x64 source: scaled by 0.5 to 64x32 and centred, 16 grey rows above and below.
    cv::Mat wide(64, 128, CV_8UC3, black());
    wide(cv::Rect(0, 0, 64, 64)).setTo(red(255));
    // Both left cells are half padding (grey 114) and half red, so their mean red is (114 + 255) /
    // 2 / 255 = 0.72. The right cells mix the same grey with black and reach 0.22, below the
    // threshold of 0.5, as does the green score of the left cells.
    const float grey_and_red = (114 / 255.f + 1.f) / 2;
    // The two sizes must give identical boxes, since a model with a fixed 64x64 input has no use
    // for the requested one.
    for (int imgsz : {640, 1280}) {
        SCOPED_TRACE(imgsz);
        auto o = options(0.5f);
        o.imgsz = imgsz;
        // Top-left cell's box (6,4)-(26,28) is (12,-24)-(52,24) in the source, clipped at 0;
        // bottom-left (0,32)-(32,64) is (0,32)-(64,96), clipped at the height.
        expect_boxes(model->predict(wide, o)[0].boxes,
                     {{12, 0, 52, 24, grey_and_red, 0}, {0, 32, 64, 64, grey_and_red, 0}}, false);
    }
}

TEST(ModelDecode, RawYoloV8HeadDecodesDistanceBinsAtAnyImgsz) {
    auto model = Model::load(tiny_model("tiny_v8raw.onnx"));
    EXPECT_EQ(model->layout(), OutputLayout::YoloV8Raw);
    EXPECT_FALSE(model->fixed_input());
    // Scores are sigmoid(20 * mean - 10): a full cell gives sigmoid(10), about 0.99995, and a cell
    // at 0.8 gives sigmoid(6), about 0.9975. A black cell gives sigmoid(-10), practically zero.
    const float strong = 1 / (1 + std::exp(-10.f)), weaker = 1 / (1 + std::exp(-6.f));

    // Stride-32 cell (3, 5) red and cell (10, 10) green (0.8): each box is its anchor centre
    // plus and minus one stride.
    cv::Mat square(640, 640, CV_8UC3, black());
    // Column 3 and row 5 start at (96, 160), and the anchor centre is (3.5 * 32, 5.5 * 32) = (112,
    // 176). One stride of 32 to each side makes the box (80, 144)-(144, 208).
    square(cv::Rect(96, 160, 32, 32)).setTo(red(255));
    square(cv::Rect(320, 320, 32, 32)).setTo(green(204));
    expect_boxes(model->predict(square, options(0.25f))[0].boxes,
                 {{80, 144, 144, 208, strong, 0}, {304, 304, 368, 368, weaker, 1}});
    expect_boxes(model->predict(square, options(0.25f, {{1}}))[0].boxes, {{304, 304, 368, 368, weaker, 1}});
    // A cell whose red outscores its green is of class 0, however well its green scores.
    cv::Mat both(640, 640, CV_8UC3, black());
    // Green at 204 alone would score 0.9975 and pass, but red at 255 scores higher and takes the
    // cell. Asking for class 1 must therefore find nothing.
    both(cv::Rect(96, 160, 32, 32)).setTo(cv::Scalar(0, 204, 255));
    expect_boxes(model->predict(both, options(0.25f, {{1}}))[0].boxes, {});

    // 640x576 at 640: 32 grey rows above, so the same cell sits 32 rows higher in the source.
    // (A grey cell scores sigmoid(20 * 114 / 255 - 10) = 0.26.)
    cv::Mat lower(576, 640, CV_8UC3, black());
    // With the 32 padding rows the patch starts at row 128 + 32 = 160 of the input, which is row 5
    // of the stride-32 grid again. Taking the padding off afterwards moves the box from 144-208 up
    // to 112-176.
    lower(cv::Rect(96, 128, 32, 32)).setTo(red(255));
    // The threshold is 0.3 here because the padding cells, at 0.26, would come out as boxes at the
    // 0.25 used elsewhere in this test.
    expect_boxes(model->predict(lower, options(0.3f))[0].boxes, {{80, 112, 144, 176, strong, 0}});

    // At 1280 the red patch doubles to four stride-32 cells; boxes come back at half size.
    cv::Mat one(640, 640, CV_8UC3, black());
    one(cv::Rect(96, 160, 32, 32)).setTo(red(255));
    auto o = options(0.25f);
    // Scaled by two, the patch covers columns 6 and 7 and rows 10 and 11. The first centre is
    // (208, 336), its box (176, 304)-(240, 368), and half of that is (88, 152)-(120, 184).
    // Neighbouring boxes overlap by a third, which must not be enough to suppress any of the four,
    // and all four scores are equal.
    o.imgsz = 1280;
    expect_boxes(model->predict(one, o)[0].boxes,
                 {{88, 152, 120, 184, strong, 0},
                  {104, 152, 136, 184, strong, 0},
                  {88, 168, 120, 200, strong, 0},
                  {104, 168, 136, 200, strong, 0}},
                 false);
}

TEST(ModelRuntime, InferenceThreadsOfTheSettingAndAsSet) {
    // Only a positive OPENCV_THREADS is the operator's choice.
    ::setenv("OPENCV_THREADS", "3", 1);
    // The setting is read from the environment at the call, so the test can change the variable
    // between calls and see the new answer.
    EXPECT_EQ(inference_threads_setting(), 3);
    for (const char* unset : {"0", "-2"}) {
        ::setenv("OPENCV_THREADS", unset, 1);
        EXPECT_EQ(inference_threads_setting(), std::nullopt) << unset;
    }
    ::unsetenv("OPENCV_THREADS");
    EXPECT_EQ(inference_threads_setting(), std::nullopt);
    // This changes OpenCV's thread count for the whole process, not just for this test; the count
    // is 1 after the last call below.
    set_inference_threads(3);
    EXPECT_EQ(cv::getNumThreads(), 3);
    // Zero means no parallel work, which OpenCV reports as one thread, the calling one.
    set_inference_threads(0);
    EXPECT_EQ(cv::getNumThreads(), 1);
    EXPECT_GE(usable_cores(), 1);
    EXPECT_FALSE(cuda_available());
}

TEST(ModelLoad, NamesComeFromMetadataThenSideFiles) {
    auto model = Model::load(tiny_model("tiny_v8.onnx"));
    EXPECT_EQ(model->names(), (std::map<int, std::string>{{0, "person"}, {1, "helmet"}}));
    EXPECT_EQ(model->names_text(), "{0: 'person', 1: 'helmet'}");
    EXPECT_EQ(model->layout(), OutputLayout::YoloV8);
    EXPECT_EQ(Model::load(tiny_model("tiny_v5.onnx"))->layout(), OutputLayout::YoloV5);

    // Without metadata the shape [1, 6, 4] is ambiguous; a side file names the classes.
    testing::TempDir dir;
    // The model is copied into a temporary directory because side files are looked up next to it,
    // and the test has to add and replace them without touching the shared model.
    const auto plain = dir.path() / "plain.onnx";
    std::filesystem::copy_file(tiny_model("tiny_v8_plain.onnx"), plain);
    EXPECT_THROW(Model::load(plain), Error);
    // The side file's name is the full model name plus a suffix, plain.onnx.json. The stream is a
    // temporary that closes at the end of the statement, so the text is on disk before the load
    // below reads it. The keys are JSON strings and must come out as integer class numbers.
    std::ofstream(plain.string() + ".json") << R"({"names": {"0": "worker", "1": "hard hat"}})";
    EXPECT_EQ(Model::load(plain)->names_text(), "{0: 'worker', 1: 'hard hat'}");
    // A side file nested far deeper than any names list is refused, not walked.
    const std::size_t depth = 300000;
    std::ofstream(plain.string() + ".json") << "{\"names\": " << std::string(depth, '[') << std::string(depth, ']') << "}";
    EXPECT_THROW(Model::load(plain), ValueError);
    // The deeply nested .json is still there, so a successful load shows that the .names file is
    // enough despite it. The first line ends in a carriage return that must not become part of the
    // name, and a name with an apostrophe is printed in double quotes.
    std::ofstream(plain.string() + ".names") << "person\r\nit's\n";
    auto named = Model::load(plain);
    EXPECT_EQ(named->names_text(), "{0: 'person', 1: \"it's\"}");
    EXPECT_EQ(named->layout(), OutputLayout::YoloV8);
}

// An ONNX file's bytes without its metadata entries (top-level field 14 of the model), as an
// export that never wrote its class names would be.
std::string without_metadata(const std::string& onnx) {
    // A protobuf message is a flat run of fields, each a key followed by its payload. Whole fields
    // are copied byte for byte or left out, so no enclosing length needs correcting at the top
    // level.
    std::string out;
    std::size_t i = 0;
    // Reads a number stored seven bits per byte, lowest bits first, where a set high bit means
    // another byte follows: 0xAC 0x02 is 44 + (2 << 7) = 300. It moves i past the number, and
    // stops at the end of the data.
    auto varint = [&] {
        std::uint64_t v = 0;
        for (int shift = 0; i < onnx.size(); shift += 7) {
            const auto byte = static_cast<unsigned char>(onnx[i++]);
            v |= std::uint64_t(byte & 0x7f) << shift;
            if (!(byte & 0x80)) break;
        }
        return v;
    };
    while (i < onnx.size()) {
        // Remembered before the key is read, so that the copy below takes the key together with
        // its payload.
        const std::size_t start = i;
        const auto key = varint();
        // The low three bits of the key say how the payload is stored, the rest is the field
        // number. A metadata entry has the key 14 * 8 + 2 = 114: 114 & 7 = 2, a length followed by
        // that many bytes, and 114 >> 3 = 14. An unknown kind has no known length, so the walk
        // cannot go on and the input is returned whole.
        switch (key & 7) {
            case 0: varint(); break;
            case 1: i += 8; break;
            case 2: { const auto n = varint(); i += n; break; }
            case 5: i += 4; break;
            default: ADD_FAILURE() << "not an ONNX file"; return onnx;
        }
        if ((key >> 3) != 14) out.append(onnx, start, i - start);
    }
    return out;
}

TEST(ModelLoad, AShapeThatFitsTwoLayoutsNeedsClassNames) {
    struct Row {
        std::filesystem::path model;
        const char* open;  // the layouts the shape leaves open
        std::size_t names;
        OutputLayout layout;
    };
    // Both shapes add up two ways. 124 is 80 + 4 * 11 or 5 + 119, and 66 is 4 * 16 + 2 or 4 + 62.
    // The class count settles it, so the tests supply as many names as the intended layout needs.
    const std::vector<Row> rows = {
        // [1, 3598, 124]: 80 classes and 11 bins per side, or 119 YOLOv5 classes.
        {testing::asset("models/nanodet-coco.onnx"), "(YOLOv5 with 119 classes or NanoDet head)", 80,
         OutputLayout::NanoDet},
        // [1, 66, 84] on a 64x64 probe: 2 classes after 64 bins, or 62 decoded YOLOv8 classes.
        {tiny_model("tiny_v8raw.onnx"), "(YOLOv8 with 62 classes or raw YOLOv8 head with 2 classes)", 2,
         OutputLayout::YoloV8Raw},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.model.string());
        testing::TempDir dir;
        const auto plain = dir.path() / "plain.onnx";
        std::ifstream in(row.model, std::ios::binary);
        std::ofstream(plain, std::ios::binary)
            << without_metadata(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
        // Without names the load must fail, and the message has to list both readings of the shape
        // and the side file that would decide between them.
        try {
            Model::load(plain);
            ADD_FAILURE() << "loaded without its class names";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(row.open), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("plain.onnx.names"), std::string::npos) << e.what();
        }
        // With the class names beside it, the shape tells the layout.
        std::ofstream names(plain.string() + ".names");
        for (std::size_t i = 0; i < row.names; ++i) names << "class " << i << "\n";
        // Closed explicitly because the stream is still in scope at the load, and unflushed names
        // would be missing from the file.
        names.close();
        auto model = Model::load(plain);
        EXPECT_EQ(model->layout(), row.layout);
        EXPECT_EQ(model->names().size(), row.names);
    }
}

TEST(ModelLoad, RefusesWhatIsNotAnOnnxExport) {
    using namespace std::string_literals;
    testing::TempDir dir;
    std::ifstream in(tiny_model("tiny_v8.onnx"), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;  // part of the error
    };
    // The s suffix makes strings that keep their embedded zero bytes, where a plain literal would
    // end at the first one. The literals are split after \x00 because a hex escape swallows every
    // hex digit that follows, such as the a of archive.
    const std::vector<Case> cases = {
        {"pickle checkpoint", "\x80\x02}q\x00(X\x05\x00\x00\x00" "model"s, "pickle"},
        {"zip checkpoint", "PK\x03\x04\x14\x00\x00\x00" "archive/data.pkl"s, "pickle"},
        {"text", "hello, world", "unable to load model"},
        {"truncated export", good.substr(0, good.size() / 2), "unable to load model"},
        {"empty file", "", "unable to load model"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case is written to the same .pt path, replacing the one before, so the differing
        // messages can come only from the bytes.
        const auto path = dir.path() / "model.pt";
        std::ofstream(path, std::ios::binary) << c.bytes;
        try {
            Model::load(path);
            ADD_FAILURE() << "loaded";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(Model::load(dir.path() / "absent.onnx"), Error);
}

TEST(ModelLoad, AModelItCannotServeFailsAtLoadNamingTheFile) {
    testing::TempDir dir;
    const auto plain = dir.path() / "five.onnx";
    std::filesystem::copy_file(tiny_model("tiny_v8_plain.onnx"), plain);
    // Five classes would need 4 + 5 = 9 values per box in a YOLOv8 output or 5 + 5 = 10 in a
    // YOLOv5 one. The shape [1, 6, 4] offers neither.
    std::ofstream(plain.string() + ".names") << "a\nb\nc\nd\ne\n";
    struct Case {
        const char* name;
        std::filesystem::path model;
        const char* message;  // part of the error
    };
    const std::vector<Case> cases = {
        {"output [1, 24]", tiny_model("tiny_flat.onnx"), "has an unsupported output shape"},
        // A stock YOLOv8 decode step: OpenCV 4.6 reads the graph but fails to run it.
        {"broadcasting Mul", tiny_model("tiny_v8_broadcast.onnx"), "cannot run"},
        {"output [1, 6, 4] with five class names", plain, "has an output layout that is not recognised"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The failure has to come from the load itself, before any predict. For the graph that
            // can be read but not run, that takes a trial run while loading.
            Model::load(c.model);
            ADD_FAILURE() << "loaded";
        } catch (const Error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.message), std::string::npos) << what;
            EXPECT_NE(what.find(c.model.string()), std::string::npos) << what;
        }
    }
}

TEST(ModelLoad, MalformedNamesMetadataIsAnError) {
    std::ifstream in(tiny_model("tiny_v8.onnx"), std::ios::binary);
    const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string names = "{0: 'person', 1: 'helmet'}";
    // The names text is stored as plain characters inside the file, so it can be found and
    // overwritten in place.
    const auto at = good.find(names);
    ASSERT_NE(at, std::string::npos);
    // Checks that the untouched bytes load, so the failures below are due to the replaced text
    // alone.
    ASSERT_EQ(Model::load_bytes(good, "good.onnx")->names_text(), names);
    // Same-length texts, so the file's own lengths still hold.
    for (const std::string bad : {"{0: 'person', 1: 'helmet' ", "{0: 'person'  1: 'helmet'}", "{x: 'person', 1: 'helmet'}",
                                  "{0: 'person', 1: \"helmet'}", "{0: person,   1: 'helmet'}", "[0: 'person', 1: 'helmet']"}) {
        ASSERT_EQ(bad.size(), names.size());
        std::string bytes = good;
        bytes.replace(at, names.size(), bad);
        try {
            Model::load_bytes(bytes, "bad.onnx");
            ADD_FAILURE() << bad << ": loaded";
        } catch (const Error& e) {
            // The message must speak of the class names, which tells this error from a file that
            // could not be parsed at all.
            EXPECT_NE(std::string(e.what()).find("class names"), std::string::npos) << bad << ": " << e.what();
        }
    }
}

TEST(ModelLoad, ACloneOrACopyInAChildPredictsByItself) {
    auto model = Model::load(tiny_model("tiny_v5.onnx"));
    model->to(Device::Cpu);
    model->fuse();
    auto copy = model->clone();
    ASSERT_NE(copy, model);
    const auto img = quadrants(red(255), green(255), black(), black());
    // Taken before the copy runs and compared after it, so a copy that wrote into the original's
    // results would show.
    const auto original = model->predict(img, options(0.25f))[0].boxes;
    expect_boxes(copy->predict(img, options(0.25f))[0].boxes, {scored(kTL, 1, 0), scored(kTR, 0.5f, 1)});
    expect_boxes(original, {scored(kTL, 1, 0), scored(kTR, 0.5f, 1)});
    // A copy built from the bytes alone, as another process would.
    auto rebuilt = Model::load_bytes(model->bytes(), "elsewhere.onnx");
    expect_boxes(rebuilt->predict(img, options(0.25f))[0].boxes, {scored(kTL, 1, 0), scored(kTR, 0.5f, 1)});
}

TEST(ModelPredict, PreviewWithoutADisplayIsSkippedWithOneNotice) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    auto model = Model::load(tiny_model("tiny_v8.onnx"));
    auto o = options(0.25f);
    o.show = true;
    ::testing::internal::CaptureStdout();
    // Two runs with the preview asked for, but the captured output must hold the notice once. The
    // model is loaded before the capture starts, so its own output cannot mix in.
    model->predict(quadrants(red(255), black(), black(), black()), o);
    const auto boxes = model->predict(quadrants(red(255), black(), black(), black()), o)[0].boxes;
    const auto out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "\x1b[93m[!] No display: the detection preview is skipped\x1b[0m\n");
    expect_boxes(boxes, {scored(kTL, 1, 0)});
}

}  // namespace
}  // namespace tavik
