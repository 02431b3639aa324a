// The model registry with real tiny models under a private working directory.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "sources/weightbank.hpp"
#include "tests/sources/support.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Captured output is compared whole, so the colour codes and the double spaces must match the
// bank's output byte for byte.
const std::string kLoaded = "\x1b[1;34m[/] Model:  ";
std::string loaded_line(const std::string& name) { return kLoaded + name + "  Device:  cpu \x1b[0m\n"; }
std::string unable_line(const std::string& name) { return "\x1b[91m[-] Unable to load model " + name + "!\x1b[0m\n"; }

// The id is a Record so that the number 1 and the text "1" can both be used. A null name leaves
// the key out instead of storing a null.
Record weight(Record id, const char* name, const char* type, const char* dir, const char* file) {
    Record w = {{"id", std::move(id)}, {"type", type}, {"relative_path", dir}, {"file_name", file}};
    if (name) w["name"] = name;
    return w;
}

// Keeps the order of the result, so comparing the ids also checks their order.
std::vector<Record> ids_of(const LoadedModels& models) {
    std::vector<Record> ids;
    for (const auto& [id, model] : models) ids.push_back(id);
    return ids;
}

// Each test runs in its own process (ctest runs them one by one), so a private working directory
// is safe.
class WeightBankTest : public ::testing::Test {
protected:
    // The old directory is saved before the switch. The bank is given relative paths such as
    // "models", which then resolve inside the temporary folder.
    void SetUp() override {
        old_ = fs::current_path();
        fs::current_path(dir_.path());
        fs::create_directories("models");
        fs::copy_file(testing::tiny_model("tiny_v8.onnx"), "models/tiny_v8.onnx");
        fs::copy_file(testing::tiny_model("tiny_v5.onnx"), "models/tiny_v5.onnx");
    }
    // Runs before dir_ is destroyed, so the process has left the temporary folder by then.
    void TearDown() override { fs::current_path(old_); }

    // Captures the line printed on construction, so that a capture started later holds only what
    // load_models prints.
    std::unique_ptr<WeightBank> quiet_bank() {
        CaptureStdout();
        auto bank = std::make_unique<WeightBank>();
        EXPECT_EQ(GetCapturedStdout(), "\x1b[94m[+] Weight Bank Initialized\x1b[0m\n");
        return bank;
    }

    testing::TempDir dir_;
    fs::path old_;
};

TEST_F(WeightBankTest, LoadsRequiredWeightsOnceInRequiredOrder) {
    CaptureStdout();
    WeightBank bank;
    EXPECT_EQ(bank.device(), "cpu");
    const Record weights = Record::array({
        weight(1, "helmets", "PyTorch", "models", "tiny_v8.onnx"),
        weight(2, "five", "PyTorch", "models/", "tiny_v5.onnx"),
        weight("1", "text id", "pytorch", "models", "tiny_v8.onnx"),  // another id, a type in other case
        weight(3, nullptr, "TensorFlow", "models", "tiny_v8.onnx"),
        weight(1, "duplicate", "PyTorch", "models", "absent.onnx"),  // the first record of an id wins
        weight(4, "not required", "PyTorch", "models", "absent.onnx"),
        Record{{"name", "no id"}, {"type", "PyTorch"}, {"file_name", "absent.onnx"}},
    });
    // Id 99 has no record and is dropped, and the repeated 2 appears once, which leaves 2, 1, "1",
    // 3.
    const auto first = bank.load_models(weights, Record::array({2, 1, "1", 3, 99, 2}));
    // Lines follow the order of the weight list, not of the required ids: "helmets" (id 1) is
    // printed before "five" (id 2), though 2 is required first. A record without a name prints as
    // None.
    EXPECT_EQ(GetCapturedStdout(), "\x1b[94m[+] Weight Bank Initialized\x1b[0m\n" + loaded_line("helmets") +
                                       loaded_line("five") + unable_line("text id") + unable_line("None"));
    EXPECT_EQ(ids_of(first), (std::vector<Record>{2, 1, "1", 3}));
    // ASSERT ends the test here on a null model, before the lines below dereference it.
    ASSERT_TRUE(first[0].second && first[1].second);
    EXPECT_EQ(first[0].second->layout(), OutputLayout::YoloV5);
    EXPECT_EQ(first[1].second->layout(), OutputLayout::YoloV8);
    EXPECT_FALSE(first[2].second);
    EXPECT_FALSE(first[3].second);

    // From the cache, silently: a record gone from the list, or changed, loads nothing again,
    // and an id cached as no model stays none.
    CaptureStdout();
    // Ids 3 and 1 have no record this time, and 2 now names an absent file, so a fresh load could
    // not succeed.
    const auto second = bank.load_models(Record::array({weight(2, "five", "PyTorch", "models", "absent.onnx")}),
                                         Record::array({3, 1, 2}));
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(ids_of(second), (std::vector<Record>{3, 1, 2}));
    EXPECT_FALSE(second[0].second);
    // Compares the pointers: the very same model object must come back, not an equal one. The
    // indexes differ because first was ordered 2, 1 and second is ordered 3, 1, 2.
    EXPECT_EQ(second[1].second, first[1].second);
    EXPECT_EQ(second[2].second, first[0].second);

    EXPECT_TRUE(bank.load_models(weights, Record::array()).empty());
}

