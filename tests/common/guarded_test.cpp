// Thread bodies run guarded: what escapes is one line and a false result for the owner, never
// std::terminate; a refused sign-in still ends the process with its status.
#include "common/guarded.hpp"

#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/errors.hpp"

namespace tavik {
namespace {

// Standard error is captured around each run_guarded call, so a row checks the returned flag
// together with the exact text printed. A clean return and Interrupted must print nothing, yet
// only the clean return gives true.
TEST(RunGuarded, WhatEscapesABodyIsOneLineAndAFailure) {
    struct Row {
        const char* name;
        std::function<void()> body;
        bool result;
        std::string line;  // on standard error; empty: none
    };
    // In the control characters row the escape byte and the newline come out as the visible texts
    // \x1b and \x0a, so the report stays one line; the last newline is the report's own.
    const std::vector<Row> rows = {
        {"returns", [] {}, true, ""},
        {"our error", [] { throw ValueError("key 'id' holds dict where a text is needed"); }, false,
         "Reader failed: key 'id' holds dict where a text is needed\n"},
        {"a library's error", [] { throw std::out_of_range("vector::at"); }, false, "Reader failed: vector::at\n"},
        {"no exception at all", [] { throw 42; }, false, "Reader failed: unknown error\n"},
        {"control characters", [] { throw Error("bad\x1b[2J\n"); }, false, "Reader failed: bad\\x1b[2J\\x0a\n"},
        {"the process stops", [] { throw Interrupted{}; }, false, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ::testing::internal::CaptureStderr();
        const bool result = run_guarded("Reader", row.body);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), row.line);
        EXPECT_EQ(result, row.result);
    }
}

// EXPECT_EXIT runs the call in a child process, so the exit with status 3 does not end the test
// run itself.
TEST(RunGuarded, ARefusedSignInEndsTheProcessWithItsStatus) {
    EXPECT_EXIT(run_guarded("Heartbeat", [] { throw ProcessExit{3}; }), ::testing::ExitedWithCode(3), "");
}

// A failing body gives two lines in a fixed order: its own error first, then the one thrown by the
// reaction, both under the thread's name.
TEST(GuardedThread, ItsOwnerReactsOnTheThreadOnlyWhenTheBodyFailed) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails);
        std::atomic<int> reacted{0};
        ::testing::internal::CaptureStderr();
        std::thread t = guarded_thread(
            "Uploads",
            [fails] {
                if (fails) throw std::runtime_error("disk full");
            },
            [&] {
                ++reacted;
                throw std::runtime_error("and the reaction too");  // still no terminate
            });
        // The join comes before the checks, as the captured text and the counter are complete only
        // once the thread has ended.
        t.join();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  fails ? "Uploads failed: disk full\nUploads failed: and the reaction too\n" : "");
        EXPECT_EQ(reacted.load(), fails ? 1 : 0);
    }
}

}  // namespace
}  // namespace tavik
