// Settings written by the `env` sub-command: sealed secrets, the machine key, the settings file
// replaced whole with mode 0600, and values printed with secrets masked.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "common/sealed.hpp"
#include "common/settings.hpp"
#include "tests/common/fifo_guard.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own holding the settings file and, once something is sealed, the
// machine key. The key's place follows from the settings file's folder, so a test never touches
// the key of the host.
class SettingsWrite : public ::testing::Test {
protected:
    void SetUp() override {
        // Variables win over the file, so one left in the environment would be read back in place
        // of what a test has stored.
        for (const auto& name : Settings::known_names()) ::unsetenv(name.c_str());
        file_ = dir_.path() / "tavik-ai-test.conf";
        Settings::set_env_file_override(file_.string());
    }
    void TearDown() override {
        Settings::set_env_file_override("");
        ::unsetenv("PUSHER_SECRET");
    }

    // A file that does not exist reads as an empty text, without an error.
    std::string content() const {
        std::ifstream in(file_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky,
    // so comparing with 0600 also shows that none of those three is set.
    static mode_t mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }
    fs::path key_path() const { return dir_.path() / "tavik-ai" / "machine.key"; }

    // The sealed form opened with the key file read by the test itself.
    static std::string open_independently(const std::string& sealed_text, const fs::path& key_file) {
        // sodium_init returns 1 when the library is already initialised, which is as good as 0;
        // only a negative result is a failure.
        EXPECT_GE(sodium_init(), 0);
        std::ifstream in(key_file, std::ios::binary);
        std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(key.size(), crypto_secretbox_KEYBYTES);
        const std::string b64 = sealed_text.substr(std::string("enc:v1:").size());
        // Decoded bytes are never more than the base64 characters they came from, so this size is
        // enough; `len` then receives the real count.
        std::string box(b64.size(), '\0');
        std::size_t len = 0;
        EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(box.data()), box.size(), b64.data(), b64.size(),
                                    nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
                  0);
        // The box is the nonce, then the MAC with the encrypted text. With a nonce of 24 bytes and
        // a MAC of 16, a box of 68 bytes holds a text of 68 - 40 = 28 bytes, the length of
        // kSecret.
        std::string plain(len - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
        const auto* b = reinterpret_cast<const unsigned char*>(box.data());
        // Opening also verifies the MAC, so a result of 0 proves that the key and the data belong
        // together.
        EXPECT_EQ(crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                             b + crypto_secretbox_NONCEBYTES, len - crypto_secretbox_NONCEBYTES, b,
                                             reinterpret_cast<const unsigned char*>(key.data())),
                  0);
        return plain;
    }

    testing::TempDir dir_{"tavik-settings-write"};
    fs::path file_;
};

constexpr const char* kSecret = "correct horse battery staple";
constexpr const char* kPushSecret = "Tr0ub4dor&3";

TEST_F(SettingsWrite, EncryptMakesAPrivateMachineKeyAndSealsUnderIt) {
    // No key exists yet in the new folder: this first call creates it, and the second call has to
    // use the same one, as both results are opened with one key file below.
    const std::string a = Settings::encrypt(kSecret);
    const std::string b = Settings::encrypt(kSecret);
    // rfind with position 0 can match only at the start, so this asks whether the text begins with
    // the prefix.
    EXPECT_EQ(a.rfind("enc:v1:", 0), 0u) << a;
    EXPECT_NE(a, b) << "every seal takes a fresh nonce";
    EXPECT_EQ(a.find(kSecret), std::string::npos);
    EXPECT_EQ(fs::file_size(key_path()), 32u);
    EXPECT_EQ(mode_of(key_path()), 0600u);
    EXPECT_EQ(mode_of(key_path().parent_path()), 0700u);
    // Opened with libsodium directly and not through Settings, so a mistake shared by sealing and
    // opening would still show.
    EXPECT_EQ(open_independently(a, key_path()), kSecret);
    EXPECT_EQ(open_independently(b, key_path()), kSecret);
}

TEST_F(SettingsWrite, SealedValuesOpenWhereverTheyAreRead) {
    const std::string sealed = Settings::encrypt(kSecret);
    // The file mixes a sealed and a plain value: the reader tells them apart by the value itself
    // and passes the plain one through unchanged.
    std::ofstream(file_) << "API_PASSWORD=" << sealed << "\nAPI_USERNAME=agent\n";
    EXPECT_EQ(Settings::API_PASSWORD(), kSecret);
    EXPECT_EQ(Settings::API_USERNAME(), "agent");
    // The service manager hands the file's values over as environment variables.
    ::setenv("PUSHER_SECRET", Settings::encrypt("push secret").c_str(), 1);
    EXPECT_EQ(Settings::PUSHER_SECRET(), "push secret");
}