// A weight's name comes from the backend: its control characters reach no terminal raw.
TEST_F(WeightBankTest, NamesInLinesShowTheirControlCharactersEscaped) {
    auto bank = quiet_bank();
    CaptureStdout();
    // The second name holds U+009B as the UTF-8 bytes c2 9b and is expected back as the single
    // escape \x9b. Its literal is split because the hex escape would otherwise take in the 2 that
    // follows.
    bank->load_models(Record::array({weight(1, "hel\x1b]0;x\x07mets", "PyTorch", "models", "tiny_v8.onnx"),
                                     weight(2, "tf\xc2\x9b" "2J", "TensorFlow", "models", "tiny_v8.onnx")}),
                      Record::array({1, 2}));
    EXPECT_EQ(GetCapturedStdout(), loaded_line("hel\\x1b]0;x\\x07mets") + unable_line("tf\\x9b2J"));
}

TEST_F(WeightBankTest, ALoadErrorTravelsAndIsRetriedLater) {
    auto bank = quiet_bank();
    const Record weights = Record::array({weight(6, "ok", "PyTorch", "models", "tiny_v8.onnx"),
                                          weight(7, "later", "PyTorch", "models", "late.onnx")});
    CaptureStdout();
    // Weight 6 comes first in the list, so it is loaded and printed before the absent file of 7
    // throws.
    EXPECT_THROW(bank->load_models(weights, Record::array({6, 7})), Error);
    EXPECT_EQ(GetCapturedStdout(), loaded_line("ok"));

    fs::copy_file("models/tiny_v8.onnx", "models/late.onnx");
    CaptureStdout();
    const auto models = bank->load_models(weights, Record::array({6, 7}));
    EXPECT_EQ(GetCapturedStdout(), loaded_line("later")) << "6 stayed cached, 7 is tried again";
    ASSERT_EQ(models.size(), 2u);
    EXPECT_TRUE(models[1].second);
}

TEST_F(WeightBankTest, WeightPathsJoinAndStayInTheWorkingDirectory) {
    struct Row {
        const char* dir;
        const char* file;
        const char* path;  // nullptr: refused
    };
    // Apart from the tiny models no such files exist here, so the accepted rows also show that
    // weight_path does not need the file to be present.
    const std::vector<Row> rows = {
        {"models", "a.onnx", "models/a.onnx"},
        {"models/", "a.onnx", "models/a.onnx"},
        {"", "a.onnx", "a.onnx"},
        {"org/7/weights", "b.onnx", "org/7/weights/b.onnx"},
        {"/etc", "passwd", nullptr},
        {"models", "/etc/passwd", nullptr},
        {"../elsewhere", "a.onnx", nullptr},
        {"models", "../../a.onnx", nullptr},
        {"a/../..", "b.onnx", nullptr},
        {"models", "", nullptr},
        {"models", ".", nullptr},  // the folder itself
        {"", ".", nullptr},
        {"models", "a/.", nullptr},
        {"models", "a/", nullptr},
        {"models", "./a.onnx", "models/./a.onnx"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.dir) + " + " + row.file);
        const auto w = weight(1, "w", "PyTorch", row.dir, row.file);
        // fs::path equality compares element by element without normalising, so "models/./a.onnx"
        // must come back with its dot kept.
        if (row.path) EXPECT_EQ(WeightBank::weight_path(w), fs::path(row.path));
        else EXPECT_THROW(WeightBank::weight_path(w), Error);
    }
    // Absent texts count as empty: the file name is missing.
    EXPECT_THROW(WeightBank::weight_path(Record{{"id", 1}}), Error);

    auto bank = quiet_bank();
    EXPECT_THROW(bank->load_models(Record::array({weight(1, "w", "PyTorch", "..", "models/tiny_v8.onnx")}),
                                  Record::array({1})),
                 Error);
    // A cached id is returned even when the weight list is empty, so an empty result proves that
    // the refused weight left no entry behind.
    EXPECT_TRUE(bank->load_models(Record::array(), Record::array({1})).empty()) << "nothing cached";
}

