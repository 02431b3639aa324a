// The agent's one model registry across processes: the first registry to need a weight loads
// and announces it; every other registry of the agent builds its own copy without a line, and
// a weight that gave no model is not tried again. Two registries on one ledger stand for two
// detection processes here (the end-to-end listen test runs it across real processes).
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "listener/shared_weights.hpp"
#include "runtime/childproc.hpp"
#include "tests/listener/support.hpp"
#include "tests/sources/support.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;

Record weight(const Record& id, const char* name, const char* type, const char* file) {
    return Record{{"id", id}, {"name", name}, {"type", type}, {"relative_path", "models"}, {"file_name", file}};
}

class SharedWeightsTest : public ::testing::Test {
protected:
    SharedWeightsTest() : old_(fs::current_path()) {
        fs::current_path(dir_.path());
        fs::create_directories("models");
        fs::copy_file(testing::tiny_model("tiny_v8.onnx"), "models/tiny.onnx");
    }
    ~SharedWeightsTest() override { fs::current_path(old_); }

    std::string printed(const std::function<void()>& body) {
        const auto path = (dir_.path() / "out.txt").string();
        fs::remove(path);
        {
            testing::RedirectFd out(STDOUT_FILENO, path);
            body();
        }
        return testing::read_file(path);
    }

    testing::TempDir dir_{"tavik-shared-weights"};
    fs::path old_;
};

TEST_F(SharedWeightsTest, OnlyTheFirstRegistryAnnouncesAndEachHasItsOwnModels) {
    auto ledger = SharedWeightLedger::create();
    WeightBank first("cpu", ledger);
    // The second registry joins through the hand-off, as a child process does.
    Handoff h;
    WeightBank second("cpu", SharedWeightLedger::adopt(ledger->handoff(h)));
    const Record weights = Record::array({weight(1, "helmets", "PyTorch", "tiny.onnx"),
                                          weight(2, "other runtime", "TensorFlow", "tiny.onnx"),
                                          weight(3, "missing", "PyTorch", "absent.onnx")});
    const Record required = Record::array({1, 2});

    LoadedModels a, b;
    EXPECT_EQ(printed([&] { a = first.load_models(weights, required); }),
              "\x1b[1;34m[/] Model:  helmets  Device:  cpu \x1b[0m\n"
              "\x1b[91m[-] Unable to load model other runtime!\x1b[0m\n");
    EXPECT_EQ(printed([&] { b = second.load_models(weights, required); }), "");
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].first, 1);
    ASSERT_TRUE(a[0].second && b[0].second);
    EXPECT_NE(a[0].second.get(), b[0].second.get()) << "each process builds its own network";
    EXPECT_FALSE(b[1].second);

    EXPECT_EQ(ledger->outcome(1), std::optional<bool>(true));
    EXPECT_EQ(ledger->outcome(2), std::optional<bool>(false));
    EXPECT_EQ(ledger->outcome("1"), std::nullopt) << "ids compare by their JSON text";

    // A load that fails records nothing: the next registry tries again (and fails again).
    EXPECT_ANY_THROW(printed([&] { first.load_models(weights, Record::array({3})); }));
    EXPECT_EQ(ledger->outcome(3), std::nullopt);
    EXPECT_ANY_THROW(printed([&] { second.load_models(weights, Record::array({3})); }));
}

// A process stopped before its turn to load never loads: asked before it waits for the agent's
// load lock (another process's load may take long) and again once it holds it.
TEST_F(SharedWeightsTest, AStoppedProcessLoadsNothingBeforeOrAfterWaitingItsTurn) {
    auto ledger = SharedWeightLedger::create();
    Handoff h;
    WeightBank bank("cpu", SharedWeightLedger::adopt(ledger->handoff(h)));
    const Record weights = Record::array({weight(1, "helmets", "PyTorch", "tiny.onnx")});
    const Record required = Record::array({1});
    std::atomic<bool> loading{false}, release{false}, stopped{false};
    // Another process's long load holds the lock.
    std::thread other([&] {
        ledger->exclusive([&] {
            loading = true;
            testing::wait_until([&] { return release.load(); });
        });
    });
    ASSERT_TRUE(testing::wait_until([&] { return loading.load(); }));

    // Already stopped: back at once, while the lock is still held.
    stopped = true;
    LoadedModels got;
    EXPECT_EQ(printed([&] { got = bank.load_models(weights, required, [&] { return stopped.load(); }); }), "");
    EXPECT_TRUE(got.empty());

    // Stopped while it waits: nothing loads once its turn comes.
    stopped = false;
    std::atomic<int> asked{0};
    std::thread waiting([&] {
        got = bank.load_models(weights, required, [&] {
            ++asked;
            return stopped.load();
        });
    });
    // Past its first look, it goes on to wait for the lock.
    ASSERT_TRUE(testing::wait_until([&] { return asked.load() == 1; }));
    stopped = true;
    release = true;
    other.join();
    waiting.join();
    EXPECT_EQ(asked.load(), 2);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(ledger->outcome(1), std::nullopt);

    // Not stopped: it loads (and announces) as the first to need the weight.
    EXPECT_EQ(printed([&] { got = bank.load_models(weights, required, [] { return false; }); }),
              "\x1b[1;34m[/] Model:  helmets  Device:  cpu \x1b[0m\n");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].second);
}

// The ledger's limits only end sharing: a weight it cannot hold (the 129th, or an id too long
// for a slot) still gives every registry its model, each loading and announcing it itself.
TEST_F(SharedWeightsTest, AWeightTheLedgerCannotHoldLoadsWithoutSharing) {
    auto full = SharedWeightLedger::create();
    for (std::size_t i = 0; i < SharedWeightLedger::kSlots; ++i) full->remember(static_cast<int>(i) + 1000, true);
    auto roomy = SharedWeightLedger::create();
    struct Row {
        const char* what;
        std::shared_ptr<SharedWeightLedger> ledger;
        Record id;
    };
    const std::vector<Row> rows = {
        {"a full ledger", full, "the next weight"},
        {"an id longer than a slot", roomy, std::string(300, 'w')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        WeightBank first("cpu", row.ledger);
        Handoff h;
        WeightBank second("cpu", SharedWeightLedger::adopt(row.ledger->handoff(h)));
        const Record weights = Record::array({weight(row.id, "helmets", "PyTorch", "tiny.onnx")});
        const Record required = Record::array({row.id});
        const std::string line = "\x1b[1;34m[/] Model:  helmets  Device:  cpu \x1b[0m\n";
        LoadedModels a, b;
        EXPECT_EQ(printed([&] { a = first.load_models(weights, required); }), line);
        EXPECT_EQ(printed([&] { b = second.load_models(weights, required); }), line) << "not shared";
        ASSERT_EQ(a.size(), 1u);
        ASSERT_EQ(b.size(), 1u);
        EXPECT_TRUE(a[0].second && b[0].second);
        EXPECT_EQ(row.ledger->outcome(row.id), std::nullopt);
    }
    // What the full ledger held is still shared.
    EXPECT_EQ(full->outcome(1000), std::optional<bool>(true));
    EXPECT_EQ(full->outcome(1000 + static_cast<int>(SharedWeightLedger::kSlots) - 1), std::optional<bool>(true));
}

}  // namespace
}  // namespace tavik