TEST_F(SettingsWrite, SealedValuesThatDoNotOpenAreErrorsNamingTheSetting) {
    const std::string sealed = Settings::encrypt(kSecret);
    std::string tampered = sealed;
    // Changes one character, to B if it was A and to A otherwise, so it always differs. The 68
    // bytes of this box end in a single padding sign, so the third character from the end still
    // carries data and the MAC no longer fits.
    tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
    // Sealed on "another machine": under a key of another folder.
    testing::TempDir other("tavik-settings-other");
    const std::string foreign = sealed::seal(kSecret, other.path() / "machine.key");
    // Four ways to fail: a changed box, a box under another key, a text that is not base64, and a
    // prefix with nothing behind it, too short for a nonce and a MAC.
    for (const std::string& value : {tampered, foreign, std::string("enc:v1:not base64!"), std::string("enc:v1:")}) {
        std::ofstream(file_, std::ios::trunc) << "API_PASSWORD=" << value << "\n";
        try {
            Settings::API_PASSWORD();
            ADD_FAILURE() << value << " opened";
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find("API_PASSWORD"), std::string::npos) << e.what();
            // The message has to name the setting for the operator without showing the secret.
            EXPECT_EQ(std::string(e.what()).find(kSecret), std::string::npos);
        }
    }
    // No key at all.
    fs::remove(key_path());
    std::ofstream(file_, std::ios::trunc) << "API_PASSWORD=" << sealed << "\n";
    // Moving the override moves the place of the key as well: the folder "elsewhere" holds a copy
    // of the settings file but no key to open its value with.
    Settings::set_env_file_override((dir_.path() / "elsewhere" / "x.conf").string());
    fs::create_directories(dir_.path() / "elsewhere");
    fs::copy_file(file_, dir_.path() / "elsewhere" / "x.conf");
    EXPECT_THROW(Settings::API_PASSWORD(), ConfigError);
}

TEST_F(SettingsWrite, SetKeepsOtherLinesSealsSecretsAndWritesAPrivateFile) {
    // The starting file holds what a rewrite could damage: a comment, an empty line, an `export`
    // prefix and a name that occurs twice.
    std::ofstream(file_) << "# written by hand\n"
                         << "API_ENDPOINT=http://old\n"
                         << "\n"
                         << "export API_USERNAME=agent\n"
                         << "API_ENDPOINT=http://older\n";
    ::chmod(file_.c_str(), 0644);
    // Covers a changed name, new names, two secrets, both booleans, and a text full of characters
    // that need care inside quotes.
    const EnvVarAssignments vars = {
        {"API_ENDPOINT", std::string("http://new")},
        {"API_PASSWORD", std::string(kSecret)},
        {"PUSHER_SECRET", std::string(kPushSecret)},
        {"DEBUG", true},
        {"VIEW_DETECTION_PREVIEW", false},
        {"PUSHER_HOST", std::string(" spaced \"quoted\" back\\slash $HOME `cmd` ")},
    };
    ::testing::internal::CaptureStdout();
    Settings::set_env_vars(vars, "test");
    const std::string printed = ::testing::internal::GetCapturedStdout();

    const std::string text = content();
    // The file was 0644 before the call, so the mode does not carry over from the old file.
    EXPECT_EQ(mode_of(file_), 0600u);
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    EXPECT_EQ(printed.find(kSecret), std::string::npos) << printed;
    // The new value takes the place of the first API_ENDPOINT line, and the lines around it stay
    // as they were, `export` included.
    EXPECT_EQ(text.rfind("# written by hand\nAPI_ENDPOINT=\"http://new\"\n\nexport API_USERNAME=agent\n", 0), 0u)
        << text;
    EXPECT_EQ(text.find("http://older"), std::string::npos) << "a later line would override the new value";
    // Both secrets stored sealed, each opening to what was set.
    for (const auto& [name, secret] : {std::pair{"API_PASSWORD", kSecret}, std::pair{"PUSHER_SECRET", kPushSecret}}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
        const std::string head = std::string(name) + "=\"enc:v1:";
        const auto at = text.find(head);
        ASSERT_NE(at, std::string::npos) << text;
        // Skips the name, the = sign and the opening quote: for API_PASSWORD, 12 characters long,
        // that is 14 past the match. The prefix enc:v1: stays in, as open_independently strips it,
        // and base64 has no quote that could end the value early.
        const auto from = at + std::string(name).size() + 2;
        EXPECT_EQ(open_independently(text.substr(from, text.find('"', from) - from), key_path()), secret);
    }
    EXPECT_NE(text.find("DEBUG=\"true\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("VIEW_DETECTION_PREVIEW=\"false\"\n"), std::string::npos) << text;

    // From here on the values are read back through Settings, which shows that the writer's
    // quoting and the reader's parsing agree.
    EXPECT_EQ(Settings::API_ENDPOINT(), "http://new");
    EXPECT_EQ(Settings::API_USERNAME(), "agent");
    EXPECT_EQ(Settings::API_PASSWORD(), kSecret);
    EXPECT_TRUE(Settings::DEBUG());
    EXPECT_FALSE(Settings::VIEW_DETECTION_PREVIEW());
    // Outer blanks, quotes and the backslash survive the round trip, and $HOME and the backticks
    // stay plain text with nothing expanded.
    EXPECT_EQ(Settings::PUSHER_HOST(), " spaced \"quoted\" back\\slash $HOME `cmd` ");
}

