// Running a program: its argument list as given, standard input empty, output read as it
// comes (a program that writes much never blocks), how it ended, and the time limit.
#include "common/subprocess.hpp"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavik::subprocess {
namespace {

using namespace std::chrono_literals;

TEST(Subprocess, HowTheProgramEndedAndWhatItWrote) {
    struct Case {
        std::vector<std::string> argv;
        Options options;
        std::optional<int> exit_code;
        int signal;
        bool timed_out;
        std::string output;  // the end of it
    };
    const Case cases[] = {
        // Arguments arrive as given: no shell splits or expands them.
        {{"printf", "%s|", "a b", "$HOME", "*"}, {}, 0, 0, false, "a b|$HOME|*|"},
        // Standard input is empty: a reader of it ends at once.
        {{"cat"}, {}, 0, 0, false, ""},
        {{"sh", "-c", "echo out; echo err >&2; exit 3"}, {}, 3, 0, false, "out\nerr\n"},
        {{"sh", "-c", "echo err >&2; echo out"}, {.capture_stderr = false}, 0, 0, false, "out\n"},
        // Far more than a pipe holds, on both streams, and only the last bytes are kept.
        {{"sh", "-c", "head -c 3000000 /dev/zero | tr '\\0' x; head -c 3000000 /dev/zero | tr '\\0' y >&2; echo END"},
         {.keep_bytes = 5},
         0, 0, false, "yEND\n"},
        {{"sh", "-c", "kill -9 $$"}, {}, std::nullopt, 9, false, ""},
        // Past its limit the program is killed, though a child of its own holds the output open.
        {{"sh", "-c", "sleep 30 & sleep 30"}, {.limit = 300ms}, std::nullopt, 9, true, ""},
    };
    for (const auto& c : cases) {
        const Result r = run(c.argv, c.options);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.argv.back();
        EXPECT_EQ(r.signal, c.signal) << c.argv.back();
        EXPECT_EQ(r.timed_out, c.timed_out) << c.argv.back();
        EXPECT_EQ(r.output, c.output) << c.argv.back();
        EXPECT_EQ(r.ok(), c.exit_code == 0 && !c.timed_out);
    }
}

TEST(Subprocess, TheProgramGetsOnlyTheSystemPathTheLocaleAndTheTimeZone) {
    std::string out;
    {
        const testing::ScopedEnv operator_env(testing::kOperatorEnvironment);
        out = run({"env"}).output;
    }
    std::vector<std::string> env;
    for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
        env.push_back(out.substr(at, nl - at));
    std::sort(env.begin(), env.end());
    EXPECT_EQ(env, testing::kOutsideEnvironment);

    // A program is looked up on the system path, not on the one inherited.
    const testing::TempDir dir{"tavik-subprocess"};
    const auto own = dir.write("only-here", "#!/bin/sh\necho ran\n");
    std::filesystem::permissions(own, std::filesystem::perms(0755));
    const testing::ScopedEnv path({{"PATH", dir.path().string() + ":/usr/bin:/bin"}});
    EXPECT_THROW(run({"only-here"}), Error);
    EXPECT_EQ(run({own.string()}).output, "ran\n");
}

TEST(Subprocess, StatusTextAndAProgramThatCannotStart) {
    EXPECT_EQ(run({"sh", "-c", "exit 2"}).status_text(), "exit status 2");
    EXPECT_EQ(run({"sh", "-c", "kill -15 $$"}).status_text(), "killed by signal 15");
    EXPECT_EQ(run({"sleep", "5"}, {.limit = 100ms}).status_text(), "killed at its time limit");
    EXPECT_THROW(run({"/nonexistent/program"}), Error);
    EXPECT_THROW(run({}), ValueError);
}

}  // namespace
}  // namespace tavik::subprocess
