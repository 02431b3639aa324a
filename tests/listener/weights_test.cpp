// Weight downloads: target paths confined to the working directory, one download after
// another with their console lines, skips, refusals, failures that leave no file behind, and
// one look per weight id per run. Files come from the test backend's static route.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "listener/weights.hpp"
#include "tests/backend/api_fixture.hpp"
#include "tests/listener/support.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_backend.hpp"
#include "tests/support/type_swap.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;

Record weight(const Record& id, const std::string& relative, const std::string& file, const Record& url) {
    return Record{{"id", id}, {"name", "w"}, {"type", "PyTorch"}, {"relative_path", relative},
                  {"file_name", file}, {"download_url", url}};
}

TEST(WeightTargets, JoinTheTwoPartsAndStayInsideTheWorkingDirectory) {
    struct Case {
        const char* relative;
        const char* file;
        const char* target;  // nullptr: refused
    };
    const Case cases[] = {
        {"weights", "a.onnx", "weights/a.onnx"},
        {"weights/", "a.onnx", "weights/a.onnx"},  // a trailing separator names the same file
        {"", "a.onnx", "a.onnx"},
        {"org/7/models", "b.onnx", "org/7/models/b.onnx"},
        {"../weights", "a.onnx", nullptr},
        {"weights/../../x", "a.onnx", nullptr},
        {"/etc/cron.d", "job", nullptr},
        {"weights", "/etc/passwd", nullptr},
        {"", "", nullptr},  // the working directory itself
        {"weights", "", nullptr},
        {"weights", ".", nullptr},  // the folder itself: nothing is fetched for it
        {"", ".", nullptr},
        {"weights", "sub/", nullptr},
    };
    for (const auto& c : cases) {
        const auto target = WeightDownloads::target_path(weight(1, c.relative, c.file, ""));
        if (c.target) {
            ASSERT_TRUE(target) << c.relative << " + " << c.file;
            EXPECT_EQ(target->string(), c.target);
        } else {
            EXPECT_FALSE(target) << c.relative << " + " << c.file << " gave " << target->string();
        }
    }
    EXPECT_EQ(WeightDownloads::convert_path("weights/a.onnx"), "weights/a.onnx");
}

class WeightDownloadTest : public ::testing::Test {
protected:
    WeightDownloadTest() : backend_(options()) {
        old_cwd_ = fs::current_path();
        fs::create_directories(work_.path() / "work");
        fs::current_path(work_.path() / "work");
    }
    ~WeightDownloadTest() override { fs::current_path(old_cwd_); }

    testing::TestBackendOptions options() {
        statics_.write("weights/a.onnx", std::string(300000, 'a'));
        statics_.write("weights/b.onnx", "bbbb");
        testing::TestBackendOptions o;
        o.static_dir = statics_.path().string();
        return o;
    }

    std::string url(const std::string& path) const { return backend_.url() + "/static/" + path; }

    // Runs `body` with standard output and error captured; returns {out, err}.
    std::pair<std::string, std::string> captured(const std::function<void()>& body) {
        const auto out = (work_.path() / "out.txt").string();
        const auto err = (work_.path() / "err.txt").string();
        fs::remove(out);
        fs::remove(err);
        {
            testing::RedirectFd o(STDOUT_FILENO, out);
            testing::RedirectFd e(STDERR_FILENO, err);
            body();
        }
        return {testing::read_file(out), testing::read_file(err)};
    }

