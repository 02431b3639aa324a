#include "common/console.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavik::console {
namespace {

// Points `fd` at one end of a socket pair while alive. With SOCK_SEQPACKET every write(2)
// arrives as its own message, which shows how many writes a line took.
class Capture {
public:
    Capture(int fd, int type) : fd_(fd) {
        std::fflush(nullptr);
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv), 0);
        saved_ = ::dup(fd_);
        ::dup2(sv[0], fd_);
        ::close(sv[0]);
        reader_ = sv[1];
    }
    ~Capture() {
        ::dup2(saved_, fd_);
        ::close(saved_);
        ::close(reader_);
    }
    // The next message, or "" when none is waiting.
    std::string next(bool wait = false) {
        std::string buf(1 << 20, '\0');
        const ssize_t n = ::recv(reader_, buf.data(), buf.size(), wait ? 0 : MSG_DONTWAIT);
        return n > 0 ? buf.substr(0, static_cast<std::size_t>(n)) : "";
    }
    int reader() const { return reader_; }

private:
    int fd_;
    int saved_;
    int reader_;
};

TEST(ConsoleLines, ColourWrap) {
    EXPECT_EQ(coloured(Colour::Green, "[+] ok"), "\033[92m[+] ok\033[0m");
    EXPECT_EQ(coloured(Colour::DarkYellow, ""), "\033[33m\033[0m");
    const std::pair<Colour, int> codes[] = {
        {Colour::Red, 91},     {Colour::Green, 92},   {Colour::Yellow, 93},
        {Colour::Blue, 94},    {Colour::Cyan, 96},    {Colour::DarkCyan, 36},
        {Colour::DarkRed, 31}, {Colour::DarkYellow, 33},
    };
    for (const auto& [c, code] : codes)
        EXPECT_EQ(coloured(c, "x"), "\033[" + std::to_string(code) + "mx\033[0m");
}

TEST(ConsoleLines, OneWritePerLine) {
    Capture out(STDOUT_FILENO, SOCK_SEQPACKET);
    Capture err(STDERR_FILENO, SOCK_SEQPACKET);
    print("[*] first");
    print(Colour::Red, "[-] second\nwith a line feed inside");
    print("");
    print_err("to stderr");
    EXPECT_EQ(out.next(), "[*] first\n");
    EXPECT_EQ(out.next(), "\033[91m[-] second\nwith a line feed inside\033[0m\n");
    EXPECT_EQ(out.next(), "\n");
    EXPECT_EQ(out.next(), "");
    EXPECT_EQ(err.next(), "to stderr\n");
}

TEST(ConsoleLines, ConcurrentLongLinesStayWhole) {
    // Lines longer than a pipe's capacity take several write(2) calls; they must still not
    // interleave between threads.
    std::fflush(nullptr);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(p[1], STDOUT_FILENO);
    ::close(p[1]);

    constexpr int kThreads = 4;
    constexpr int kLines = 20;
    constexpr std::size_t kLength = 100'000;
    std::string received;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(p[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            const std::string line(kLength, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) print(line);
        });
    }
    for (auto& w : writers) w.join();
    ::dup2(saved, STDOUT_FILENO);  // closes the last write end, so the reader sees EOF
    ::close(saved);
    reader.join();
    ::close(p[0]);

    std::map<char, int> whole_lines;
    std::size_t pos = 0;
    while (pos < received.size()) {
        const auto nl = received.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        const std::string_view line(received.data() + pos, nl - pos);
        ASSERT_EQ(line.size(), kLength);
        ASSERT_EQ(line.find_first_not_of(line[0]), std::string_view::npos) << "interleaved";
        ++whole_lines[line[0]];
        pos = nl + 1;
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(whole_lines[static_cast<char>('a' + t)], kLines);
}

TEST(ConsoleLines, MirrorSeesEachLineBeforeTheConsole) {
    Capture out(STDOUT_FILENO, SOCK_SEQPACKET);
    // One log of what the console had received and what the mirror was given, in order.
    std::vector<std::string> events;
    auto drain = [&] {
        for (std::string m = out.next(); !m.empty(); m = out.next()) events.push_back("C:" + m);
    };
    set_mirror([&](std::string_view text) {
        drain();
        events.push_back("M:" + std::string(text));
        if (text == "[*] outer") print("nested");  // printed, but not mirrored again
    });
    print("[*] outer");
    print(Colour::Cyan, "[>] coloured");
    print("\r", "");  // another line end: the mirror still gets the text alone
    print("", "\n");
    print_err("log line");  // the logging console is never mirrored
    set_mirror(nullptr);
    print("after removal");
    drain();

    EXPECT_EQ(events, (std::vector<std::string>{
                          "M:[*] outer",
                          "C:nested\n",
                          "C:[*] outer\n",
                          "M:\033[96m[>] coloured\033[0m",
                          "C:\033[96m[>] coloured\033[0m\n",
                          "M:\r",
                          "C:\r",
                          "M:",
                          "C:\n",
                          "C:after removal\n",
                      }));
}

TEST(ConsoleLines, MirrorErrorReachesThePrinter) {
    Capture out(STDOUT_FILENO, SOCK_SEQPACKET);
    set_mirror([](std::string_view) { throw std::runtime_error("queue gone"); });
    EXPECT_THROW(print("lost"), std::runtime_error);
    set_mirror(nullptr);
    print("kept");
    EXPECT_EQ(out.next(), "kept\n");
}

TEST(ConsoleLines, MirrorIsSafeWithConcurrentPrints) {
    Capture out(STDOUT_FILENO, SOCK_STREAM);
    std::mutex m;
    int count = 0;
    set_mirror([&](std::string_view) {
        std::lock_guard lock(m);
        ++count;
    });
    std::thread drain([&] {
        while (!out.next(true).empty()) {
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 500; ++i) print("x");
        });
    // Replacing the mirror while others print must be safe; the old one stays alive for
    // the calls already holding it.
    for (int i = 0; i < 50; ++i)
        set_mirror([&](std::string_view) {
            std::lock_guard lock(m);
            ++count;
        });
    for (auto& t : threads) t.join();
    set_mirror(nullptr);
    ::shutdown(out.reader(), SHUT_RDWR);
    drain.join();
    EXPECT_EQ(count, 2000);
}

}  // namespace
}  // namespace tavik::console