TEST_F(SettingsWrite, AValueAlreadySealedIsStoredAsItIsWhenItOpensHere) {
    const std::string sealed = Settings::encrypt(kSecret);
    Settings::set_env_vars({{"PUSHER_SECRET", sealed}}, "test");
    // The stored text is the given one, byte for byte. Sealing it once more would give another
    // text, and a read would then return the sealed form and not the secret.
    EXPECT_NE(content().find("PUSHER_SECRET=\"" + sealed + "\""), std::string::npos) << content();
    EXPECT_EQ(Settings::PUSHER_SECRET(), kSecret);

    testing::TempDir other("tavik-settings-other");
    const std::string foreign = sealed::seal(kSecret, other.path() / "machine.key");
    const std::string before = content();
    // A value sealed under another key could never be read here, so it is refused when it is
    // stored, before the file is touched.
    EXPECT_THROW(Settings::set_env_vars({{"PUSHER_SECRET", foreign}}, "test"), ConfigError);
    EXPECT_EQ(content(), before);
}

TEST_F(SettingsWrite, RefusalsWriteNothing) {
    std::ofstream(file_) << "API_USERNAME=agent\n";
    const std::string before = content();
    // Each setting takes one line of the file, so a line break in a value would add a second
    // setting of the caller's choosing. The row with a NUL passes its length, as the text would
    // otherwise end at "a".
    const std::vector<std::pair<EnvVarAssignments, std::string>> table = {
        {{{"API_ENDPOINT", std::string("http://x\nLD_PRELOAD=/tmp/evil.so")}}, "line break"},
        {{{"API_ENDPOINT", std::string("a\rb")}}, "line break"},
        {{{"API_ENDPOINT", std::string("a\0b", 3)}}, "NUL"},
        {{{"", std::string("x")}}, "not a setting name"},
        {{{"1ABC", std::string("x")}}, "not a setting name"},
        {{{"A-B", std::string("x")}}, "not a setting name"},
        // A good setting before a bad one is not written either.
        {{{"DEBUG", true}, {"BAD NAME", std::string("x")}}, "not a setting name"},
    };
    for (const auto& [vars, why] : table) {
        try {
            Settings::set_env_vars(vars, "test");
            ADD_FAILURE() << why << " accepted";
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
        }
        // Compared after each row, so a refusal that still wrote something is reported with the
        // row that caused it.
        EXPECT_EQ(content(), before);
    }
    // The tag becomes part of a file name under /etc, so a slash, a blank, a line break or an
    // empty tag is refused, both when writing and when the path is merely asked for.
    for (const std::string tag : {"../x", "a/b", "", "a b", "x\n"}) {
        EXPECT_THROW(Settings::set_env_vars({{"DEBUG", true}}, tag), ConfigError) << tag;
        EXPECT_THROW(Settings::env_file_path(tag), ConfigError) << tag;
    }
    EXPECT_EQ(content(), before);
    // The counterpart to the refusals: letters, digits, dashes, dots and underscores are accepted
    // and appear unchanged in the path.
    EXPECT_EQ(Settings::env_file_path("site-a.2_b"), "/etc/tavik-ai-site-a.2_b.conf");
}

TEST_F(SettingsWrite, ASymbolicLinkInPlaceOfTheFileIsRefused) {
    const fs::path target = dir_.path() / "target";
    std::ofstream(target) << "kept\n";
    fs::create_symlink(target, file_);
    // The link is not followed: the write fails, and the file it points to keeps its content.
    EXPECT_THROW(Settings::set_env_vars({{"DEBUG", true}}, "test"), ConfigError);
    std::ifstream in(target);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "kept");
}

// A FIFO in place of the settings file or of the machine key: a clear error at once, never a
// wait for a writer, and the FIFO left where it is.
TEST_F(SettingsWrite, AFifoInPlaceOfTheFileOrTheKeyIsRefusedWithoutWaiting) {
    ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
    std::string error;
    // Wraps a call so that its outcome ends up in `error`. The call is copied, as the wrapper runs
    // after this function has returned. An exception other than ConfigError is not caught here and
    // would end the process, since it escapes the helper's thread.
    const auto failure = [&](const std::function<void()>& call) {
        return [&error, call] {
            try {
                call();
                error = "no error";
            } catch (const ConfigError& e) {
                error = e.what();
            }
        };
    };
    // The helper joins its thread before it returns, so `error` is complete when it is read below.
    EXPECT_TRUE(testing::returns_without_waiting(file_, failure([] { Settings::set_env_vars({{"DEBUG", true}}, "test"); })))
        << "the write waited";
    EXPECT_EQ(error, "cannot read " + file_.string() + ": not a regular file");
    EXPECT_TRUE(fs::is_fifo(file_));

    testing::TempDir other("tavik-settings-other");
    // Sealed under the key of another folder, so that this folder has no machine key yet and the
    // FIFO can take its place.
    const std::string sealed = sealed::seal(kSecret, other.path() / "machine.key");
    fs::remove(file_);
    std::ofstream(file_) << "API_PASSWORD=" << sealed << "\n";
    fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(key_path().parent_path());
    ASSERT_EQ(::mkfifo(key_path().c_str(), 0600), 0);
    // The guard is given the key's path this time, since that is the FIFO a waiting read would
    // have to be released from.
    EXPECT_TRUE(testing::returns_without_waiting(key_path(), failure([] { Settings::API_PASSWORD(); })))
        << "the key's read waited";
    EXPECT_NE(error.find("API_PASSWORD"), std::string::npos) << error;
    // Both parts are needed to find the cause: the setting that was asked for and the key file
    // that could not be used.
    EXPECT_NE(error.find(key_path().string() + " is not a"), std::string::npos) << error;
}

TEST_F(SettingsWrite, ReadersSeeTheOldFileOrTheNewOneNeverAPart) {
    // Long values, so a file written in place would be seen half-written.
    const std::string a(200000, 'a');
    const std::string b(200000, 'b');
    // The file must exist before the reader starts, as a missing file reads as an empty text and
    // would count as torn.
    Settings::set_env_vars({{"API_USERNAME", a}}, "test");
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            std::ifstream in(file_);
            std::stringstream s;
            s << in.rdbuf();
            const std::string text = s.str();
            // The whole text is compared, so a mix of both values, a shortened value or an empty
            // file each counts as torn.
            if (text != "API_USERNAME=\"" + a + "\"\n" && text != "API_USERNAME=\"" + b + "\"\n") ++torn;
            ++reads;
        }
    });
    ::testing::internal::CaptureStdout();
    // Runs for at least 40 writes and goes on until the reader has finished 40 reads, so a reader
    // that starts late still meets files being replaced. The values alternate, so each write
    // changes the content.
    for (int i = 0; i < 40 || reads.load() < 40; ++i)
        Settings::set_env_vars({{"API_USERNAME", i % 2 ? a : b}}, "test");
    ::testing::internal::GetCapturedStdout();
    done = true;
    // The reader is joined before the count is checked, so its last read is included.
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

