/*
 * Checks how settings are looked up and converted: from the environment first, then from a
 * settings file that is read again at each use, with one setting taken from the file alone. Each
 * test runs in the SettingsStore fixture, which empties the environment of known names and points
 * Settings at a file in a temporary folder. Values are then set through setenv or write_file and
 * read back through the static accessors. Since the environment, the tag and the override belong
 * to the whole process, tests depend on SetUp and TearDown to keep apart. Checks that change
 * limits or capabilities run in a forked child, which reports through its exit status.
 */
#include "common/settings.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "tests/common/fifo_guard.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;

// Starts each test with no settings file at all; a test that needs one calls write_file.
class SettingsStore : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "tavik-settings-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, and the folder's
        // name is known only after the call.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        file_ = dir_ / "tavik-ai-test.conf";
        // The environment wins over the file, so a variable left by the shell or by an earlier
        // test would hide what this test writes. Some tests leave such variables set and count on
        // this loop.
        for (const auto& name : Settings::known_names()) ::unsetenv(name.c_str());
        Settings::set_env_file_override(file_.string());
    }
    void TearDown() override {
        Settings::set_env_file_override("");
        fs::remove_all(dir_);
    }
    void write_file(const std::string& content) {
        // A fresh file each time, so a rewrite within the same clock tick is still seen.
        fs::remove(file_);
        // The stream is a temporary, closed at the end of the statement, so the content is on disk
        // before the next read.
        std::ofstream(file_) << content;
    }

    fs::path dir_;
    fs::path file_;
};

TEST_F(SettingsStore, FilePathFollowsTheTag) {
    // The path is built from the given tag alone: the override set in SetUp is active here and
    // does not show in it.
    EXPECT_EQ(Settings::env_file_path("default"), "/etc/tavik-ai-default.conf");
    EXPECT_EQ(Settings::env_file_path("site-a"), "/etc/tavik-ai-site-a.conf");
    EXPECT_EQ(Settings::tag(), "default");
    Settings::set_tag("site-a");
    EXPECT_EQ(Settings::tag(), "site-a");
    // The tag is shared by the whole process, so it is put back for the tests that follow.
    Settings::set_tag("default");
}

TEST_F(SettingsStore, FileParsing) {
    // One line for each parsing rule. Spaces and a leading `export` are dropped, a # inside quotes
    // is part of the value, and the value starts after the first = sign. Within double quotes a
    // backslash escapes the next character, so "k\"ey\\" reads as k"ey\. A repeated name takes its
    // last line, and a quote without a partner stays in the value.
    write_file(
        "# the agent's settings\n"
        "\n"
        "API_ENDPOINT=https://backend.example/api\n"
        "  export API_USERNAME = agent@example.com  \n"
        "API_PASSWORD='p@ss \"word\" # not a comment'\n"
        "PUSHER_KEY=\"k\\\"ey\\\\\"\n"
        "PUSHER_HOST=\"\"\n"
        "not a setting line\n"
        "1BAD=x\n"
        "PUSHER_SECRET=first\n"
        "PUSHER_SECRET=second=with=equals\n"
        "PUSHER_APP_ID='unbalanced\n");
    EXPECT_EQ(Settings::get("API_ENDPOINT"), "https://backend.example/api");
    EXPECT_EQ(Settings::get("API_USERNAME"), "agent@example.com");
    EXPECT_EQ(Settings::get("API_PASSWORD"), "p@ss \"word\" # not a comment");
    EXPECT_EQ(Settings::get("PUSHER_KEY"), "k\"ey\\");
    // Set to nothing is different from not set: this gives an empty text, while DEBUG below, which
    // has no line, gives nullopt.
    EXPECT_EQ(Settings::get("PUSHER_HOST"), "");
    EXPECT_EQ(Settings::get("PUSHER_SECRET"), "second=with=equals");
    EXPECT_EQ(Settings::get("PUSHER_APP_ID"), "'unbalanced");
    // A name cannot start with a digit, so the line is skipped without an error.
    EXPECT_EQ(Settings::get("1BAD"), std::nullopt);
    EXPECT_EQ(Settings::get("DEBUG"), std::nullopt);
    EXPECT_EQ(Settings::API_ENDPOINT(), "https://backend.example/api");
    EXPECT_EQ(Settings::text("MISSING", "fallback"), "fallback");
}

TEST_F(SettingsStore, EnvironmentWinsAndFileIsReadAtEachUse) {
    write_file("API_USERNAME=from-file\nPUSHER_PORT=6001\n");
    EXPECT_EQ(Settings::API_USERNAME(), "from-file");
    ::setenv("API_USERNAME", "from-env", 1);
    EXPECT_EQ(Settings::API_USERNAME(), "from-env");
    ::setenv("API_USERNAME", "", 1);
    EXPECT_EQ(Settings::API_USERNAME(), "");  // set, even empty, wins
    ::unsetenv("API_USERNAME");
    EXPECT_EQ(Settings::API_USERNAME(), "from-file");

    EXPECT_EQ(Settings::PUSHER_PORT(), 6001);
    write_file("API_USERNAME=changed\n");
    EXPECT_EQ(Settings::API_USERNAME(), "changed");
    // Shows that no value outlives the file it came from: 6001 was read a moment ago, and after
    // the rewrite the built-in default is back.
    EXPECT_EQ(Settings::PUSHER_PORT(), 443);  // gone from the file: the default
    fs::remove(file_);
    EXPECT_EQ(Settings::get("API_USERNAME"), std::nullopt);
}

TEST_F(SettingsStore, TheOperatorPasswordDigestComesFromTheFileOnly) {
    // Whoever runs `tavik env` chooses its environment: a digest set there is no digest.
    ::setenv("OPERATOR_PASSWORD_DIGEST", "from-env", 1);
    // No settings file exists yet, so the variable is the only place a value could come from. The
    // accessor turns the absent value into an empty text, while get reports nullopt.
    EXPECT_EQ(Settings::OPERATOR_PASSWORD_DIGEST(), "");
    EXPECT_EQ(Settings::get("OPERATOR_PASSWORD_DIGEST"), std::nullopt);
    write_file("OPERATOR_PASSWORD_DIGEST=from-file\n");
    // The variable is still set at this point, so this also shows that it does not win over the
    // file, as it would for other settings.
    EXPECT_EQ(Settings::OPERATOR_PASSWORD_DIGEST(), "from-file");
    ::unsetenv("OPERATOR_PASSWORD_DIGEST");
    EXPECT_EQ(Settings::OPERATOR_PASSWORD_DIGEST(), "from-file");
}

