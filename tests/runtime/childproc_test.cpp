#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backend/guid.hpp"
#include "common/errors.hpp"
#include "common/waited.hpp"
#include "common/settings.hpp"
#include "runtime/processtree.hpp"
#include "runtime/shm.hpp"
#include "runtime/statstable.hpp"
#include "tests/runtime/support.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using testing::probe_program;
using testing::read_file;
using testing::TempDir;
using testing::wait_until;

ChildOptions probe(std::string title = {}) {
    ChildOptions o;
    o.program = probe_program();
    o.title = std::move(title);
    return o;
}

TEST(ChildProcess, TheChildGetsItsPayloadNameAndTitleAndItsExitStatusIsKept) {
    TempDir dir;
    const Record payload{{"out", testing::path_in(dir, "echo")}, {"camera", 5}, {"blob", Record::binary({1, 2, 0, 255})}, {"exit", 7}};
    ChildOptions opts = probe("tavik-ai: detector-5");
    opts.process_name = "Detector 5";
    auto child = start_child("echo", [&](Handoff&) { return payload; }, opts);
    ASSERT_EQ(child.wait_for(testing::kPatience), 7);
    const Record got = Record::parse(read_file(testing::path_in(dir, "echo")));
    EXPECT_EQ(got["payload"], Record::parse(payload.dump()));  // binary survives the hand-off
    EXPECT_EQ(got["process_name"], "Detector 5");
    EXPECT_EQ(got["has_broker"], false);
    EXPECT_EQ(got["lifeline"], true);
    EXPECT_FALSE(child.running());
}

TEST(ChildProcess, TheChildKeepsTheSettingsTagFileAndInstanceTag) {
    TempDir dir;
    const std::string before_tag = Settings::tag();
    const std::string before_file = Settings::env_file_override();
    Settings::set_tag("site-a");
    Settings::set_env_file_override(testing::path_in(dir, "agent.conf"));
    GUID::get_instance().set_tag("site-a");
    const Record payload{{"out", testing::path_in(dir, "echo")}};
    auto child = start_child("echo", [&](Handoff&) { return payload; }, probe());
    const auto status = child.wait_for(testing::kPatience);
    Settings::set_tag(before_tag);
    Settings::set_env_file_override(before_file);
    ASSERT_EQ(status, 0);
    const Record got = Record::parse(read_file(testing::path_in(dir, "echo")));
    EXPECT_EQ(got["settings_tag"], "site-a");
    EXPECT_EQ(got["settings_file"], testing::path_in(dir, "agent.conf"));
    EXPECT_EQ(got["instance_id"], GUID::get_instance().id());
    EXPECT_TRUE(got["instance_id"].get<std::string>().ends_with(GUID::tag_suffix("site-a")));
}

TEST(ChildProcess, TitleShowsInProcAndSignalsSetTheSharedStopFlag) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        TempDir dir;
        SharedFlag flag;
        auto child = start_child(
            "wait-for-stop",
            [&](Handoff& h) { return Record{{"flag", flag.handoff(h)}, {"out", testing::path_in(dir, "state")}}; },
            probe("tavik-ai: test waiter"));
        ASSERT_TRUE(wait_until([&] { return read_file(testing::path_in(dir, "state")) == "ready"; }));
        EXPECT_EQ(testing::proc_cmdline(child.pid()), "tavik-ai: test waiter");
        EXPECT_EQ(testing::proc_comm(child.pid()), "tavik-ai: test ");
        EXPECT_FALSE(flag.is_set());

        child.signal(sig);
        EXPECT_EQ(child.wait_for(testing::kPatience), 0);
        EXPECT_TRUE(flag.is_set());  // set in the child, seen here
        EXPECT_EQ(read_file(testing::path_in(dir, "state")), "stopped");
    }
}

// Titles around the lengths of the program's path and of the whole command line they replace
// show as they are (a detector's title can be exactly as long as the path of the program).
TEST(ChildProcess, ATitleShowsWhateverItsLengthAgainstTheCommandLine) {
    const std::string program = probe_program();
    const std::vector<std::string> argv_text = {program, "--title", "x"};
    const std::size_t path = program.size();
    const std::size_t line = path + 1 + 7 + 1 + 1;  // without its last NUL
    for (std::size_t length : {std::size_t(16), path - 1, path, path + 1, line - 1, line, line + 1}) {
        const std::string title = "tavik-ai: " + std::string(length - 10, 'd');
        SCOPED_TRACE(length);
        int in[2], out[2];
        ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::setenv("PROBE_TITLE", title.c_str(), 1);
            std::vector<char*> args;
            for (const auto& a : argv_text) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(program.c_str(), args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        char said[6] = {};
        EXPECT_EQ(::read(out[0], said, 6), 6);  // "ready\n" once the title is set
        EXPECT_EQ(testing::proc_cmdline(pid), title);
        // Nothing but padding after it: no mark of the title library shows beside it.
        const std::string whole = testing::read_file("/proc/" + std::to_string(pid) + "/cmdline");
        EXPECT_EQ(whole.find_first_not_of('\0', title.size()), std::string::npos) << whole;
        ::close(in[1]);
        ::close(out[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_EQ(status, 0);
    }
}

TEST(ChildProcess, EndedChildrenAreReapedAndEndEscalatesToKill) {
    TempDir dir;
    SharedFlag flag;
    auto child = start_child(
        "echo", [&](Handoff&) { return Record{{"out", testing::path_in(dir, "x")}}; }, probe());
    ASSERT_TRUE(wait_until([&] {
        reap_children();
        return ::kill(child.pid(), 0) != 0;  // gone from the process table: no zombie left
    }));
    EXPECT_EQ(child.status(), 0);

    // A child that ignores SIGTERM is killed once the grace time is over.
    auto stubborn = start_child(
        "wait-for-stop", [&](Handoff& h) { return Record{{"flag", flag.handoff(h)}, {"out", testing::path_in(dir, "s")}}; },
        probe());
    ASSERT_TRUE(wait_until([&] { return read_file(testing::path_in(dir, "s")) == "ready"; }));
    stubborn.signal(SIGSTOP);
    EXPECT_EQ(stubborn.end(200ms), 128 + SIGKILL);
}

TEST(ChildProcess, AProgramThatCannotRunIsAnErrorAndAnUnknownEntryEndsTheChild) {
    ChildOptions missing;
    missing.program = "/nonexistent/tavik";
    EXPECT_THROW(start_child("echo", nullptr, missing), Error);

    auto child = start_child("no-such-entry", nullptr, probe());
    EXPECT_EQ(child.wait_for(testing::kPatience), 1);
}

TEST(ChildProcess, AChildEndsWhenItsParentDies) {
    // The test adopts orphans so the grandchild stays visible after its parent is killed.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    TempDir dir;
    auto parent = start_child("start-waiter",
                              [&](Handoff&) {
                                  return Record{{"out", testing::path_in(dir, "pid")},
                                                {"grandchild_out", testing::path_in(dir, "state")},
                                                {"program", probe_program()}};
                              },
                              probe());
    ASSERT_TRUE(wait_until(
        [&] { return read_file(testing::path_in(dir, "state")) == "ready" && !read_file(testing::path_in(dir, "pid")).empty(); }));
    const pid_t grandchild = std::stoi(read_file(testing::path_in(dir, "pid")));

    parent.signal(SIGKILL);
    EXPECT_EQ(parent.wait_for(testing::kPatience), 128 + SIGKILL);
    int ws = 0;
    ASSERT_TRUE(wait_until([&] { return ::waitpid(grandchild, &ws, WNOHANG) == grandchild; }));
    ASSERT_TRUE(WIFEXITED(ws));
    EXPECT_EQ(WEXITSTATUS(ws), 3);
    EXPECT_EQ(read_file(testing::path_in(dir, "state")), "orphaned");
}

TEST(ChildProcess, WhatAChildEndedByForceLeftRunningIsAdoptedAndEnded) {
    adopt_orphans();
    TempDir dir;
    SharedFlag flag;
    auto own = start_child(
        "wait-for-stop", [&](Handoff& h) { return Record{{"flag", flag.handoff(h)}, {"out", testing::path_in(dir, "own")}}; },
        probe());
    auto parent = start_child(
        "start-program",
        [&](Handoff&) { return Record{{"out", testing::path_in(dir, "pid")}, {"argv", Record::array({"sleep", "300"})}}; },
        probe());
    ASSERT_TRUE(wait_until([&] {
        return read_file(testing::path_in(dir, "own")) == "ready" && !read_file(testing::path_in(dir, "pid")).empty();
    }));
    const pid_t program = std::stoi(read_file(testing::path_in(dir, "pid")));
    parent.signal(SIGKILL);
    EXPECT_EQ(parent.wait_for(testing::kPatience), 128 + SIGKILL);
    EXPECT_EQ(::kill(program, 0), 0) << "the program outlives its parent";

    end_adopted_children(5s);
    EXPECT_NE(::kill(program, 0), 0) << "ended and reaped";
    EXPECT_TRUE(own.running()) << "a child this process started is not touched";
    flag.set();
    EXPECT_EQ(own.wait_for(testing::kPatience), 0);
}

// Children winding down at their own pace: one that keeps reporting progress is waited for
// however long it takes; one that reports none is given up on after the patience and killed
// when it does not end by itself, and what it had promised stays readable: lost with it.
TEST(ChildProcess, AParentWaitsWhileChildrenMakeProgressAndEndsThoseThatMakeNone) {
    TempDir dir;
    const auto start = [&](const std::string& name, Record extra) {
        extra["out"] = testing::path_in(dir, name);
        auto child = start_child("wind-down", [extra](Handoff&) { return extra; }, probe());
        EXPECT_TRUE(wait_until([&] { return read_file(testing::path_in(dir, name)) == "ready"; }));
        return child;
    };
    const auto started = std::chrono::steady_clock::now();
    auto busy = start("busy", Record{{"ms", 6000}, {"promise", 1}});  // 6 s of work, progress every 50 ms
    auto stuck = start("stuck", Record{{"promise", 2}});               // no progress at all
    EXPECT_EQ(busy.promised(), 1);
    std::vector<pid_t> given_up;
    wait_while_progressing({busy, stuck}, Patience{3s, 1s, [&](const ChildProcess& c) {
                                                       given_up.push_back(c.pid());
                                                       c.signal(SIGTERM);  // ignored by both
                                                   }});
    EXPECT_GE(std::chrono::steady_clock::now() - started, 6s) << "the busy child was waited for";
    EXPECT_EQ(busy.status(), 0);
    EXPECT_EQ(stuck.status(), 128 + SIGKILL);
    EXPECT_EQ(given_up, std::vector<pid_t>{stuck.pid()});
    EXPECT_GT(busy.progress(), 20u);  // its last count stays readable once it has ended
    EXPECT_EQ(stuck.progress(), 0u);
    EXPECT_EQ(busy.promised(), 0) << "handed over as it ended";
    EXPECT_EQ(stuck.promised(), 2) << "what a killed child took with it";
}

// A program that a child left running when it ended is this process's child now (it adopts
// orphans): once it ends it is reaped like a child of its own, never left a zombie. A child
// whose starter waits for it itself is left to that starter.
TEST(ChildProcess, AdoptedOrphansAreReapedAsTheyEndButNotChildrenOthersWaitFor) {
    adopt_orphans();
    TempDir dir;
    auto parent = start_child(
        "orphan-program",
        [&](Handoff&) { return Record{{"out", testing::path_in(dir, "pid")}, {"argv", Record::array({"sleep", "0.3"})}}; },
        probe());
    ASSERT_EQ(parent.wait_for(testing::kPatience), 0);
    const pid_t orphan = std::stoi(read_file(testing::path_in(dir, "pid")));
    EXPECT_TRUE(wait_until([&] {
        reap_children();
        return ::kill(orphan, 0) != 0;  // gone from the process table: reaped
    })) << "the adopted program stays a zombie";

    pid_t own = -1;
    waited::Claim claim;
    {
        const auto held = waited::hold();
        char* argv[] = {const_cast<char*>("true"), nullptr};
        ASSERT_EQ(::posix_spawnp(&own, "true", nullptr, nullptr, argv, environ), 0);
        claim.set(own);
    }
    ASSERT_TRUE(wait_until([&] {
        const std::string stat = read_file("/proc/" + std::to_string(own) + "/stat");
        return stat.find(") Z ") != std::string::npos;
    }));
    reap_children();
    int ws = -1;
    EXPECT_EQ(::waitpid(own, &ws, 0), own) << "reaped by someone else";
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
}

TEST(ChildProcess, AClosedStdoutDoesNotKillTheProgram) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);  // nobody reads: writing to stdout fails with EPIPE
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        const std::string program = testing::tavik_program();
        ::execl(program.c_str(), program.c_str(), "--version", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status));
}