    std::vector<std::string> leftovers(const fs::path& dir) const {
        std::vector<std::string> names;
        if (!fs::exists(dir)) return names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    testing::TempDir statics_{"tavik-weights-static"};
    testing::TempDir work_{"tavik-weights"};
    testing::TestBackend backend_;
    fs::path old_cwd_;
};

TEST_F(WeightDownloadTest, DownloadsNewWeightsOneAfterAnotherAndLooksAtEachIdOnce) {
    const Record list = Record::array({weight(1, "weights", "a.onnx", url("weights/a.onnx")),
                                       weight("two", "models/", "b.onnx", url("weights/b.onnx") + "?sig=secret")});
    int fetches = 0;
    WeightDownloads downloads([&] {
        ++fetches;
        return list;
    });
    auto [out, err] = captured([&] { downloads.download_weights(); });
    EXPECT_EQ(out,
              "\x1b[94m[*] Checking for weights download...\x1b[0m\n"
              "\x1b[94mDownloading weight from " + url("weights/a.onnx") + " to weights/a.onnx\x1b[0m\n"
              "\n\x1b[92m[+] Downloaded weight to weights/a.onnx \x1b[0m\n"
              "\x1b[94mDownloading weight from " + url("weights/b.onnx") + " to models/b.onnx\x1b[0m\n"
              "\n\x1b[92m[+] Downloaded weight to models/b.onnx \x1b[0m\n")
        << "the address is shown without its query";
    EXPECT_EQ(err, "");
    EXPECT_EQ(testing::read_file("weights/a.onnx"), std::string(300000, 'a'));
    EXPECT_EQ(testing::read_file("models/b.onnx"), "bbbb");
    EXPECT_EQ(leftovers("weights"), std::vector<std::string>{"a.onnx"});

    // The next event: the list is fetched again, nothing else happens.
    fs::remove("weights/a.onnx");
    std::tie(out, err) = captured([&] { downloads.download_weights(); });
    EXPECT_EQ(out, "\x1b[94m[*] Checking for weights download...\x1b[0m\n");
    EXPECT_EQ(fetches, 2);
    EXPECT_FALSE(fs::exists("weights/a.onnx"));
    EXPECT_EQ(downloads.marked(), (std::vector<Record>{1, "two"}));
}

TEST_F(WeightDownloadTest, SkipsPresentFilesAndRefusesTargetsOutsideTheWorkingDirectory) {
    fs::create_directories("weights");
    testing::TempDir outside("tavik-weights-outside");
    fs::create_directory_symlink(outside.path(), "escape");
    { std::ofstream("weights/a.onnx") << "mine"; }
    const Record list = Record::array({weight(1, "weights", "a.onnx", url("weights/a.onnx")),
                                       weight(2, "../up", "b.onnx", url("weights/b.onnx")),
                                       weight(3, "escape/deeper", "b.onnx", url("weights/b.onnx")),
                                       weight(4, "", "b.onnx", url("weights/b.onnx")),
                                       weight(5, "weights", ".", url("weights/dot.onnx"))});
    WeightDownloads downloads([&] { return list; });
    const auto [out, err] = captured([&] { downloads.download_weights(); });
    EXPECT_NE(out.find("\x1b[33m[*] Skipping: weight exists at weights/a.onnx \x1b[0m\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\x1b[91m[-] Refused weight 2: target ../up/b.onnx"), std::string::npos) << out;
    EXPECT_NE(out.find("\x1b[91m[-] Refused weight 3: target escape/deeper/b.onnx"), std::string::npos) << out;
    EXPECT_NE(out.find("\n\x1b[92m[+] Downloaded weight to b.onnx \x1b[0m"), std::string::npos) << out;
    EXPECT_NE(out.find("\x1b[91m[-] Refused weight 5: target weights/. does not name a file"), std::string::npos) << out;
    EXPECT_TRUE(backend_.requests(testing::RequestFilter("", "/static/weights/dot.onnx")).empty()) << "nothing fetched for it";
    EXPECT_EQ(testing::read_file("weights/a.onnx"), "mine");
    EXPECT_FALSE(fs::exists(work_.path() / "up"));
    EXPECT_TRUE(leftovers(outside.path()).empty()) << "nothing is written through the link";
    EXPECT_EQ(downloads.marked(), (std::vector<Record>{1, 2, 3, 4, 5}));
}

TEST_F(WeightDownloadTest, AFailedDownloadLeavesNoFileAndTheNextWeightStillComes) {
    backend_.script("GET /static/weights/a.onnx", Record::parse(R"([{"cut_after": 1000}])"));
    backend_.script("GET /static/weights/missing.onnx", Record::parse(R"([{"status": 404, "body": "no such file"}])"));
    const Record list = Record::array({weight(1, "weights", "a.onnx", url("weights/a.onnx")),
                                       weight(2, "weights", "missing.onnx", url("weights/missing.onnx")),
                                       weight(3, "weights", "c.onnx", nullptr),
                                       weight(4, "weights", "b.onnx", url("weights/b.onnx"))});
    WeightDownloads downloads([&] { return list; });
    const auto [out, err] = captured([&] { downloads.download_weights(); });
    // Each failure on the error console, naming its weight; the rest goes on.
    EXPECT_NE(err.find("Weight download of 1 failed"), std::string::npos) << err;
    EXPECT_NE(err.find("Weight download of 2 failed"), std::string::npos) << err;
    EXPECT_NE(err.find("Weight download of 3 failed"), std::string::npos) << err;
    EXPECT_EQ(testing::read_file("weights/b.onnx"), "bbbb");
    // Neither the cut body nor the error page became a weight file, and no partial file stays.
    EXPECT_EQ(leftovers("weights"), std::vector<std::string>{"b.onnx"});
    // One attempt per run: the failed ids stay marked.
    const auto again = captured([&] { downloads.download_weights(); });
    EXPECT_EQ(again.first, "\x1b[94m[*] Checking for weights download...\x1b[0m\n");
}

// The backend's texts reach the console with their control characters escaped: ids, paths and
// addresses in every line of a download, a refusal and a failure.
TEST_F(WeightDownloadTest, LinesShowTheBackendsTextsWithControlCharactersEscaped) {
    const Record list = Record::array({weight(1, "d\x1b[31m", "b.onnx", url("weights/b.onnx")),
                                       weight("w\x1b]0;t\x07", "../\x1b[2J", "b.onnx", url("weights/b.onnx")),
                                       weight(3, "e", "x.onnx", url("weights/b.onnx") + "\x1b[2J/x")});
    WeightDownloads downloads([&] { return list; });
    const auto [out, err] = captured([&] { downloads.download_weights(); });
    EXPECT_NE(out.find("\x1b[94mDownloading weight from " + url("weights/b.onnx") + " to d\\x1b[31m/b.onnx\x1b[0m\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("\x1b[92m[+] Downloaded weight to d\\x1b[31m/b.onnx \x1b[0m"), std::string::npos) << out;
    EXPECT_NE(out.find("[-] Refused weight w\\x1b]0;t\\x07: target ../\\x1b[2J/b.onnx "), std::string::npos) << out;
    EXPECT_NE(out.find("Downloading weight from " + url("weights/b.onnx") + "\\x1b[2J/x to e/x.onnx"), std::string::npos)
        << out;
    EXPECT_NE(err.find("Weight download of 3 failed"), std::string::npos) << err;
    // Beside the lines' own colours, no escape or bell is left.
    std::string rest = out + err;
    for (const std::string colour : {"\x1b[94m", "\x1b[92m", "\x1b[91m", "\x1b[33m", "\x1b[0m"})
        for (auto at = rest.find(colour); at != std::string::npos; at = rest.find(colour)) rest.erase(at, colour.size());
    EXPECT_EQ(rest.find_first_of("\x1b\x07"), std::string::npos) << rest;
    EXPECT_EQ(testing::read_file("d\x1b[31m/b.onnx"), "bbbb");
}

// A server that trickles a weight is cut off at the speed floor instead of holding the check
// (and every camera event behind it) for as long as it likes; a slow but steady one is not.
TEST_F(WeightDownloadTest, ATrickledWeightFailsAtTheSpeedFloorAndTheNextStillComes) {
    statics_.write("weights/c.onnx", std::string(120, 'c'));  // a minute at two bytes a second
    backend_.script("GET /static/weights/c.onnx", Record::parse(R"([{"drip_ms": 500}])"));
    backend_.script("GET /static/weights/a.onnx", Record::parse(R"([{"drip_ms": 100, "drip_bytes": 30000}])"));
    const Record list = Record::array({weight(1, "weights", "c.onnx", url("weights/c.onnx")),
                                       weight(2, "weights", "a.onnx", url("weights/a.onnx")),
                                       weight(3, "weights", "b.onnx", url("weights/b.onnx"))});
    WeightDownloads downloads([&] { return list; }, DownloadSpeedFloor{1024, std::chrono::seconds(2)});
    const auto [out, err] = captured([&] { downloads.download_weights(); });
    EXPECT_NE(err.find("Weight download of 1 failed"), std::string::npos) << err;
    EXPECT_NE(err.find("too slow"), std::string::npos) << err;
    EXPECT_EQ(testing::read_file("weights/a.onnx"), std::string(300000, 'a'));
    EXPECT_EQ(testing::read_file("weights/b.onnx"), "bbbb");
    EXPECT_EQ(leftovers("weights"), (std::vector<std::string>{"a.onnx", "b.onnx"}));
}

TEST_F(WeightDownloadTest, RecordsWithoutAnIdShareOneMarkAndABadListEndsTheCheck) {
    Record a = weight(nullptr, "weights", "a.onnx", url("weights/a.onnx"));
    Record b = weight(nullptr, "weights", "b.onnx", url("weights/b.onnx"));
    a.erase("id");
    b.erase("id");
    WeightDownloads downloads([&] { return Record::array({a, b}); });
    captured([&] { downloads.download_weights(); });
    EXPECT_TRUE(fs::exists("weights/a.onnx"));
    EXPECT_FALSE(fs::exists("weights/b.onnx"));

    WeightDownloads refused([&] { return Record::parse(R"({"message": "Unauthenticated."})"); });
    EXPECT_THROW(captured([&] { refused.download_weights(); }), ValueError);

    // A record that is no object is skipped with its line; the others are downloaded.
    fs::remove_all("weights");
    WeightDownloads mixed([&] { return Record::array({nullptr, 5, a}); });
    const auto [out, err] = captured([&] { mixed.download_weights(); });
    EXPECT_NE(err.find("Weight download failed: a weight record is not an object: None"), std::string::npos) << err;
    EXPECT_NE(err.find("Weight download failed: a weight record is not an object: 5"), std::string::npos) << err;
    EXPECT_TRUE(fs::exists("weights/a.onnx"));
}

// The weight list served by the test backend with each field of a weight given every other
// shape: a list that is no JSON ends the check with one of our errors (the camera event is
// dropped, as the handler's caller reports); a weight that is no record is skipped, and a field
// of the wrong kind fails that one download, each with its line; nothing else escapes the check
// or its threads.
TEST_F(WeightDownloadTest, EveryShapeOfEachWeightFieldIsADownloadAFailedOneOrAFailedCheck) {
    testing::point_settings_at(backend_.url());
    API api(testing::quick_options());
    const nlohmann::ordered_json good = Record::array({weight("w-1", "weights", "a.onnx", url("weights/a.onnx"))});
    for (const auto& swap : test::type_swaps(good)) {
        SCOPED_TRACE(swap.where);
        const auto arrow = swap.where.find(" <- ");
        const std::string field = swap.where.substr(0, arrow), shape = swap.where.substr(arrow + 4);
        backend_.script("GET /organizations/weights", Record{{"body", swap.text}});
        WeightDownloads downloads([&] { return api.get_weights(); });
        bool failed_check = false;
        const auto [out, err] = captured([&] {
            try {
                downloads.download_weights();
            } catch (const Error& e) {
                failed_check = true;
                EXPECT_EQ(std::string(e.what()).find("[json.exception."), std::string::npos) << e.what();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "escaped unchecked: " << e.what();
            }
        });
        const bool not_a_record = field == "[0]" && shape != "object";
        EXPECT_EQ(failed_check, shape == "deep value");
        if (not_a_record && shape != "deep value") {
            EXPECT_NE(err.find("Weight download failed: a weight record is not an object"), std::string::npos) << err;
        }
        EXPECT_EQ(err.find("[json.exception."), std::string::npos) << err.substr(0, 300);
        // The master reads the target's parts and the address; name and type are the registry's.
        const std::string key = field.rfind("[0].", 0) == 0 ? field.substr(4) : "";
        const bool wrong_kind = (key == "relative_path" || key == "file_name") &&
                                (shape == "number" || shape == "object" || shape == "array");
        if (wrong_kind) {
            EXPECT_NE(err.find("Weight download of w-1 failed: key '" + key + "' holds"), std::string::npos)
                << err.substr(0, 300);
        }
        fs::remove_all("weights");
    }
}

}  // namespace
}  // namespace tavik