// Without a lock round the whole read and replace, two runs could start from the same content, and
// the one that finishes last would drop the key the other had just stored.
TEST_F(SettingsWrite, RunsStoringAtOnceKeepEveryKey) {
    // Several processes store keys of their own, one at a time, all at once: each run reads,
    // changes and replaces the whole file.
    constexpr int kRuns = 6;
    constexpr int kKeys = 12;
    std::vector<pid_t> runs;
    for (int p = 0; p < kRuns; ++p) {
        const pid_t pid = ::fork();
        // Ends the test if no child could be made; a negative pid must not reach the waitpid loop
        // as if it were a run.
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child's messages go to /dev/null so that six runs do not mix their output into
            // the test's own. It leaves through _exit, which skips the exit handlers and buffers
            // inherited from the parent.
            const int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, STDOUT_FILENO);
            try {
                for (int k = 0; k < kKeys; ++k)
                    Settings::set_env_vars({{"RUN" + std::to_string(p) + "_KEY" + std::to_string(k), "v"}}, "test");
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        runs.push_back(pid);
    }
    for (const pid_t pid : runs) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const std::string text = content();
    // Looks for 6 * 12 = 72 lines. The search text goes on to the = sign and the line's end, so
    // KEY1 is not taken as found because KEY11 is there.
    int missing = 0;
    for (int p = 0; p < kRuns; ++p)
        for (int k = 0; k < kKeys; ++k)
            if (text.find("RUN" + std::to_string(p) + "_KEY" + std::to_string(k) + "=\"v\"\n") == std::string::npos)
                ++missing;
    EXPECT_EQ(missing, 0) << text;
    // The lock is held on a folder only its owner can open.
    EXPECT_EQ(mode_of(dir_.path() / "tavik-ai"), 0700u);
}

TEST_F(SettingsWrite, TemporaryFilesLeftByACutShortRunAreRemoved) {
    // Temporary files are named after the settings file: a dot, its name, another dot and six
    // letters or digits. The suffixes below are chosen to fit that form or to miss it narrowly.
    const std::string stem = "." + file_.filename().string() + ".";
    for (const char* suffix : {"a1B2c3", "ZZZZZZ"}) dir_.write(stem + suffix, "half a file");
    // Names a write never makes, and a link: left alone.
    for (const char* suffix : {"abc", "abcdefg", "abc-de"}) dir_.write(stem + suffix, "not ours");
    // The name fits the form of a temporary file exactly, so it is the kind of the entry, a link,
    // that saves it from removal.
    fs::create_symlink(dir_.path() / (stem + "abc"), dir_.path() / (stem + "L1nk00"));
    ::testing::internal::CaptureStdout();
    Settings::set_env_vars({{"DEBUG", true}}, "test");
    ::testing::internal::GetCapturedStdout();
    std::vector<std::string> left;
    // The folder is listed in no fixed order, so the names are sorted before the comparison.
    for (const auto& e : fs::directory_iterator(dir_.path())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    // Sorted by byte value: the capital L comes before the small letters and the dash before "d".
    // The folder tavik-ai was not created by the test; it comes from the write.
    EXPECT_EQ(left, (std::vector<std::string>{stem + "L1nk00", stem + "abc", stem + "abc-de", stem + "abcdefg",
                                              "tavik-ai", file_.filename().string()}));
    EXPECT_EQ(content(), "DEBUG=\"true\"\n");
}

TEST_F(SettingsWrite, PrintMasksSecretsAndWarnsAboutAFileOthersCanRead) {
    // A sealed value under a name that is not itself a password: the output must show neither the
    // sealed form nor the text inside.
    const std::string sealed_user = Settings::encrypt("sealed-user");
    std::ofstream(file_) << "API_ENDPOINT=http://backend\n"
                         << "API_PASSWORD=" << Settings::encrypt(kSecret) << "\n"
                         << "API_USERNAME=" << sealed_user << "\n"
                         << "OPERATOR_PASSWORD_DIGEST=$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA\n"
                         << "EXTRA_NOTE=kept\n";
    ::chmod(file_.c_str(), 0644);
    ::setenv("PUSHER_SECRET", "plain push secret", 1);
    ::testing::internal::CaptureStdout();
    // Printed twice within one capture, to show that the values come each time and the warning
    // only the first time.
    Settings::print_env_vars();
    Settings::print_env_vars();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The order is not that of the file, where the password stands before the user name.
    // PUSHER_SECRET comes from the environment and is listed among the others, and EXTRA_NOTE,
    // which is no known setting, is printed last and unmasked.
    const std::string once =
        "API_ENDPOINT=http://backend\n"
        "API_USERNAME=********\n"
        "API_PASSWORD=********\n"
        "PUSHER_SECRET=********\n"
        "OPERATOR_PASSWORD_DIGEST=********\n"
        "EXTRA_NOTE=kept\n";
    const std::string warning = "\033[93m[!] The settings file " + file_.string() +
                                " can be read by other users; make it private: chmod 600 " + file_.string() +
                                "\033[0m\n";
    // The warning comes before the first listing and is due because the file was set to 0644,
    // readable by group and others.
    EXPECT_EQ(out, warning + once + once);
    EXPECT_EQ(out.find("plain push secret"), std::string::npos);
    EXPECT_EQ(out.find("sealed-user"), std::string::npos);
}

}  // namespace
}  // namespace tavik