TEST(StatsTable, ASecondProcessSeesWhatTheFirstWrote) {
    TempDir dir;
    auto table = StatsTable::create();
    table.update("cam-1", Record{{"fps", 10.0}});

    auto writer = start_child(
        "stats-write",
        [&](Handoff& h) {
            return Record{{"table", table.handoff(h)},
                          {"entries", {{7, {{"fps", 8.0}, {"original_fps", 8.0}}}, {"cam-1", {{"fps", 2.5}}}}}};
        },
        probe());
    ASSERT_EQ(writer.wait_for(testing::kPatience), 0);
    EXPECT_EQ(table.get(7), (Record{{"fps", 8.0}, {"original_fps", 8.0}}));
    EXPECT_EQ(table.get("cam-1"), (Record{{"fps", 2.5}}));

    auto reader = start_child(
        "stats-read",
        [&](Handoff& h) { return Record{{"table", table.handoff(h)}, {"key", 7}, {"out", testing::path_in(dir, "read")}}; },
        probe());
    ASSERT_EQ(reader.wait_for(testing::kPatience), 0);
    const Record got = Record::parse(read_file(testing::path_in(dir, "read")));
    EXPECT_EQ(got["keys"], (Record{"cam-1", 7}));
    EXPECT_EQ(got["value"]["fps"], 8.0);
}

