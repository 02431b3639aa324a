// The NVML loader against a stand-in library with the driver's entry points.
#include <cmath>
#include <filesystem>

#include <unistd.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "tests/diagnostics/fakes.hpp"

namespace tavik {
namespace {

// The stand-in's controls; dlopen of the same path hands back the one loaded copy.
class FakeNvml : public ::testing::Test {
protected:
    // Holding its own handle keeps the library and its counters loaded after a query object is
    // destroyed, so the shutdown count can still be read. The extern "C" names are what lets dlsym
    // find the controls.
    void SetUp() override {
        handle_ = ::dlopen(FAKE_NVML_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << ::dlerror();
        configure_ = reinterpret_cast<void (*)(int)>(::dlsym(handle_, "fake_nvml_configure"));
        init_calls_ = reinterpret_cast<int (*)()>(::dlsym(handle_, "fake_nvml_init_calls"));
        shutdown_calls_ = reinterpret_cast<int (*)()>(::dlsym(handle_, "fake_nvml_shutdown_calls"));
    }
    void TearDown() override { ::dlclose(handle_); }

    void* handle_ = nullptr;
    void (*configure_)(int) = nullptr;
    int (*init_calls_)() = nullptr;
    int (*shutdown_calls_)() = nullptr;
};

TEST_F(FakeNvml, TwoGpus) {
    // Also clears the counters, which the exact counts below depend on.
    configure_(0);
    {
        // The inner scope destroys the query before the shutdown count is checked.
        NvmlGpuQuery query(FAKE_NVML_PATH);
        auto gpus = query.query();
        ASSERT_EQ(gpus.size(), 2u);
        EXPECT_EQ(gpus[0].uuid, "GPU-aaaa");
        EXPECT_EQ(gpus[0].name, "Tesla T4");
        EXPECT_EQ(gpus[0].driver, "535.104.05");
        EXPECT_EQ(gpus[0].serial, "1320219051234");
        EXPECT_EQ(gpus[0].display_active, "Disabled");
        EXPECT_EQ(gpus[0].display_mode, "Enabled");
        // The driver's 29 percent becomes a fraction, and its bytes become MiB: 16 GiB reads as
        // 16384.
        EXPECT_DOUBLE_EQ(gpus[0].load, 0.29);
        EXPECT_DOUBLE_EQ(gpus[0].memory_util, 0.25);
        EXPECT_DOUBLE_EQ(gpus[0].memory_total, 16384);
        EXPECT_DOUBLE_EQ(gpus[0].memory_used, 4096);
        EXPECT_DOUBLE_EQ(gpus[0].memory_free, 12288);
        EXPECT_EQ(gpus[0].temperature, 45);
        EXPECT_EQ(gpus[1].serial, "[N/A]");  // not supported on consumer cards

        EXPECT_EQ(query.query().size(), 2u);
        EXPECT_EQ(init_calls_(), 1);  // initialised once, queried afresh each time
    }
    EXPECT_EQ(shutdown_calls_(), 1);
}

TEST_F(FakeNvml, ThroughTheSnapshotAndSummary) {
    struct Row {
        const char* what;
        int scenario;
        std::vector<std::string> loads;  // the snapshot's GPU list
        const char* gpu_memory;          // the summary's text form
    };
    // Free shares of 75% and 100% average to 87.5. In the last row the missing load cuts the
    // snapshot's list after one GPU, but the summary needs only memory, so all three GPUs count
    // and 6 of 8 GiB gives 75.0. The 28% comes from cutting 0.29 * 100, which lies just below 29.
    const Row rows[] = {
        {"two GPUs", 0, {"28%", "100%"}, "87.5"},
        {"driver not loaded", 1, {}, "0"},
        {"device count fails", 3, {}, "0"},
        {"second of three without a load", 2, {"10%"}, "75.0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Must come before the first query, since the scenario decides whether initialisation
        // succeeds.
        configure_(row.scenario);
        LoadWatch watch({std::make_unique<testing::FakeHost>(), std::make_unique<NvmlGpuQuery>(FAKE_NVML_PATH),
                         std::make_unique<testing::ScriptedClock>()});
        Record s = watch.get();
        std::vector<std::string> loads;
        for (const auto& g : s["gpu"]) loads.push_back(g["load"]);
        EXPECT_EQ(loads, row.loads);
        if (row.scenario == 0) {
            EXPECT_EQ(s["gpu"][0]["total_memory"], "16.00 GB");
            EXPECT_EQ(s["gpu"][0]["memory_usage"], "25.00%");
            EXPECT_EQ(s["gpu"][0]["temp"], "45 \u00b0C");
        }
        EXPECT_EQ(text::py_str(watch.get_system_resources()["gpu_memory"]), row.gpu_memory);
    }
}

TEST_F(FakeNvml, MissingLibraryMeansNoGpuUntilItIsLookedForAgain) {
    configure_(0);
    // The process id keeps parallel runs apart, and removing the path clears what an earlier run
    // may have left.
    const std::string dir = ::testing::TempDir() + "nvml-" + std::to_string(::getpid());
    const std::string path = dir + "/libnvidia-ml.so.1";
    std::filesystem::create_directories(dir);
    std::filesystem::remove(path);

    NvmlGpuQuery patient(path);                               // looks again after a minute
    NvmlGpuQuery eager(path, std::chrono::seconds(0));        // looks again on every query
    // Both objects must fail once before the file appears; otherwise the patient one would simply
    // find it.
    EXPECT_TRUE(patient.query().empty());
    EXPECT_TRUE(eager.query().empty());
    std::filesystem::copy_file(FAKE_NVML_PATH, path);         // the driver appears
    // The file is there now, but the minute has not passed, so the earlier failure still holds.
    EXPECT_TRUE(patient.query().empty());
    // The copy is a separate file and is loaded as a library of its own, with its own variables.
    // Its two GPUs come from the initial scenario 0, not from the configure_ call above.
    EXPECT_EQ(eager.query().size(), 2u);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavik
