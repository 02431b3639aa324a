// Answers read without a terminal (a script feeding `tavik env -a`): from standard input, one
// line per question, each line bounded.
#include "common/terminal.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/errors.hpp"

namespace tavik::terminal {
namespace {

// Runs `questions` in a child without a controlling terminal whose standard input holds
// `input`; returns what the child wrote on its standard output.
std::string answered(const std::string& input, void (*questions)()) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();  // no controlling terminal: the questions go to standard input
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::close(in[1]);
        ::close(out[0]);
        questions();
        ::_exit(0);
    }
    ::close(in[0]);
    ::close(out[1]);
    // More than a pipe holds is written while the child reads, until it stops reading.
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved);
    std::string rest = input;
    while (!rest.empty()) {
        const ssize_t n = ::write(in[1], rest.data(), rest.size());
        if (n <= 0) break;
        rest.erase(0, static_cast<std::size_t>(n));
    }
    ::close(in[1]);
    ::sigaction(SIGPIPE, &saved, nullptr);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return got;
}

void print(const std::string& text) {
    const std::string line = text + "\n";
    [[maybe_unused]] auto n = ::write(STDOUT_FILENO, line.data(), line.size());
}

void three_questions() {
    for (int i = 0; i < 3; ++i) {
        try {
            print("[" + read_line("? ", i != 1) + "]");
        } catch (const Error& e) {
            print(std::string("error: ") + e.what());
        }
    }
}

TEST(TerminalQuestions, EachAnswerIsOneLineOfTheInputAndAtMost4096Bytes) {
    // Each question takes its own line, the next one is left for the next question.
    EXPECT_EQ(answered("first\nsecond\r\nthird\nfourth\n", three_questions), "[first]\n[second]\n[third]\n");
    // A line of 4096 bytes is taken; a longer one is refused, however long it is.
    const std::string most(4096, 'x');
    EXPECT_EQ(answered(most + "\n" + std::string(1 << 20, 'y') + "\n", three_questions),
              "[" + most + "]\nerror: the answer is longer than 4096 bytes\nerror: the answer is longer than 4096 bytes\n");
    // Input that ends: the last line counts without its line end, then nothing is typed.
    EXPECT_EQ(answered("last", three_questions),
              "[last]\nerror: no answer was typed (the input ended)\nerror: no answer was typed (the input ended)\n");
}

}  // namespace
}  // namespace tavik::terminal