// A process that dies holding the table's lock must not wedge the others. The holder is a
// fork of this process that takes the lock in the table's memory (it sits at the start) and
// is killed while it holds it.
TEST(StatsTable, AProcessThatDiesHoldingTheLockWedgesNoOne) {
    TempDir dir;
    auto table = StatsTable::create();
    table.update("cam-1", Record{{"fps", 10.0}});
    Handoff own;
    const int fd = ::dup(table.handoff(own).at("fd").get<int>());
    const SharedRegion view = SharedRegion::adopt(Record{{"fd", fd}});

    // `ready` tells the lock is taken; `life` ends the holder should this test end first.
    int ready[2], life[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(life, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    char c = 0;
    if (pid == 0) {
        ::close(life[1]);
        ::pthread_mutex_lock(static_cast<pthread_mutex_t*>(view.data()));
        if (::write(ready[1], "x", 1) == 1) [[maybe_unused]] auto n = ::read(life[0], &c, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(life[0]);
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);

    // A reader in another process waits for the lock (the proof the holder has the table's).
    auto reader = start_child(
        "stats-read",
        [&](Handoff& h) { return Record{{"table", table.handoff(h)}, {"key", "cam-1"}, {"out", testing::path_in(dir, "read")}}; },
        probe());
    const std::string syscall_file = "/proc/" + std::to_string(reader.pid()) + "/syscall";
    EXPECT_TRUE(wait_until([&] { return read_file(syscall_file).starts_with(std::to_string(SYS_futex) + " "); }, 60s))
        << "the reader never waited for the lock: " << read_file(syscall_file);

    ::kill(pid, SIGKILL);
    ::close(life[1]);
    int holder_status = 0;
    ASSERT_TRUE(wait_until([&] { return ::waitpid(pid, &holder_status, WNOHANG) == pid; }, 60s));
    ASSERT_TRUE(WIFSIGNALED(holder_status));
    const auto read_status = reader.wait_for(60s);
    if (!read_status) reader.end(1s);
    ASSERT_EQ(read_status, 0) << "the reader failed or stayed wedged after the holder died";
    const Record got = Record::parse(read_file(testing::path_in(dir, "read")));
    EXPECT_EQ(got["keys"], (Record{"cam-1"}));
    EXPECT_EQ(got["value"], (Record{{"fps", 10.0}}));

    // And the lock goes on working for everyone.
    for (int i = 0; i < 3; ++i) table.update("cam-2", Record{{"fps", 1.0 * i}});
    EXPECT_EQ(table.get("cam-2"), (Record{{"fps", 2.0}}));
    EXPECT_EQ(table.keys(), (std::vector<Record>{"cam-1", "cam-2"}));
}

}  // namespace
}  // namespace tavik