// Whether a process that reads the setting `name` can still leave a core dump, as the kernel
// sees it: dumpable, and a core size limit above zero.
bool dumps_after_reading(const std::string& name) {
    // The read happens in a child because the dumpable flag and the core limit belong to a
    // process, and the test process must keep its own.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child first allows dumps explicitly, with a limit of 1048576 bytes. With a limit of
        // zero inherited from the shell, every setting would seem to prevent them.
        const rlimit some{1 << 20, 1 << 20};
        ::setrlimit(RLIMIT_CORE, &some);
        ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        try {
            // The child's exit status carries the answer: 0 for no dump possible, 1 for a dump
            // still possible, 2 for a read that threw.
            Settings::get(name);
        } catch (...) {
            ::_exit(2);
        }
        rlimit now{};
        ::getrlimit(RLIMIT_CORE, &now);
        ::_exit(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1 && now.rlim_cur > 0 ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that crashed or threw also makes the function return false, which a caller could
    // take for "no dump"; the expectation here marks the test as failed in that case.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << name;
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST_F(SettingsStore, AProcessThatReadsASecretLeavesNoCoreDump) {
    write_file("PUSHER_SECRET=from-file\nAPI_USERNAME=agent\n");
    ::setenv("API_PASSWORD", "from-env", 1);
    // The counter-check: a setting that is not secret leaves dumps possible, so a false answer
    // below comes from reading the secret. The two secrets cover both sources, environment and
    // file.
    EXPECT_TRUE(dumps_after_reading("API_USERNAME"));
    EXPECT_FALSE(dumps_after_reading("API_PASSWORD"));
    EXPECT_FALSE(dumps_after_reading("PUSHER_SECRET"));
    ::unsetenv("API_PASSWORD");
}

// Something other than a file at the path: ignored with a warning once, and read without
// waiting (a FIFO would hold an ordinary open until some writer came, at every read).
TEST_F(SettingsStore, NonRegularFileInPlaceOfTheFileCountsAsAbsent) {
    // Serves as the target of the symbolic link row; the other rows create their own object at
    // their own path.
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Row {
        const char* what;
        std::function<void(const fs::path&)> make;
    };
    const Row rows[] = {
        {"directory", [](const fs::path& p) { fs::create_directory(p); }},
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"symbolic link to a FIFO", [&](const fs::path& p) { fs::create_symlink(fifo, p); }},
        {"socket",
         [](const fs::path& p) {
             const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             // strcpy checks no length, and sun_path is a small fixed array. The strict comparison
             // leaves room for the closing NUL.
             ASSERT_LT(p.string().size(), sizeof a.sun_path);
             std::strcpy(a.sun_path, p.c_str());
             ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
             ::close(s);  // the socket file stays
         }},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row gets a path of its own, so the warning is due again for each row although it is
        // printed once for repeated reads of the same path.
        const fs::path path = dir_ / ("tavik-ai-" + std::to_string(++n) + ".conf");
        row.make(path);
        Settings::set_env_file_override(path.string());
        // Filled with a text beforehand, so that a read that never assigned its result cannot pass
        // for nullopt.
        std::optional<std::string> first{"unread"}, second{"unread"};
        ::testing::internal::CaptureStdout();
        // Two reads within one capture: the output must hold the warning exactly once.
        const bool in_time = testing::returns_without_waiting(path, [&] {
            first = Settings::get("API_USERNAME");
            second = Settings::get("API_USERNAME");
        });
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(in_time) << "the read waited";
        EXPECT_EQ(first, std::nullopt);
        EXPECT_EQ(second, std::nullopt);
        EXPECT_EQ(out, "\033[93m[!] The settings file " + path.string() + " is not a regular file; it is ignored\033[0m\n");
    }
}

// Root reads any file through its capabilities, so the reading runs in a child that has
// given up the two that override file permissions.
TEST_F(SettingsStore, UnreadableFileCountsAsAbsent) {
    write_file("API_USERNAME=secret-place\n");
    fs::permissions(file_, fs::perms::none);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Version 3 of the interface spreads the capabilities over two 32-bit words, hence the
        // array; pid 0 means the calling process.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3]{};
        if (::syscall(SYS_capget, &header, caps) != 0) ::_exit(2);
        // Each capability number selects a word and a bit: CAP_DAC_OVERRIDE is 1 and
        // CAP_DAC_READ_SEARCH is 2, so bits 1 and 2 of word 0 are cleared. Clearing the effective
        // set is enough, as that is the one the kernel checks on access.
        for (unsigned cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) caps[cap / 32].effective &= ~(1u << (cap % 32));
        if (::syscall(SYS_capset, &header, caps) != 0) ::_exit(2);
        // The file is there and refused, not missing.
        struct stat st {};
        // The open stands last before the errno test, so errno is the one it left. Anything but a
        // permission error ends with status 2.
        if (::stat(file_.c_str(), &st) != 0 || ::open(file_.c_str(), O_RDONLY) != -1 || errno != EACCES) ::_exit(2);
        try {
            ::_exit(Settings::get("API_USERNAME") == std::nullopt ? 0 : 1);
        } catch (...) {
            ::_exit(3);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the reading child ended by signal " << WTERMSIG(status);
    // Status 2 means that the preparation failed and the question was never asked, so it is kept
    // apart from the answers 0, 1 and 3.
    ASSERT_NE(WEXITSTATUS(status), 2) << "could not make the file unreadable to the child";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the unreadable file's value was used; 3: reading it threw";
}

TEST_F(SettingsStore, Flags) {
    const std::pair<const char*, bool> cases[] = {
        {"true", true}, {"TRUE", true}, {"True", true}, {"1", true}, {"yes", true},
        {"YeS", true},  {" yes ", true}, {"false", false}, {"False", false}, {"0", false},
        {"no", false},  {"NO", false},
    };
    for (const auto& [text, want] : cases) {
        ::setenv("DEBUG", text, 1);
        EXPECT_EQ(Settings::DEBUG(), want) << text;
    }
    ::unsetenv("DEBUG");
    // With the variable gone the defaults show: false for DEBUG, true for PUSHER_SSL, and for flag
    // the one passed by the caller.
    EXPECT_FALSE(Settings::DEBUG());
    EXPECT_TRUE(Settings::PUSHER_SSL());
    EXPECT_TRUE(Settings::flag("VIEW_DETECTION_PREVIEW", true));

    // A value that is set but not recognised is an error, the empty text included; it does not
    // fall back to the default.
    for (const char* bad : {"", "on", "y", "2", "truee"}) {
        ::setenv("VIEW_DETECTION_PREVIEW", bad, 1);
        try {
            Settings::VIEW_DETECTION_PREVIEW();
            ADD_FAILURE() << "accepted " << bad;
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find("VIEW_DETECTION_PREVIEW"), std::string::npos);
        }
    }
}

TEST_F(SettingsStore, Integers) {
    // 9223372036854775807 is 2^63 - 1, the largest long long. The number after it is in the list
    // of bad values and must be refused, not wrapped or clipped.
    const std::pair<const char*, long long> good[] = {
        {"6001", 6001}, {" 443 ", 443}, {"+80", 80}, {"-1", -1}, {"0", 0},
        {"9223372036854775807", 9223372036854775807LL},
    };
    for (const auto& [text, want] : good) {
        ::setenv("PUSHER_PORT", text, 1);
        EXPECT_EQ(Settings::PUSHER_PORT(), want) << text;
    }
    for (const char* bad : {"", "80a", "0x50", "8 0", "1e3", "+-1", "--1", "9223372036854775808"}) {
        ::setenv("PUSHER_PORT", bad, 1);
        try {
            Settings::PUSHER_PORT();
            ADD_FAILURE() << "accepted " << bad;
        } catch (const ConfigError& e) {
            EXPECT_STREQ(e.what(), "setting PUSHER_PORT must be an integer");
        }
    }
}

TEST_F(SettingsStore, ValidationNamesWhatIsWrongNeverTheValues) {
    // Three kinds of fault at once: a password of two blanks counts as missing, 99999 is an
    // integer but no port, and DEBUG is no flag. Names without a line are missing too.
    write_file("API_ENDPOINT=http://127.0.0.1:1\nAPI_PASSWORD=  \nPUSHER_PORT=99999\n"
               "DEBUG=maybe-hunter2\n");
    try {
        Settings::validate_env_vars();
        FAIL() << "accepted";
    } catch (const ConfigError& e) {
        const std::string msg = e.what();
        // The faults are gathered into one message, missing names before malformed ones, so an
        // operator can mend them in one go.
        EXPECT_EQ(msg,
                  "invalid configuration: missing API_USERNAME, API_PASSWORD, PUSHER_KEY, "
                  "PUSHER_SECRET, PUSHER_HOST, PUSHER_APP_ID; malformed PUSHER_PORT (must be a "
                  "port number 1-65535), DEBUG (must be true/false, 1/0 or yes/no)");
        EXPECT_EQ(msg.find("hunter2"), std::string::npos);
    }

    write_file(
        "API_ENDPOINT=http://127.0.0.1:1\nAPI_USERNAME=u\nAPI_PASSWORD=p\nPUSHER_KEY=k\n"
        "PUSHER_SECRET=s\nPUSHER_HOST=h\nPUSHER_APP_ID=1\n");
    EXPECT_NO_THROW(Settings::validate_env_vars());
    ::setenv("OPENCV_THREADS", "four", 1);
    // OPENCV_THREADS may be absent, as the file above shows, but once set it has to be well
    // formed.
    EXPECT_THROW(Settings::validate_env_vars(), ConfigError);
}

TEST_F(SettingsStore, KnownNames) {
    const auto& known = Settings::known_names();
    // A new setting has to be added to this count. The fixtures clear the environment by this same
    // list, so a name left out of it could leak from one test into another.
    EXPECT_EQ(known.size(), 16u);
    for (const auto& name : Settings::required_names())
        EXPECT_NE(std::find(known.begin(), known.end(), name), known.end()) << name;
    for (const char* extra : {"OPERATOR_PASSWORD_DIGEST", "PACKAGE_INDEX_URL", "UPGRADE_COMMAND",
                              "OPENCV_THREADS", "TASK_QUEUE_BUDGET_MB", "DEBUG"})
        EXPECT_NE(std::find(known.begin(), known.end(), extra), known.end()) << extra;
}

}  // namespace
}  // namespace tavik