TEST_F(WeightBankTest, ArgumentsOfTheWrongKindAreErrorsNotEmptyResults) {
    auto bank = quiet_bank();
    const Record good = weight(1, "w", "PyTorch", "models", "tiny_v8.onnx");
    Record null_dir = good, null_file = good;
    // A null is set on purpose: an absent key counts as empty text and gives a plain Error, while
    // a null must give a ValueError.
    null_dir["relative_path"] = nullptr;
    null_file["file_name"] = nullptr;
    const std::vector<std::pair<Record, Record>> calls = {
        {Record::object({{"1", good}}), Record::array({1})},  // weights as a record
        {nullptr, Record::array({1})},
        {Record::array({good}), nullptr},                      // ids
        {Record::array({good}), Record::object({{"1", 1}})},
        {Record::array({good}), 1},
        {Record::array({"a weight"}), Record::array({1})},   // a weight that is no record
        {Record::array({null_dir}), Record::array({1})},
        {Record::array({null_file}), Record::array({1})},
    };
    for (const auto& [weights, ids] : calls) {
        SCOPED_TRACE(weights.dump() + " / " + ids.dump());
        CaptureStdout();
        EXPECT_THROW(bank->load_models(weights, ids), ValueError);
        // No line at all, even where the weight itself is good and only the ids are wrong: the
        // arguments are rejected before a model is reported as loaded.
        EXPECT_EQ(GetCapturedStdout(), "");
    }
    EXPECT_THROW(WeightBank::weight_path(null_dir), ValueError);
    EXPECT_TRUE(bank->load_models(Record::array(), Record::array({1})).empty()) << "nothing cached";
}

TEST_F(WeightBankTest, APickleCheckpointIsRefused) {
    // The explicit length keeps the zero byte, where a plain literal would end after four bytes.
    // The temporary stream closes at the end of the statement, so the file is fully written before
    // the load.
    std::ofstream("models/best.pt", std::ios::binary) << std::string("\x80\x02}q\x00.", 6);
    auto bank = quiet_bank();
    try {
        bank->load_models(Record::array({weight(1, "w", "PyTorch", "models", "best.pt")}), Record::array({1}));
        ADD_FAILURE() << "loaded";
    } catch (const Error& e) {
        // The message must mention pickle, which tells this refusal from another load error, such
        // as a missing file.
        EXPECT_NE(std::string(e.what()).find("pickle"), std::string::npos) << e.what();
    }
}

TEST_F(WeightBankTest, OverlappingRequestsLoadAWeightOnce) {
    auto bank = quiet_bank();
    const Record weights = Record::array({weight(1, "shared", "PyTorch", "models", "tiny_v8.onnx")});
    // Sized before the threads start, so that each one writes to its own element and nothing is
    // reallocated under them.
    std::vector<LoadedModels> results(4);
    CaptureStdout();
    {
        // The inner scope joins the threads when the vector is destroyed, so the output and the
        // results are complete before they are read below.
        std::vector<std::jthread> threads;
        for (auto& r : results) threads.emplace_back([&] { r = bank->load_models(weights, Record::array({1})); });
    }
    // One line for four requests: the others neither load nor print the weight again.
    EXPECT_EQ(GetCapturedStdout(), loaded_line("shared"));
    for (const auto& r : results) {
        ASSERT_EQ(r.size(), 1u);
        // Equal pointers mean that the four callers share one model. The check below rules out
        // that they merely agree on null.
        EXPECT_EQ(r[0].second, results[0][0].second);
        EXPECT_TRUE(r[0].second);
    }
}

}  // namespace
}  // namespace tavik
