// The built `tavik` program end to end: start sequence, root test, exit statuses, the update
// check against the test backend's package-index document, print-model-classes, and `env`
// behind the operator password on a terminal. Every run gets a private /etc.
#include <sodium.h>
#include <termios.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/cli/tavik_run.hpp"
#include "tests/support/test_backend.hpp"

namespace tavik::testing {
namespace {

namespace fs = std::filesystem;

// This is the update check's expected line when PACKAGE_INDEX_URL is unset. Tests that pass
// valid_settings() unchanged expect it right after the banner, so adding that setting to the
// defaults would break them.
const std::string kNoIndex = "Failed to check for updates: the setting PACKAGE_INDEX_URL is not set";

// std::getline drops the newline and yields no extra element for a final one, so "a\n\n" becomes
// {"a", ""}. A blank line printed last therefore appears as "" in the expected lists below.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The banner: "Tavik  AI" in FIGlet's standard font, five lines of art and a blank line.
constexpr std::size_t kBannerLines = 6;

bool banner_shown(const std::string& out) {
    const auto all = lines_of(out);
    if (all.size() < kBannerLines) return false;
    for (std::size_t i = 0; i + 1 < kBannerLines; ++i) {
        if (all[i].find_first_of("_|/\\") == std::string::npos) return false;
    }
    return all[kBannerLines - 1].find_first_not_of(' ') == std::string::npos;
}

// Without a banner the whole output comes back, so a comparison of lines fails with everything in
// view. Adding kBannerLines to begin() is in range because banner_shown has already required at
// least that many lines.
std::vector<std::string> after_banner(const std::string& out) {
    const auto all = lines_of(out);
    if (!banner_shown(out)) return all;
    return {all.begin() + kBannerLines, all.end()};
}

// A file that cannot be opened reads as an empty string, with no error raised. conf() and stored()
// pass that on, so a missing settings file looks like one without the setting.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// GoogleTest builds a new fixture for each test, so tests never see each other's etc_. Runs within
// one test share it: what one run stores, the next one reads, and several tests below are built on
// that.
class Command : public ::testing::Test {
protected:
    // Runs without a terminal, and with a complete set of settings unless the caller passes its
    // own map. Pass {} to run with none.
    TavikResult tavik(std::vector<std::string> args, std::map<std::string, std::string> env = valid_settings(),
                      bool as_nobody = false) {
        TavikRun run;
        run.args = std::move(args);
        run.env = std::move(env);
        run.as_nobody = as_nobody;
        run.etc = &etc_;
        return run_tavik(run);
    }
    FakeEtc etc_;
};

TEST_F(Command, StartSequenceAndDispatch) {
    struct Row {
        std::vector<std::string> args;
        bool as_nobody;
        std::vector<std::string> after;  // the lines after the banner
        int status;
    };
    const std::string version = std::string("Version ") + TAVIK_PROJECT_VERSION;
    const std::string root = "This script must be run as root";
    // The "" after kNoIndex is the blank line that closes the update check. It comes before the
    // root message in the refused rows, which fixes the order: banner, update check, then the root
    // test. Those rows run unprivileged because root would get past the refusal.
    const std::vector<Row> table = {
        {{}, false, {kNoIndex, "", "Welcome to Tavik AI"}, 0},
        {{"-v"}, false, {kNoIndex, "", version}, 0},
        {{"--vers"}, false, {kNoIndex, "", version}, 0},
        {{"-t", "", "-v"}, false, {kNoIndex, "", version}, 0},
        // -v has no effect with a sub-command.
        {{"-v", "ui"}, true, {kNoIndex, "", root}, 1},
        {{"ui"}, true, {kNoIndex, "", root}, 1},
        {{"install"}, true, {kNoIndex, "", root}, 1},
        {{"uninstall"}, true, {kNoIndex, "", root}, 1},
        {{"listen", "-x"}, true, {kNoIndex, "", root}, 1},
        // An empty camera id or model path: nothing after the validation.
        {{"debug", "-i", ""}, true, {kNoIndex, ""}, 0},
        {{"print-model-classes", "-m", ""}, true, {kNoIndex, ""}, 0},
    };
    for (const auto& row : table) {
        const auto r = tavik(row.args, valid_settings(), row.as_nobody);
        const std::string shown = ::testing::PrintToString(row.args);
        EXPECT_EQ(r.status, row.status) << shown << "\n" << r.out << r.err;
        EXPECT_TRUE(banner_shown(r.out)) << shown << "\n" << r.out;
        EXPECT_EQ(after_banner(r.out), row.after) << shown << "\n" << r.out;
        // The root refusal goes to standard output, so standard error stays empty even in the rows
        // that end with status 1.
        EXPECT_EQ(r.err, "") << shown;
    }
}

TEST_F(Command, HelpAndUsageErrorsRunNothingElse) {
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out_start;
        std::string err_start;
    } table[] = {
        {{"-h"}, 0, "usage: tavik [-h]", ""},
        {{"env", "-h"}, 0, "usage: tavik env [-h]", ""},
        {{"listen", "--tag", "x"}, 2, "", "usage: tavik listen [-h] [-x]\ntavik listen: error: unrecognized arguments: --tag x\n"},
        {{"debug"}, 2, "", "usage: tavik debug [-h] -i CAM_ID\n"},
        {{"print-model-classes"}, 2, "", "usage: tavik print-model-classes [-h] -m MODEL_PATH\n"},
        {{"nope"}, 2, "", "usage: tavik [-h]"},
    };
    for (const auto& row : table) {
        // Without any settings: validation would fail if it ran.
        const auto r = tavik(row.args, {});
        const std::string shown = ::testing::PrintToString(row.args);
        EXPECT_EQ(r.status, row.status) << shown;
        // rfind(text, 0) looks at position 0 alone, so it is a "starts with" test. An empty
        // expected start matches anything, which is why the next step separately requires the
        // stream to be empty in that case.
        EXPECT_EQ(r.out.rfind(row.out_start, 0), 0u) << shown << "\n" << r.out;
        if (row.out_start.empty()) {
            EXPECT_EQ(r.out, "") << shown;
        }
        EXPECT_EQ(r.err.rfind(row.err_start, 0), 0u) << shown << "\n" << r.err;
        if (row.err_start.empty()) {
            EXPECT_EQ(r.err, "") << shown;
        }
        EXPECT_FALSE(banner_shown(r.out)) << shown;
    }
}

TEST_F(Command, ValidationFailsEveryCommandButEnv) {
    // One setting is given and the others are left out, so validation has something to report as
    // missing and also a value that it could wrongly print.
    const auto r = tavik({"-v"}, {{"API_ENDPOINT", "http://127.0.0.1:9"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(banner_shown(r.out));
    // The banner and the update check have already been printed when validation fails. Its message
    // goes to standard error, and no version line follows.
    EXPECT_EQ(after_banner(r.out), (std::vector<std::string>{kNoIndex, ""}));
    EXPECT_NE(r.err.find("missing API_USERNAME"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("http://127.0.0.1:9"), std::string::npos) << "names settings, never values";
}

TEST_F(Command, PrintModelClasses) {
    const std::string model = std::string(TAVIK_TINY_MODELS) + "/tiny_v8.onnx";
    auto r = tavik({"print-model-classes", "-m", model});
    EXPECT_EQ(r.status, 0) << r.err;
    // The class names the tiny model's export carries.
    EXPECT_EQ(after_banner(r.out), (std::vector<std::string>{kNoIndex, "", "{0: 'person', 1: 'helmet'}"}));

    // The long option form is used here, so both spellings are covered. A model that cannot be
    // loaded must end in status 1 with a message that starts with the program's name and mentions
    // the path.
    r = tavik({"print-model-classes", "--model-path", "/nonexistent/model.onnx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("tavik: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("/nonexistent/model.onnx"), std::string::npos) << r.err;
}

TEST_F(Command, UpdateCheckAgainstThePackageIndex) {
    TestBackend backend;
    const std::string installed = TAVIK_PROJECT_VERSION;
    struct Row {
        std::string name;
        Record reply;  // scripted reply of GET /static/index.json
        std::map<std::string, std::string> env;
        std::vector<std::string> lines;  // the update check's lines
    };
    const std::string apt = "To update, run: apt-get install --only-upgrade -y tavik-ai";
    // 999, thirty ".0" and a last "1": 64 characters.
    std::string kLongest = "999";
    for (int i = 0; i < 30; ++i) kLongest += ".0";
    kLongest += "1";
    // A row lists the lines up to and including the blank one; the welcome line is left out. An
    // equal or older version prints just the blank line. In the last row the value shown is cut to
    // 64 characters: the two in [' plus 62 of the 100 z's, followed by "...".
    const std::vector<Row> table = {
        {"newer", {{"json", {{"info", {{"version", "999.0.0"}}}}}}, {},
         {"New version 999.0.0 is available! Current version: " + installed, apt, ""}},
        {"newer, own upgrade command", {{"json", {{"info", {{"version", "999.0"}}}}}},
         {{"UPGRADE_COMMAND", "dnf upgrade -y tavik-ai"}},
         {"New version 999.0 is available! Current version: " + installed, "To update, run: dnf upgrade -y tavik-ai",
          ""}},
        {"equal", {{"json", {{"info", {{"version", installed}}}}}}, {}, {""}},
        {"older", {{"json", {{"info", {{"version", "0.0.1"}}}}}}, {}, {""}},
        {"error status without info", {{"status", 503}, {"json", {{"message", "down"}}}}, {},
         {"Failed to check for updates: missing key 'info'", ""}},
        {"not JSON", {{"body", "<html>oops</html>"}}, {}, {"FAILED", ""}},
        {"not a version", {{"json", {{"info", {{"version", "next"}}}}}}, {},
         {"Failed to check for updates: invalid version 'next'", ""}},
        // The version text is bounded, and so is what a message shows of the index's values.
        {"64 characters", {{"json", {{"info", {{"version", kLongest}}}}}}, {},
         {"New version " + kLongest + " is available! Current version: " + installed, apt, ""}},
        {"65 characters", {{"json", {{"info", {{"version", kLongest + "0"}}}}}}, {},
         {"Failed to check for updates: info.version is longer than 64 characters", ""}},
        {"not a text", {{"json", {{"info", {{"version", Record::array({std::string(100, 'z')})}}}}}}, {},
         {"Failed to check for updates: info.version is not a text: ['" + std::string(62, 'z') + "...", ""}},
    };
    for (const auto& row : table) {
        // The backend is shared by the rows, so the previous row's script and recorded requests
        // have to go first. Without this the count of one request at the end of the loop would
        // fail from the second row on.
        backend.reset();
        backend.script("GET /static/{rest}", row.reply);
        auto env = valid_settings();
        env["PACKAGE_INDEX_URL"] = backend.url() + "/static/index.json";
        // The row's own variables go in last, so they override the defaults.
        for (const auto& [k, v] : row.env) env[k] = v;
        const auto r = tavik({}, env);
        EXPECT_EQ(r.status, 0) << row.name << "\n" << r.err;
        auto after = after_banner(r.out);
        // The one extra line is the welcome text, since the program runs without arguments. The
        // "newer" row, for example, expects 3 + 1 = 4 lines. The assertion must be fatal because
        // front() and pop_back() below need a non-empty vector.
        ASSERT_EQ(after.size(), row.lines.size() + 1) << row.name << "\n" << r.out;
        // "FAILED" is a marker, not program output: for a reply that is not JSON just the start of
        // the message is fixed. After that check the line is replaced by the marker, so the
        // comparison of whole vectors below works for this row too.
        if (row.lines.front() == "FAILED") {
            EXPECT_EQ(after.front().rfind("Failed to check for updates: ", 0), 0u) << row.name << "\n" << r.out;
            after.front() = "FAILED";
        }
        after.pop_back();
        EXPECT_EQ(after, row.lines) << row.name << "\n" << r.out;
        // Exactly one request is expected in each row, so a 503 or an unreadable reply must not
        // lead to a retry.
        EXPECT_EQ(backend.requests({"GET /static/{rest}"}).size(), 1u) << row.name;
    }
}

TEST_F(Command, AnUnreachableIndexIsOneLineAndTheCommandGoesOn) {
    // A port that was just in use and is closed now.
    int port = 0;
    {
        // The inner scope matters: the backend is destroyed at its closing brace, before the
        // program runs, while the port number outlives it.
        TestBackend gone;
        port = gone.port();
    }
    auto env = valid_settings();
    env["PACKAGE_INDEX_URL"] = "http://127.0.0.1:" + std::to_string(port) + "/index.json";
    const auto r = tavik({"-v"}, env);
    EXPECT_EQ(r.status, 0);
    const auto after = after_banner(r.out);
    // The three lines are the failure, the blank line and the version. A connection error spread
    // over several lines would fail here, and the fatal assertion protects the indexing that
    // follows.
    ASSERT_EQ(after.size(), 3u) << r.out;
    EXPECT_EQ(after[0].rfind("Failed to check for updates: ", 0), 0u) << r.out;
    EXPECT_EQ(after[1], "");
    EXPECT_EQ(after[2], std::string("Version ") + TAVIK_PROJECT_VERSION);
}

// ---- env, on a terminal ----

constexpr const char* kOperatorPassword = "operator pass 1";
// The tests search for this text in the output, the settings file and the process's command line
// to detect a leak. It contains spaces, so it also has to survive being stored and sealed as more
// than one word.
constexpr const char* kSecret = "correct horse battery staple";

// Adds a terminal with scripted answers, and helpers that read, write, hash and decrypt with the
// test's own code. What the program stored is thus checked without relying on the program's own
// reader.
class EnvCommand : public Command {
protected:
    // Runs `tavik <args>` on a terminal, answering each prompt in turn.
    TavikResult env(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> answers,
                    std::map<std::string, std::string> environment = {}, bool as_nobody = false,
                    const std::function<void(pid_t, const std::string&)>& watch = {}) {
        // Unlike tavik(), the environment is empty by default: `env` has to work before any
        // settings exist. Tests that need something for `env -p` to print pass valid_settings()
        // themselves.
        TavikRun run;
        run.args = std::move(args);
        run.env = std::move(environment);
        run.as_nobody = as_nobody;
        run.terminal = true;
        run.answers = std::move(answers);
        run.etc = &etc_;
        return run_tavik(run, watch);
    }
    static std::vector<std::pair<std::string, std::string>> password(const std::string& typed = kOperatorPassword) {
        return {{"Enter your password: ", typed}};
    }
    // Root chooses the operator password on the first `env`.
    void choose_password() {
        // Works only while the settings file holds no digest, since a later `env` asks for the
        // existing password instead. The assertions are fatal to this helper alone: GoogleTest
        // returns from it, and the calling test carries on.
        const auto r = env({"env"}, {{"New password: ", kOperatorPassword}, {"Repeat the password: ", kOperatorPassword}});
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_TRUE(r.answered_all) << r.out;
    }
    // The Argon2id string of a password, made by the test.
    static std::string digest_of(const std::string& password) {
        // sodium_init returns 0 on the first call, 1 when the library is already initialised and
        // -1 on failure. Testing for 0 or more lets the helpers call it repeatedly in one process.
        EXPECT_GE(sodium_init(), 0);
        char digest[crypto_pwhash_STRBYTES];
        // A random salt goes into the string, so two calls with the same password give different
        // results. Compare such strings with crypto_pwhash_str_verify, never with ==. The
        // interactive limits keep the hash cheap enough for repeated use.
        EXPECT_EQ(crypto_pwhash_str(digest, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                    crypto_pwhash_MEMLIMIT_INTERACTIVE),
                  0);
        return digest;
    }
    // The operator password's digest put in a tag's settings file by the test (readable by
    // every user when `mode` says so, for runs as an unprivileged user).
    void store_digest(const std::string& tag = "default", fs::perms mode = fs::perms(0600)) const {
        const fs::path file = etc_.written("tavik-ai-" + tag + ".conf");
        // The stream is a temporary, so the file is written and closed at the end of this
        // statement, before its mode is changed. An Argon2id string holds no double quote or
        // backslash, so it needs no escaping between the quotes.
        std::ofstream(file) << "OPERATOR_PASSWORD_DIGEST=\"" << digest_of(kOperatorPassword) << "\"\n";
        fs::permissions(file, mode);
    }
    std::string conf(const std::string& tag = "default") const {
        return read_file(etc_.written("tavik-ai-" + tag + ".conf"));
    }
    // A setting's value as written in the file (quotes removed), read by the test itself.
    std::string stored(const std::string& name, const std::string& tag = "default") const {
        for (const auto& line : lines_of(conf(tag))) {
            // Including the "=" in the match keeps a name from matching a longer one that starts
            // with it. The first matching line wins.
            if (line.rfind(name + "=", 0) != 0) continue;
            std::string v = line.substr(name.size() + 1);
            // An unquoted value is returned as it stands. The size test comes first so that a lone
            // quote is not taken for both the opening and the closing one.
            if (v.size() < 2 || v.front() != '"' || v.back() != '"') return v;
            // Inside double quotes a backslash takes the next character as it is.
            std::string plain;
            for (std::size_t i = 1; i + 1 < v.size(); ++i) {
                // The second condition keeps an escape from consuming the closing quote. For the
                // six characters "a\"b" the loop takes a, skips the backslash at index 2 because 4
                // < 6, takes the quote at 3 and then b, giving a"b.
                if (v[i] == '\\' && i + 2 < v.size()) ++i;
                plain += v[i];
            }
            return plain;
        }
        // An absent setting and one stored as empty both give "", so a test that compares with ""
        // accepts either.
        return {};
    }
    // A sealed value opened by the test with the machine key the program wrote.
    std::string open_sealed(const std::string& sealed_text) const {
        EXPECT_GE(sodium_init(), 0);
        const std::string key = read_file(etc_.written("tavik-ai/machine.key"));
        EXPECT_EQ(key.size(), crypto_secretbox_KEYBYTES);
        EXPECT_EQ(sealed_text.rfind("enc:v1:", 0), 0u) << sealed_text;
        // Seven is the length of the "enc:v1:" prefix. The rest is base64 of the nonce, then the
        // authentication tag, then the ciphertext.
        const std::string b64 = sealed_text.substr(7);
        std::string box(b64.size(), '\0');
        std::size_t len = 0;
        // With no end pointer given, libsodium also fails on trailing characters it cannot decode.
        // The buffer is as long as the base64 text, which is more than the decoded bytes need. The
        // length test after it keeps the subtraction below from wrapping around.
        if (sodium_base642bin(reinterpret_cast<unsigned char*>(box.data()), box.size(), b64.data(), b64.size(),
                              nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
            len < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
            return "<malformed>";
        // The ciphertext is as long as the plain text. For kSecret, 68 decoded bytes less 24 for
        // the nonce and 16 for the tag leave its 28 characters.
        std::string plain(len - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
        const auto* b = reinterpret_cast<const unsigned char*>(box.data());
        // The tag is checked before anything is decrypted, so a wrong key or a changed byte ends
        // in the marker text. The callers compare the result with the expected secret, so a marker
        // shows up in the failure message.
        if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), b + crypto_secretbox_NONCEBYTES,
                                       len - crypto_secretbox_NONCEBYTES, b,
                                       reinterpret_cast<const unsigned char*>(key.data())) != 0)
            return "<does not open>";
        return plain;
    }
    static mode_t mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        // The mask removes the file type and keeps the permission and special bits: a regular
        // file's 0100600 becomes 0600.
        return st.st_mode & 07777;
    }
};

TEST_F(EnvCommand, RootChoosesThePasswordOnceAndItIsStoredAsArgon2id) {
    choose_password();
    const std::string digest = stored("OPERATOR_PASSWORD_DIGEST");
    ASSERT_EQ(digest.rfind("$argon2id$", 0), 0u) << conf();
    ASSERT_GE(sodium_init(), 0);
    // The stored string is verified against the password because its salt differs on each run.
    EXPECT_EQ(crypto_pwhash_str_verify(digest.c_str(), kOperatorPassword, std::strlen(kOperatorPassword)), 0);
    EXPECT_EQ(mode_of(etc_.written("tavik-ai-default.conf")), 0600u);

    // From now on the password is asked for.
    const auto again = env({"env"}, password());
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_TRUE(again.answered_all) << again.out;
    EXPECT_EQ(again.out.find("New password"), std::string::npos) << again.out;
}

TEST_F(EnvCommand, AWrongPasswordEndsWithStatusOneAndRunsNothing) {
    choose_password();
    const std::string before = conf();
    // The empty text and the right password with a space added show that neither a blank answer
    // nor a trimmed one is accepted. Each is tried with a command that prints and with one that
    // writes.
    const std::vector<std::string> wrong = {"wrong", "", std::string(kOperatorPassword) + " "};
    const std::vector<std::vector<std::string>> commands = {{"env", "-p"}, {"env", "-s", "DEBUG=true"}};
    for (const auto& typed : wrong) {
        for (const auto& args : commands) {
            // Valid settings are passed so that `env -p` would have an API_ENDPOINT to print.
            // Without them the check for its absence below would prove nothing.
            const auto r = env(args, password(typed), valid_settings());
            EXPECT_EQ(r.status, 1) << typed << "\n" << r.out;
            const auto after = after_banner(r.out);
            ASSERT_FALSE(after.empty());
            EXPECT_EQ(after.back(), "Password is incorrect") << r.out;
            EXPECT_EQ(r.out.find("API_ENDPOINT="), std::string::npos) << r.out;
            EXPECT_EQ(conf(), before);
        }
    }
}

TEST_F(EnvCommand, TheTypedPasswordIsNeverEchoedAndTheTerminalIsRestored) {
    choose_password();
    const auto r = env({"env", "-p"}, password(), valid_settings());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find(kOperatorPassword), std::string::npos) << r.out;

    // An interrupt at the prompt ends the program as an interrupt does, and nothing of env runs.
    const auto cut = env({"env", "-s", "DEBUG=true"}, {{"Enter your password: ", "\x03"}});
    EXPECT_EQ(cut.status, 128 + SIGINT) << cut.out;
    EXPECT_EQ(stored("DEBUG"), "");
}

TEST_F(EnvCommand, SetSealsSecretsAndHidesThemFromProcessListings) {
    choose_password();
    bool looked = false;
    std::string listed;
    // The callback may run many times while output arrives. It does nothing until the prompt is
    // visible and then reads the command line once, so the value must already be hidden by the
    // time the program asks for the password.
    const auto watch = [&](pid_t pid, const std::string& out) {
        if (looked || out.find("Enter your password: ") == std::string::npos) return;
        // While the program waits for the password, its command line is what others see.
        listed = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        looked = true;
    };
    // Three treatments in one call: API_PASSWORD is sealed, True is normalised to true, and the
    // leading space of " agent" is kept.
    const auto r = env({"env", "-s", std::string("API_PASSWORD=") + kSecret, "DEBUG=True", "API_USERNAME= agent"},
                       password(), {}, false, watch);
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(looked);
    EXPECT_EQ(listed.find(kSecret), std::string::npos) << listed;
    // The setting's name has to stay visible, which proves that the listing was really read and
    // that the value alone was removed.
    EXPECT_NE(listed.find("API_PASSWORD="), std::string::npos) << listed;
    EXPECT_EQ(r.out.find(kSecret), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[!] API_PASSWORD was typed on the command line"), std::string::npos) << r.out;

    EXPECT_EQ(conf().find(kSecret), std::string::npos) << conf();
    EXPECT_EQ(open_sealed(stored("API_PASSWORD")), kSecret);
    EXPECT_EQ(stored("DEBUG"), "true");
    EXPECT_EQ(stored("API_USERNAME"), " agent");
    EXPECT_EQ(mode_of(etc_.written("tavik-ai-default.conf")), 0600u);
    EXPECT_EQ(mode_of(etc_.written("tavik-ai/machine.key")), 0600u);
    EXPECT_EQ(mode_of(etc_.written("tavik-ai")), 0700u);

    // Printed back masked; the program opens it (validation passes with it from the file).
    std::map<std::string, std::string> others = valid_settings();
    // With these two removed from the environment they can come only from the settings file. The
    // final -v run then passes validation only if the program can open the value it sealed.
    others.erase("API_PASSWORD");
    others.erase("API_USERNAME");
    const auto printed = env({"env", "-p"}, password(), others);
    EXPECT_EQ(printed.status, 0) << printed.out;
    // The mask is eight asterisks for a secret of 28 characters, so it does not give away the
    // length.
    EXPECT_NE(printed.out.find("API_PASSWORD=********\n"), std::string::npos) << printed.out;
    EXPECT_NE(printed.out.find("API_USERNAME= agent\n"), std::string::npos) << printed.out;
    EXPECT_EQ(printed.out.find(kSecret), std::string::npos) << printed.out;
    const auto validated = tavik({"-v"}, others);
    EXPECT_EQ(validated.status, 0) << validated.err;
}

TEST_F(EnvCommand, EncryptedTextRoundTripsThroughSet) {
    choose_password();
    const auto r = env({"env", "-e", kSecret}, password());
    EXPECT_EQ(r.status, 0) << r.out;
    const auto after = after_banner(r.out);
    ASSERT_FALSE(after.empty());
    const std::string sealed_text = after.back();
    EXPECT_EQ(open_sealed(sealed_text), kSecret);
    EXPECT_NE(r.out.find("[!] The text to encrypt was typed on the command line"), std::string::npos) << r.out;

    // Read at the terminal instead of the command line.
    const auto typed = env({"env", "-e", "-"}, {{"Enter your password: ", kOperatorPassword},
                                                 {"Text to encrypt: ", kSecret}});
    EXPECT_EQ(typed.status, 0) << typed.out;
    EXPECT_EQ(open_sealed(after_banner(typed.out).back()), kSecret);
    EXPECT_EQ(typed.out.find(kSecret), std::string::npos) << typed.out;
    EXPECT_EQ(typed.out.find("typed on the command line"), std::string::npos) << typed.out;

    // A value that is already sealed must be stored unchanged, not sealed a second time. It also
    // brings no warning, because the command line did not carry the plain secret.
    const auto set = env({"env", "-s", "PUSHER_SECRET=" + sealed_text}, password());
    EXPECT_EQ(set.status, 0) << set.out;
    EXPECT_EQ(stored("PUSHER_SECRET"), sealed_text);
    EXPECT_EQ(set.out.find("was typed on the command line"), std::string::npos) << set.out;
}

TEST_F(EnvCommand, OnlyTheFirstOptionInOrderActs) {
    choose_password();
    const std::string before = conf();
    struct Row {
        std::vector<std::string> args;
        std::string shows;  // a text of the one option that acts; empty: nothing
    };
    // Options are combined to show which one wins: -p over -s, -e over -a, and -f over -a. The -f
    // rows expect no output at all, and no row may change the settings file, which is compared
    // after each run.
    const std::vector<Row> table = {
        {{"env"}, ""},
        {{"env", "-p", "-s", "DEBUG=true"}, "API_ENDPOINT=http://127.0.0.1:9"},
        {{"env", "-e", "x", "-a"}, "enc:v1:"},
        {{"env", "-f", "vars.env"}, ""},
        {{"env", "-f", "vars.env", "-a"}, ""},
    };
    for (const auto& row : table) {
        const auto r = env(row.args, password(), valid_settings());
        const std::string shown = ::testing::PrintToString(row.args);
        EXPECT_EQ(r.status, 0) << shown << "\n" << r.out;
        EXPECT_TRUE(r.answered_all) << shown;
        auto after = after_banner(r.out);
        // The check's two lines, the password prompt; then the option's output, if any.
        ASSERT_GE(after.size(), 3u) << shown << "\n" << r.out;
        after.erase(after.begin(), after.begin() + 3);
        if (row.shows.empty()) {
            EXPECT_TRUE(after.empty()) << shown << "\n" << r.out;
        } else {
            ASSERT_FALSE(after.empty()) << shown << "\n" << r.out;
            EXPECT_NE(r.out.find(row.shows), std::string::npos) << shown << "\n" << r.out;
        }
        // The colon and space are what tell a prompt of -a from the API_PASSWORD= line that -p
        // prints.
        EXPECT_EQ(r.out.find("API_PASSWORD: "), std::string::npos) << "no prompts of -a\n" << r.out;
        EXPECT_EQ(conf(), before) << shown;
    }
}

TEST_F(EnvCommand, SetNeedsRootAfterThePassword) {
    // A settings file that every user can read, so the unprivileged run finds the digest.
    store_digest("default", fs::perms(0644));
    const std::string before = conf();
    // The password is answered correctly, so the refusal can come only from the root test, and it
    // comes after the prompt. The file must still be unchanged.
    const auto r = env({"env", "-s", "DEBUG=true"}, password(), {}, true);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(r.answered_all) << r.out;
    EXPECT_EQ(after_banner(r.out).back(), "This script must be run as root") << r.out;
    EXPECT_EQ(conf(), before);
    // Removing the file takes the digest away for the second half. The run there has no scripted
    // answers, since the program must refuse before it prompts.
    fs::remove(etc_.written("tavik-ai-default.conf"));

    // Without a readable digest an unprivileged user is told how to choose one, and refused.
    const auto none = env({"env", "-p"}, {}, {}, true);
    EXPECT_EQ(none.status, 1) << none.out;
    EXPECT_NE(none.out.find("No operator password is configured"), std::string::npos) << none.out;
    EXPECT_EQ(none.out.find("Enter your password"), std::string::npos) << none.out;
}

// root's settings file holds the operator password (and would hold the backend's settings), but
// this user may not read it: told so, rather than that no password is configured or that the
// settings are missing, and refused before any prompt.
TEST_F(EnvCommand, AUserWhoCannotReadTheSettingsFileIsToldSo) {
    store_digest("default", fs::perms(0600));
    const std::string before = conf();
    // `listen` is included because it needs the backend's settings. With an empty environment it
    // would otherwise report them as missing, which would hide the real cause.
    for (const auto& args : {std::vector<std::string>{"env", "-p"}, std::vector<std::string>{"env"},
                             std::vector<std::string>{"listen"}}) {
        const auto r = env(args, {}, {}, true);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("[-] The settings file /etc/tavik-ai-default.conf cannot be read by this user"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("No operator password is configured"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Enter your password"), std::string::npos) << r.out;
        EXPECT_EQ((r.out + r.err).find("missing API_ENDPOINT"), std::string::npos) << r.out << r.err;
    }
    EXPECT_EQ(conf(), before);
}

TEST_F(EnvCommand, TheTagChoosesTheFileAndAnUnsafeTagIsRefused) {
    // Each tag's file holds the operator password's digest.
    store_digest("site-a");
    auto r = env({"--tag", "site-a", "env", "-s", "DEBUG=true"}, password());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(stored("DEBUG", "site-a"), "true");
    EXPECT_FALSE(fs::exists(etc_.written("tavik-ai-default.conf")));

    store_digest("default");
    // An empty tag selects the default file. The checks below also confirm that writing there
    // leaves the value stored for site-a alone.
    r = env({"--tag", "", "env", "-s", "DEBUG=false"}, password());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(stored("DEBUG", "default"), "false");
    EXPECT_EQ(stored("DEBUG", "site-a"), "true");

    for (const std::string tag : {"../x", "a/b", "a b"}) {
        r = env({"--tag", tag, "env", "-s", "DEBUG=true"}, password());
        EXPECT_EQ(r.status, 1) << tag << "\n" << r.out;
        EXPECT_NE(r.out.find("invalid tag"), std::string::npos) << r.out;
    }
    // The two files, and the private folder whose lock every store of settings holds.
    std::vector<std::string> written;
    for (const auto& e : fs::recursive_directory_iterator(etc_.upper())) written.push_back(e.path().filename());
    // Directory iteration has no defined order, so the names are sorted before the comparison. The
    // exact list also shows that the refused tags left no file behind and that no machine.key was
    // made, as DEBUG is stored unsealed.
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"tavik-ai", "tavik-ai-default.conf", "tavik-ai-site-a.conf"}));
    EXPECT_EQ(mode_of(etc_.written("tavik-ai")), 0700u);
}

TEST_F(EnvCommand, ThePasswordDigestComesFromTheSettingsFileOnly) {
    choose_password();
    // Anyone may run `tavik env` with an environment of their own: a digest of a password
    // they chose opens nothing.
    const std::string chosen = "chosen by someone else";
    const std::map<std::string, std::string> theirs = {{"OPERATOR_PASSWORD_DIGEST", digest_of(chosen)}};
    const auto refused = env({"env", "-p"}, password(chosen), theirs);
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_EQ(after_banner(refused.out).back(), "Password is incorrect") << refused.out;
    // The same foreign digest is still in the environment, so this shows that it does not block
    // the right password either.
    const auto accepted = env({"env", "-p"}, password(), theirs);
    EXPECT_EQ(accepted.status, 0) << accepted.out;
    EXPECT_TRUE(accepted.answered_all) << accepted.out;

    // Where the file holds none, theirs does not count as one either.
    fs::remove(etc_.written("tavik-ai-default.conf"));
    // This runs unprivileged on purpose: root without a stored digest would be asked to choose a
    // new password instead of being refused.
    const auto none = env({"env", "-p"}, {}, theirs, true);
    EXPECT_EQ(none.status, 1) << none.out;
    EXPECT_NE(none.out.find("No operator password is configured"), std::string::npos) << none.out;
    EXPECT_EQ(none.out.find("Enter your password"), std::string::npos) << none.out;
}

TEST_F(EnvCommand, PromptedSettingsAreStoredSecretsSealed) {
    choose_password();
    // Every setting is asked for in turn; an empty answer keeps what is stored.
    const std::vector<std::string> prompts = {
        "API_ENDPOINT", "API_USERNAME", "API_PASSWORD", "PUSHER_KEY", "PUSHER_SECRET",
        "PUSHER_HOST", "PUSHER_PORT", "PUSHER_SSL", "PUSHER_APP_ID", "DEBUG",
        "VIEW_DETECTION_PREVIEW", "PACKAGE_INDEX_URL", "UPGRADE_COMMAND", "OPENCV_THREADS", "TASK_QUEUE_BUDGET_MB"};
    std::vector<std::pair<std::string, std::string>> answers = password();
    for (const auto& name : prompts) {
        std::string answer;
        if (name == "API_ENDPOINT") answer = "https://backend.example";
        if (name == "API_PASSWORD") answer = kSecret;
        if (name == "PUSHER_PORT") answer = "6001";
        answers.emplace_back(name + ": ", answer);
    }
    const auto r = env({"env", "-a"}, answers);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.answered_all) << r.out;
    EXPECT_EQ(r.out.find(kSecret), std::string::npos) << "a secret answer is not echoed\n" << r.out;
    EXPECT_EQ(stored("API_ENDPOINT"), "https://backend.example");
    EXPECT_EQ(stored("PUSHER_PORT"), "6001");
    EXPECT_EQ(open_sealed(stored("API_PASSWORD")), kSecret);
    // The empty answer for a setting that had no value leaves it without one.
    EXPECT_EQ(stored("API_USERNAME"), "");
    EXPECT_EQ(conf().find(kSecret), std::string::npos);
    EXPECT_FALSE(stored("OPERATOR_PASSWORD_DIGEST").empty()) << "kept";

    // Asked again: stored values are shown, secrets masked.
    std::vector<std::pair<std::string, std::string>> keep = password();
    // The expected prompt now includes the stored value, for example "PUSHER_PORT [6001]: ", while
    // settings left empty keep the bare form. The scripted text must match this, or the prompts do
    // not count as answered.
    for (const auto& name : prompts) {
        std::string shown = name;
        if (name == "API_ENDPOINT") shown += " [https://backend.example]";
        if (name == "API_PASSWORD") shown += " [********]";
        if (name == "PUSHER_PORT") shown += " [6001]";
        keep.emplace_back(shown + ": ", "");
    }
    const auto again = env({"env", "-a"}, keep);
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_TRUE(again.answered_all) << again.out;
}

}  // namespace
}  // namespace tavik::testing
