// The service installer and remover against a recording host: commands, console lines,
// files and root's crontab, on each kind of host.
#include <algorithm>
#include <cstdlib>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/setup.hpp"
#include "common/errors.hpp"
#include "common/settings.hpp"
#include "tests/cli/setup_fake.hpp"
#include "tests/support/source_dir.hpp"

namespace tavik {
namespace {

using setup::Platform;
using testing::Argv;
using testing::FakeHost;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Default upgrade command, expected wherever UPGRADE_COMMAND is unset. The crontab tests put a
// schedule in front of it, while the Windows task test expects it bare as the /tr argument.
const std::string kUpgrade = "apt-get install --only-upgrade -y tavik-ai";
// Minute 0, hour 0, each day. The crontab edits compare whole lines, so schedule, spacing and
// command must match what the installer builds exactly, or both the duplicate check and the
// removal miss the line.
const std::string kUpgradeLine = "0 0 * * * " + kUpgrade;
// Daily at 16:00. Linux hosts get the absolute path; the Darwin form below differs only in that
// path, and because matching is by whole line the two count as different lines.
const std::string kRestartLine = "0 16 * * * /sbin/shutdown -r now";
const std::string kMacRestartLine = "0 16 * * * shutdown -r now";

// A minimal unit holding just the two texts the installer rewrites, the environment file path and
// the start command. ServicePackage at the end checks that the shipped unit carries the same two
// texts, which keeps this short stand-alone template representative.
const std::string kTemplate =
    "[Service]\n"
    "EnvironmentFile=/etc/tavik-ai-default.conf\n"
    "ExecStart=/opt/tavik-ai/bin/tavik listen\n";

// Wraps a line in the bright red colour code and the four-character reset. Failure lines of the
// installer are expected in this form; the uninstaller's "continuing" lines are expected plain.
std::string red(const std::string& s) { return "\x1b[91m" + s + "\x1b[0m"; }

// Console lines printed while `body` runs (also when it throws).
std::vector<std::string> lines_of(const std::function<void()>& body, std::string* error = nullptr) {
    ::testing::internal::CaptureStdout();
    // googletest allows one stdout capture at a time, so each way out of this block has to end the
    // capture begun above. Leaving it open would abort the next call of lines_of.
    try {
        body();
    } catch (const std::exception& e) {
        // Without an error pointer the exception belongs to the caller, so a test that expects no
        // error fails on it and EXPECT_THROW can see its type. The captured text is fetched and
        // dropped first, only to close the capture.
        if (!error) {
            ::testing::internal::GetCapturedStdout();
            throw;
        }
        *error = e.what();
    }
    // Reached after a normal end and after a stored exception, so lines printed before a throw are
    // still returned. The tests of aborted steps rely on this to see how far the command got.
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::vector<std::string> lines;
    std::size_t pos = 0;
    // Cuts at each line feed and leaves pos just behind the last one. For "a\nb\n" it yields "a"
    // and "b" and ends with pos 4, the size; for "a\nb" it yields "a" only and ends with pos 2
    // against size 3.
    for (std::size_t nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1)
        lines.push_back(out.substr(pos, nl - pos));
    // An unfinished last line is not in the result, so this check is what keeps it from going
    // unnoticed. Empty output passes with 0 equal to 0.
    EXPECT_EQ(pos, out.size()) << "every console line ends with a line feed";
    return lines;
}

// Shields the command tests from the machine they run on. The crontab editing tests do without it
// because they hand their lines straight to the edit functions and read no settings.
class SetupTest : public ::testing::Test {
protected:
    // Runs before each test of the fixture, so a value that one test leaves in UPGRADE_COMMAND
    // does not reach the next. The override names a file inside the temporary directory that is
    // never created.
    void SetUp() override {
        ::unsetenv("UPGRADE_COMMAND");
        // Settings come from the environment only, never from this host's /etc.
        Settings::set_env_file_override((dir_.path() / "none.conf").string());
    }
    // The override is set through a static call and outlives the fixture object, while the
    // directory it points into goes away with dir_. It is therefore replaced before the members
    // are destroyed.
    void TearDown() override { Settings::set_env_file_override(""); }
    testing::TempDir dir_;
};

// ---------------------------------------------------------------------------------------------
// Crontab editing

TEST(CrontabEdit, AddsEachInstallerLineOnlyWhenNoEqualLineIsThere) {
    // The order matters: missing lines are appended in the order given here, which the expected
    // texts below depend on.
    const std::vector<std::string> add = {kUpgradeLine, kRestartLine};
    struct Row {
        const char* name;
        std::string before;
        // No value means that there is nothing to add, as opposed to a new text. The installer
        // uses this to skip the write, which the reinstall test counts.
        std::optional<std::string> after;
    };
    // Existing text keeps its place and new lines go to the end. With the restart line already
    // there, only the upgrade line is appended, so the result is restart, then upgrade. A last
    // line lacking its line feed gets one first, otherwise the new entry would be glued to the
    // operator's command. Blanks around an installer line do not make it a different line.
    const Row rows[] = {
        {"no crontab", "", kUpgradeLine + "\n" + kRestartLine + "\n"},
        {"operator lines kept in place", "MAILTO=ops\n5 4 * * * /usr/local/bin/backup\n",
         "MAILTO=ops\n5 4 * * * /usr/local/bin/backup\n" + kUpgradeLine + "\n" + kRestartLine + "\n"},
        {"last line without a line feed", "5 4 * * * backup",
         "5 4 * * * backup\n" + kUpgradeLine + "\n" + kRestartLine + "\n"},
        {"one line there already", kRestartLine + "\n", kRestartLine + "\n" + kUpgradeLine + "\n"},
        {"both there, blanks around them", "  " + kUpgradeLine + "\t\n" + kRestartLine + " \n", std::nullopt},
        // Lines that only contain the installer's text are the operator's own.
        {"similar operator lines are other lines", "30 2 * * 0 /sbin/shutdown -r now # sunday\n",
         "30 2 * * 0 /sbin/shutdown -r now # sunday\n" + kUpgradeLine + "\n" + kRestartLine + "\n"},
    };
    for (const auto& r : rows) EXPECT_EQ(setup::crontab_with(r.before, add), r.after) << r.name;
}

TEST(CrontabEdit, RemovesExactlyTheInstallerLinesAndTheirCopies) {
    // Both restart forms are dropped, whatever the host, so one list serves Linux and Darwin
    // crontabs.
    const std::vector<std::string> drop = {kUpgradeLine, kRestartLine, kMacRestartLine};
    struct Row {
        const char* name;
        std::string before;
        std::string after;
        // Counts removed lines, not distinct ones: two installer lines that are each present twice
        // give 4.
        int removed;
    };
    // In the operator row two lines go, hence 2. The Sunday restart, the comment that quotes the
    // upgrade command and the command with "-extra" behind it stay, because none equals an
    // installer line as a whole. The last line also gains a line feed, so the text can be written
    // back as a complete crontab.
    const Row rows[] = {
        {"nothing", "", "", 0},
        {"only the installer's lines, twice", kUpgradeLine + "\n" + kRestartLine + "\n" + kUpgradeLine + "\n" +
                                                   kRestartLine + "\n",
         "", 4},
        {"operator lines stay in order",
         "MAILTO=ops\n" + kUpgradeLine + "\n0 3 * * 0 /sbin/shutdown -r now\n" + kRestartLine +
             "\n# " + kUpgrade + " by hand\n5 4 * * * " + kUpgrade + "-extra",
         "MAILTO=ops\n0 3 * * 0 /sbin/shutdown -r now\n# " + kUpgrade + " by hand\n5 4 * * * " + kUpgrade +
             "-extra\n",
         2},
        {"macOS restart form", kMacRestartLine + "\n", "", 1},
    };
    for (const auto& r : rows) {
        const auto edit = setup::crontab_without(r.before, drop);
        EXPECT_EQ(edit.text, r.after) << r.name;
        EXPECT_EQ(edit.removed, r.removed) << r.name;
    }
}

// ---------------------------------------------------------------------------------------------
// systemd

TEST_F(SetupTest, InstallWritesTheTagsUnitRunsSystemctlAndAddsBothCrontabLines) {
    // A missing tag stands for "default". The tag shows up in three places, the unit's file name,
    // the quoted --tag argument and the environment file name, and the last row shows that
    // underscore, dot, dash and capitals pass into all three unchanged.
    struct Row {
        std::optional<std::string> tag;
        std::string unit;
        std::string exec;
        std::string env;
    };
    const Row rows[] = {
        {std::nullopt, "tavik-ai-default.service", "ExecStart=/opt/tavik-ai/bin/tavik --tag \"default\" listen",
         "EnvironmentFile=/etc/tavik-ai-default.conf"},
        {"cam2", "tavik-ai-cam2.service", "ExecStart=/opt/tavik-ai/bin/tavik --tag \"cam2\" listen",
         "EnvironmentFile=/etc/tavik-ai-cam2.conf"},
        {"Site_1.b-2", "tavik-ai-Site_1.b-2.service",
         "ExecStart=/opt/tavik-ai/bin/tavik --tag \"Site_1.b-2\" listen",
         "EnvironmentFile=/etc/tavik-ai-Site_1.b-2.conf"},
    };
    for (const auto& r : rows) {
        // A new host for each row, so the recorded calls and the crontab of one tag cannot satisfy
        // the checks of another.
        FakeHost host;
        const auto tmpl = host.package("tavik-ai.service", kTemplate);
        const auto lines = lines_of([&] { setup::PostInstallCommand(r.tag, &host); });
        EXPECT_THAT(lines, ElementsAre("[+] Creating systemd " + r.unit + " at /etc/systemd/system",
                                       "[+] Copying " + tmpl.string() + " to /etc/systemd/system/" + r.unit,
                                       "[+] Added environment file configuration to " + r.unit,
                                       "[+] Reloading systemd user daemon", "[+] Enabling systemd " + r.unit,
                                       "[+] Starting systemd " + r.unit,
                                       "[+] Added package update and system restart to crontab"));
        // Compares the whole file: the two rewritten lines stay at their places in the template
        // and the rest is copied as it was.
        EXPECT_EQ(host.read("/etc/systemd/system/" + r.unit), "[Service]\n" + r.env + "\n" + r.exec + "\n");
        // Readable by all, writable by the owner only.
        EXPECT_EQ(std::filesystem::status(host.file("/etc/systemd/system/" + r.unit)).permissions(),
                  std::filesystem::perms(0644));
        // The reload has to come before enable and start, since systemd must read the new unit
        // file first. The crontab follows last: it is listed, then the full new table is fed to
        // "crontab -", which replaces the old one.
        EXPECT_THAT(host.calls, ElementsAre(Argv{"systemctl", "daemon-reload"}, Argv{"systemctl", "enable", r.unit},
                                            Argv{"systemctl", "start", r.unit}, Argv{"crontab", "-l"},
                                            Argv{"crontab", "-"}));
        // A user without a crontab ends with exactly the two lines.
        EXPECT_EQ(host.crontab, kUpgradeLine + "\n" + kRestartLine + "\n");
        // The unit names this file, but the installer does not create it; supplying the settings
        // is left to the operator.
        EXPECT_FALSE(std::filesystem::exists(host.file("/etc/tavik-ai-" + r.tag.value_or("default") + ".conf")));
    }
}

TEST_F(SetupTest, InstallRewritesOnlyTheTwoTemplateTexts) {
    struct Row {
        const char* name;
        std::string tmpl;
        std::string unit;
    };
    // The two replacements work on their own: a start line with another program path stays while
    // the environment path in the same file still changes. They match text, not lines, so "listen
    // -x" keeps its tail and a commented-out path is rewritten too. A template with neither text
    // is copied as is and is no error.
    const Row rows[] = {
        {"no plain start line", "ExecStart=/usr/bin/tavik listen\nEnvironmentFile=/etc/tavik-ai-default.conf\n",
         "ExecStart=/usr/bin/tavik listen\nEnvironmentFile=/etc/tavik-ai-cam2.conf\n"},
        {"more after listen", "ExecStart=/opt/tavik-ai/bin/tavik listen -x\n",
         "ExecStart=/opt/tavik-ai/bin/tavik --tag \"cam2\" listen -x\n"},
        {"every occurrence, anywhere in a line",
         "# EnvironmentFile=/etc/tavik-ai-default.conf\nEnvironmentFile=/etc/tavik-ai-default.conf\n",
         "# EnvironmentFile=/etc/tavik-ai-cam2.conf\nEnvironmentFile=/etc/tavik-ai-cam2.conf\n"},
        {"neither text", "[Unit]\n", "[Unit]\n"},
    };
    for (const auto& r : rows) {
        FakeHost host;
        host.package("tavik-ai.service", r.tmpl);
        const auto lines = lines_of([&] { setup::PostInstallCommand("cam2", &host); });
        EXPECT_EQ(host.read("/etc/systemd/system/tavik-ai-cam2.service"), r.unit) << r.name;
        // The count stays at seven even where nothing was replaced, so the "Added environment
        // file" line does not depend on a match.
        EXPECT_EQ(lines.size(), 7u) << r.name;
    }
}

TEST_F(SetupTest, ReinstallOverwritesTheUnitAndAddsNoSecondCrontabLine) {
    FakeHost host;
    host.package("tavik-ai.service", kTemplate);
    host.crontab = "MAILTO=ops\n5 4 * * * /usr/local/bin/backup\n";
    lines_of([&] { setup::PostInstallCommand("cam2", &host); });
    // Stands for an operator's change to the unit. The next install replaces the whole file, so
    // local edits there do not last.
    host.write("/etc/systemd/system/tavik-ai-cam2.service", "edited by hand\n");
    lines_of([&] { setup::PostInstallCommand("cam2", &host); });
    // A second tag gets its own unit but shares the crontab lines, which carry no tag. Three
    // installs therefore still leave one pair of lines.
    lines_of([&] { setup::PostInstallCommand("cam3", &host); });
    EXPECT_EQ(host.read("/etc/systemd/system/tavik-ai-cam2.service"),
              "[Service]\nEnvironmentFile=/etc/tavik-ai-cam2.conf\n"
              "ExecStart=/opt/tavik-ai/bin/tavik --tag \"cam2\" listen\n");
    EXPECT_TRUE(std::filesystem::exists(host.file("/etc/systemd/system/tavik-ai-cam3.service")));
    EXPECT_EQ(host.crontab, "MAILTO=ops\n5 4 * * * /usr/local/bin/backup\n" + kUpgradeLine + "\n" + kRestartLine + "\n");
    // Nothing to add: the crontab is read but not written again.
    EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), Argv{"crontab", "-"}), 1);
}

TEST_F(SetupTest, InstallFailuresOfLaterStepsPrintRedLinesAndGoOn) {
    struct Row {
        const char* name;
        // Changes the host just before the run. Status keys name a program together with its verb,
        // so one systemctl step can fail while the others succeed.
        std::function<void(FakeHost&)> arrange;
        std::vector<std::string> tail;  // the lines after "Added environment file ..."
        // Tells whether the stored crontab must differ afterwards. It is false only for the rows
        // in which the crontab step itself fails; a failing systemctl step does not hold back the
        // crontab.
        bool crontab_written;
    };
    const std::string unit = "tavik-ai-cam2.service";
    // A command that ran and failed swaps its "[+]" line for one red line and the next step still
    // runs, so the number of lines stays the same. A missing crontab program is treated like a
    // failing one, unlike a missing systemctl, which ends the installation.
    const Row rows[] = {
        {"reload fails", [](FakeHost& h) { h.status["systemctl daemon-reload"] = 1; },
         {red("[-] Failed to reload systemd user daemon"), "[+] Enabling systemd " + unit,
          "[+] Starting systemd " + unit, "[+] Added package update and system restart to crontab"},
         true},
        {"enable fails", [](FakeHost& h) { h.status["systemctl enable"] = 1; },
         {"[+] Reloading systemd user daemon", red("[-] Failed to enable systemd " + unit),
          "[+] Starting systemd " + unit, "[+] Added package update and system restart to crontab"},
         true},
        {"start fails", [](FakeHost& h) { h.status["systemctl start"] = 5; },
         {"[+] Reloading systemd user daemon", "[+] Enabling systemd " + unit,
          red("[-] Failed to start systemd " + unit), "[+] Added package update and system restart to crontab"},
         true},
        // A listing that fails for another reason than a missing crontab: nothing is written.
        {"crontab unreadable", [](FakeHost& h) { h.crontab_unreadable = true; },
         {"[+] Reloading systemd user daemon", "[+] Enabling systemd " + unit, "[+] Starting systemd " + unit,
          red("[-] Failed to add package update and system restart to crontab")},
         false},
        {"crontab refuses the new table", [](FakeHost& h) { h.status["crontab -"] = 1; },
         {"[+] Reloading systemd user daemon", "[+] Enabling systemd " + unit, "[+] Starting systemd " + unit,
          red("[-] Failed to add package update and system restart to crontab")},
         false},
        {"no crontab program", [](FakeHost& h) { h.missing.insert("crontab"); },
         {"[+] Reloading systemd user daemon", "[+] Enabling systemd " + unit, "[+] Starting systemd " + unit,
          red("[-] Failed to add package update and system restart to crontab")},
         false},
    };
    for (const auto& r : rows) {
        FakeHost host;
        host.package("tavik-ai.service", kTemplate);
        // Starts with an operator line so that a failed edit which emptied the table would be
        // noticed as well.
        host.crontab = "5 4 * * * backup\n";
        r.arrange(host);
        const auto lines = lines_of([&] { setup::PostInstallCommand("cam2", &host); });
        // Must stop this test on a mismatch, because the next check steps three lines in from the
        // beginning and would run past the end of a shorter list.
        ASSERT_EQ(lines.size(), 7u) << r.name;
        EXPECT_THAT(std::vector<std::string>(lines.begin() + 3, lines.end()), ElementsAreArray(r.tail)) << r.name;
        // Compares two truth values: the table is unchanged exactly when the row says that it was
        // not written.
        EXPECT_EQ(host.crontab == "5 4 * * * backup\n", !r.crontab_written) << r.name;
    }
}

TEST_F(SetupTest, InstallErrorsEndTheInstallationWhereTheyHappen) {
    {   // No template: ends after the first line, before any command.
        // No template is packaged on this host, which is the whole setup of the case.
        FakeHost host;
        std::string error;
        const auto lines = lines_of([&] { setup::PostInstallCommand("cam2", &host); }, &error);
        EXPECT_THAT(lines, ElementsAre("[+] Creating systemd tavik-ai-cam2.service at /etc/systemd/system"));
        EXPECT_THAT(error, ::testing::HasSubstr("tavik-ai.service"));
        EXPECT_THAT(host.calls, IsEmpty());
    }
    {   // No systemctl: the unit file is already written, nothing after step 7 runs.
        FakeHost host;
        host.package("tavik-ai.service", kTemplate);
        host.missing.insert("systemctl");
        std::string error;
        const auto lines = lines_of([&] { setup::PostInstallCommand("cam2", &host); }, &error);
        // The three lines are the creation, the copy and the environment file notice. The reload
        // line is missing because it is printed once the command has run.
        EXPECT_EQ(lines.size(), 3u);
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(std::filesystem::exists(host.file("/etc/systemd/system/tavik-ai-cam2.service")));
        // The host records the attempt even though the program is missing. One entry shows that
        // enable and start were not tried afterwards.
        EXPECT_THAT(host.calls, ElementsAre(Argv{"systemctl", "daemon-reload"}));
        EXPECT_EQ(host.crontab, std::nullopt);
    }
    {   // A template that other users can write becomes no root-run unit.
        FakeHost host;
        const auto tmpl = host.package("tavik-ai.service", kTemplate);
        // Write permission for the group is enough to be refused. The unit is started by root, so
        // whoever can edit the template would decide what root runs.
        std::filesystem::permissions(tmpl, std::filesystem::perms(0664));
        std::string error;
        lines_of([&] { setup::PostInstallCommand("cam2", &host); }, &error);
        EXPECT_THAT(error, ::testing::HasSubstr("writable"));
        EXPECT_FALSE(std::filesystem::exists(host.file("/etc/systemd/system/tavik-ai-cam2.service")));
        EXPECT_THAT(host.calls, IsEmpty());
    }
    {   // A unit path that is a symbolic link is not written through.
        FakeHost host;
        host.package("tavik-ai.service", kTemplate);
        host.write("/etc/elsewhere", "precious\n");
        // The link needs its parent directory, and the installer has not run yet on this host to
        // create it.
        std::filesystem::create_directories(host.file("/etc/systemd/system"));
        std::filesystem::create_symlink(host.file("/etc/elsewhere"),
                                        host.file("/etc/systemd/system/tavik-ai-cam2.service"));
        std::string error;
        lines_of([&] { setup::PostInstallCommand("cam2", &host); }, &error);
        EXPECT_THAT(error, ::testing::HasSubstr("symbolic link"));
        // The error alone would not prove enough: the target is read again to show that it was not
        // overwritten before the refusal.
        EXPECT_EQ(host.read("/etc/elsewhere"), "precious\n");
    }
}

TEST_F(SetupTest, RefusedTagsInstallAndRemoveNothing) {
    // Covers an empty tag, a blank, a quote, path separators, a shell separator, bytes outside
    // ASCII and an escape sequence. The tag ends up in file names and inside a quoted argument,
    // where these would change the path or the command.
    for (const std::string& tag : std::vector<std::string>{"", "a b", "cam\"2", "a/b", "../x", "cam;reboot", "caf\xc3\xa9", "t\x1b[2J"}) {
        // Darwin and Windows do not use the tag, yet they refuse the same values, so the check has
        // to come before the choice of platform.
        for (const Platform p : {Platform::Linux, Platform::Darwin, Platform::Windows}) {
            FakeHost host(p);
            host.package("tavik-ai.service", kTemplate);
            host.crontab = "5 4 * * * backup\n";
            // Called without an error pointer on purpose: a refused tag is reported as a console
            // line, and a thrown exception would fail the test here.
            const auto installed = lines_of([&] { setup::PostInstallCommand(tag, &host); });
            const auto removed = lines_of([&] { setup::PostUninstallCommand(tag, &host); });
            for (const auto& lines : {installed, removed}) {
                ASSERT_EQ(lines.size(), 1u) << tag;
                EXPECT_TRUE(lines[0].starts_with("\x1b[91m[-] ")) << lines[0];
                EXPECT_TRUE(lines[0].ends_with("\x1b[0m")) << lines[0];
                // The tag is shown with its control characters escaped.
                EXPECT_EQ(lines[0].find('\x1b', 1), lines[0].size() - 4) << lines[0];
            }
            EXPECT_THAT(host.calls, IsEmpty()) << tag;
            // The packaged template lies outside this root, so the tree is empty as long as
            // neither command has written anything.
            EXPECT_TRUE(std::filesystem::is_empty(host.file("/"))) << tag;
            EXPECT_EQ(host.crontab, "5 4 * * * backup\n");
        }
    }
}

TEST_F(SetupTest, AnUpgradeCommandThatCouldBreakOutOfItsQuotesStopsBeforeAnyStep) {
    // Quotes could end a quoted argument early, cron turns a plain percent sign into a line feed,
    // and a line feed would split the entry into two crontab lines.
    for (const char* bad : {"apt-get upgrade'; rm -rf /; '", "upgrade \"x\"", "date +%s", "a\nb"}) {
        ::setenv("UPGRADE_COMMAND", bad, 1);
        FakeHost host;
        host.package("tavik-ai.service", kTemplate);
        EXPECT_THROW(lines_of([&] { setup::PostInstallCommand("cam2", &host); }), ConfigError) << bad;
        // Removal needs the same command to build the line it looks for, so it refuses the same
        // values, and does so before touching the crontab or the service.
        EXPECT_THROW(lines_of([&] { setup::PostUninstallCommand("cam2", &host); }), ConfigError) << bad;
        EXPECT_THAT(host.calls, IsEmpty());
        EXPECT_TRUE(std::filesystem::is_empty(host.file("/")));
    }
    ::setenv("UPGRADE_COMMAND", "/usr/local/bin/tavik-upgrade --quiet", 1);
    FakeHost host;
    host.package("tavik-ai.service", kTemplate);
    lines_of([&] { setup::PostInstallCommand("cam2", &host); });
    EXPECT_EQ(host.crontab, "0 0 * * * /usr/local/bin/tavik-upgrade --quiet\n" + kRestartLine + "\n");
    // The variable is still set, so the line built for removal equals the installed one. Once both
    // lines are gone nothing is left, and the host ends without a crontab instead of with an empty
    // one.
    lines_of([&] { setup::PostUninstallCommand("cam2", &host); });
    EXPECT_EQ(host.crontab, std::nullopt);
}

TEST_F(SetupTest, UninstallStopsDisablesAndRemovesTheUnitAndTheCrontabLines) {
    FakeHost host;
    host.package("tavik-ai.service", kTemplate);
    // The weekly restart uses the same command as the installer's daily line and must survive the
    // removal.
    host.crontab = "MAILTO=ops\n0 3 * * 0 /sbin/shutdown -r now\n";
    host.write("/etc/tavik-ai-cam2.conf", "API_ENDPOINT=https://backend\n");
    host.write("/etc/systemd/system/other.service", "[Unit]\n");
    lines_of([&] { setup::PostInstallCommand("cam2", &host); });
    lines_of([&] { setup::PostInstallCommand("cam2", &host); });
    // Forgets the calls of both installs so that the list below holds those of the removal alone.
    host.calls.clear();

    const auto lines = lines_of([&] { setup::PostUninstallCommand("cam2", &host); });
    EXPECT_THAT(lines, ElementsAre("[-] Removed package update from crontab", "[-] Stopping service...",
                                   "[-] Disabling service...", "[-] Removing service files...",
                                   "Checking if /etc/systemd/system/tavik-ai-cam2.service exists...",
                                   "Removing /etc/systemd/system/tavik-ai-cam2.service...",
                                   "[-] Reloading systemd daemon...", "[-] Resetting failed services..."));
    // The crontab is edited before the service is touched. It is written back with "crontab -"
    // because operator lines remain. The unit file goes only after stop and disable, and the
    // reload follows so that systemd forgets the deleted unit.
    EXPECT_THAT(host.calls,
                ElementsAre(Argv{"crontab", "-l"}, Argv{"crontab", "-"}, Argv{"systemctl", "stop", "tavik-ai-cam2.service"},
                            Argv{"systemctl", "disable", "tavik-ai-cam2.service"},
                            Argv{"rm", "/etc/systemd/system/tavik-ai-cam2.service"}, Argv{"systemctl", "daemon-reload"},
                            Argv{"systemctl", "reset-failed", "tavik-ai-cam2.service"}));
    EXPECT_EQ(host.crontab, "MAILTO=ops\n0 3 * * 0 /sbin/shutdown -r now\n");
    EXPECT_FALSE(std::filesystem::exists(host.file("/etc/systemd/system/tavik-ai-cam2.service")));
    // The settings file outlives the service, so a later install with the same tag finds it again.
    EXPECT_EQ(host.read("/etc/tavik-ai-cam2.conf"), "API_ENDPOINT=https://backend\n");
    EXPECT_EQ(host.read("/etc/systemd/system/other.service"), "[Unit]\n");
}

TEST_F(SetupTest, UninstallOfATagNeverInstalledReportsAndGoesOn) {
    FakeHost host;
    // Both failures are what an unknown unit would cause. Each adds one "continuing" line and the
    // remaining steps still run, which makes removal repeatable.
    host.status["systemctl stop"] = 5;
    host.status["systemctl disable"] = 1;
    const auto lines = lines_of([&] { setup::PostUninstallCommand(std::nullopt, &host); });
    EXPECT_THAT(lines, ElementsAre("[-] Package update not found in crontab", "[-] Stopping service...",
                                   "[-] Failed to stop service, continuing...", "[-] Disabling service...",
                                   "[-] Failed to disable service, continuing...", "[-] Removing service files...",
                                   "Checking if /etc/systemd/system/tavik-ai-default.service exists...",
                                   "/etc/systemd/system/tavik-ai-default.service does not exist.",
                                   "[-] Reloading systemd daemon...", "[-] Resetting failed services..."));
    // No crontab before, none after: nothing was written.
    EXPECT_EQ(host.crontab, std::nullopt);
    EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), Argv{"crontab", "-"}), 0);
}

TEST_F(SetupTest, UninstallFailuresThatReportAndThoseThatEndTheRemoval) {
    {   // Reload and reset failures are reported; a crontab that cannot be read is left alone.
        FakeHost host;
        host.crontab = kUpgradeLine + "\n";
        // The line is present but cannot be listed. The message is the same as for a missing line,
        // and the table must not be rewritten from a listing that failed.
        host.crontab_unreadable = true;
        host.status["systemctl daemon-reload"] = 1;
        host.status["systemctl reset-failed"] = 1;
        const auto lines = lines_of([&] { setup::PostUninstallCommand("cam2", &host); });
        EXPECT_EQ(lines.front(), "[-] Package update not found in crontab");
        // Only the last four lines matter here. A failed reload does not keep the reset from being
        // tried.
        EXPECT_THAT(std::vector<std::string>(lines.end() - 4, lines.end()),
                    ElementsAre("[-] Reloading systemd daemon...", "[-] Failed to reload systemd daemon, continuing...",
                                "[-] Resetting failed services...",
                                "[-] Failed to reset failed services, continuing..."));
        EXPECT_EQ(host.crontab, kUpgradeLine + "\n");
    }
    {   // No systemctl: ends right after the stop line, the crontab already edited.
        FakeHost host;
        host.crontab = kUpgradeLine + "\n" + kRestartLine + "\n";
        host.missing.insert("systemctl");
        std::string error;
        const auto lines = lines_of([&] { setup::PostUninstallCommand("cam2", &host); }, &error);
        // Shows the order: the crontab step is complete before the first systemctl call, so an
        // abort there leaves the service files in place but the scheduled lines gone.
        EXPECT_THAT(lines, ElementsAre("[-] Removed package update from crontab", "[-] Stopping service..."));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(host.crontab, std::nullopt);
    }
    {   // rm fails: no reload or reset.
        FakeHost host;
        host.write("/etc/systemd/system/tavik-ai-cam2.service", "x");
        host.status["rm"] = 1;
        std::string error;
        const auto lines = lines_of([&] { setup::PostUninstallCommand("cam2", &host); }, &error);
        EXPECT_EQ(lines.back(), "Removing /etc/systemd/system/tavik-ai-cam2.service...");
        EXPECT_THAT(error, ::testing::HasSubstr("rm /etc/systemd/system/tavik-ai-cam2.service"));
        // The extra parentheses keep the comma inside the braces from being taken as a separator
        // of macro arguments.
        EXPECT_EQ(host.calls.back(), (Argv{"rm", "/etc/systemd/system/tavik-ai-cam2.service"}));
    }
}

TEST_F(SetupTest, CrontabLinesStayWhileAnotherTagsUnitRemains) {
    FakeHost host;
    host.package("tavik-ai.service", kTemplate);
    lines_of([&] { setup::PostInstallCommand("cam1", &host); });
    lines_of([&] { setup::PostInstallCommand("cam2", &host); });
    const std::string both = kUpgradeLine + "\n" + kRestartLine + "\n";
    // Both later steps compare against this state, so going on without it would prove nothing.
    ASSERT_EQ(host.crontab, both);

    // The unit of cam2 is still installed and needs the shared lines, so removing cam1 leaves the
    // crontab alone.
    const auto first = lines_of([&] { setup::PostUninstallCommand("cam1", &host); });
    EXPECT_EQ(first.front(), "[-] Package update kept in crontab for the other tavik-ai services");
    EXPECT_EQ(host.crontab, both);
    // The crontab step runs while this tag's own unit file still exists. It must therefore not
    // count that file as another service, or the last removal would keep the lines for good.
    const auto last = lines_of([&] { setup::PostUninstallCommand("cam2", &host); });
    EXPECT_EQ(last.front(), "[-] Removed package update from crontab");
    EXPECT_EQ(host.crontab, std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// launchd and the Windows Task Scheduler, as commands

TEST_F(SetupTest, DarwinInstallCopiesAndLoadsTheLaunchAgentWhateverTheTag) {
    // The agent file has one fixed name, so a run with a tag and one without must give the same
    // calls.
    for (const std::optional<std::string>& tag : {std::optional<std::string>(), std::optional<std::string>("cam2")}) {
        FakeHost host(Platform::Darwin);
        const auto plist = host.package("tavik-ai.plist", "<plist/>");
        const auto lines = lines_of([&] { setup::PostInstallCommand(tag, &host); });
        EXPECT_THAT(lines, ElementsAre("[+] Added package update and system restart to crontab"));
        // Copying comes first because launchctl loads the copy in the user's LaunchAgents
        // directory, not the packaged file.
        EXPECT_THAT(host.calls, ElementsAre(Argv{"cp", plist.string(), "/home/op/Library/LaunchAgents/"},
                                            Argv{"launchctl", "load", "/home/op/Library/LaunchAgents/tavik-ai.plist"},
                                            Argv{"crontab", "-l"}, Argv{"crontab", "-"}));
        EXPECT_EQ(host.crontab, kUpgradeLine + "\n" + kMacRestartLine + "\n");
    }
    // On Darwin these two steps are not optional: either failure throws before any console line,
    // and the crontab is not reached. This differs from Linux, where a failing systemctl call is
    // only reported.
    for (const char* failing : {"cp", "launchctl"}) {
        FakeHost host(Platform::Darwin);
        host.status[failing] = 1;
        std::string error;
        const auto lines = lines_of([&] { setup::PostInstallCommand(std::nullopt, &host); }, &error);
        EXPECT_THAT(lines, IsEmpty());
        EXPECT_THAT(error, ::testing::HasSubstr(failing));
        // The failing program is also the last one called, which shows that the installation
        // stopped right there.
        EXPECT_EQ(host.calls.back().at(0), failing);
        EXPECT_EQ(host.crontab, std::nullopt);
    }
}

TEST_F(SetupTest, DarwinUninstallUnloadsThenRemovesTheLaunchAgent) {
    FakeHost host(Platform::Darwin);
    host.crontab = kUpgradeLine + "\n" + kMacRestartLine + "\n";
    host.write("/home/op/Library/LaunchAgents/tavik-ai.plist", "<plist/>");
    const auto lines = lines_of([&] { setup::PostUninstallCommand("cam9", &host); });
    EXPECT_THAT(lines, ElementsAre("[-] Removed package update from crontab",
                                   "Checking if /home/op/Library/LaunchAgents/tavik-ai.plist exists...",
                                   "Removing /home/op/Library/LaunchAgents/tavik-ai.plist..."));
    // With no operator lines left the table is deleted by "crontab -r" instead of being written
    // back empty. The agent is unloaded while its file still exists, since launchctl is given the
    // path of that file.
    EXPECT_THAT(host.calls, ElementsAre(Argv{"crontab", "-l"}, Argv{"crontab", "-r"},
                                        Argv{"launchctl", "unload", "/home/op/Library/LaunchAgents/tavik-ai.plist"},
                                        Argv{"rm", "/home/op/Library/LaunchAgents/tavik-ai.plist"}));
    EXPECT_FALSE(std::filesystem::exists(host.file("/home/op/Library/LaunchAgents/tavik-ai.plist")));

    FakeHost failing(Platform::Darwin);
    failing.write("/home/op/Library/LaunchAgents/tavik-ai.plist", "<plist/>");
    // A failed unload ends the removal before rm, so the file stays and the removal can be tried
    // again.
    failing.status["launchctl"] = 1;
    std::string error;
    lines_of([&] { setup::PostUninstallCommand(std::nullopt, &failing); }, &error);
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(std::filesystem::exists(failing.file("/home/op/Library/LaunchAgents/tavik-ai.plist")));
}

TEST_F(SetupTest, WindowsInstallRunsTheServiceScriptAndCreatesBothTasks) {
    FakeHost host(Platform::Windows);
    const std::string script = (host.service_dir() / "tavik-ai-service.js").string();
    // Each argument is its own element, so the task name and the upgrade command keep their blanks
    // without any quoting.
    const Argv update = {"schtasks", "/create", "/tn", "Tavik-AI Update", "/tr", kUpgrade, "/sc", "daily", "/st", "00:00"};
    const Argv restart = {"schtasks", "/create", "/tn", "Tavik-AI Restart", "/tr", "shutdown /r /t 0",
                          "/sc", "daily", "/st", "00:00"};
    auto lines = lines_of([&] { setup::PostInstallCommand("cam2", &host); });
    EXPECT_THAT(lines, ElementsAre("[+] Added package update to Windows Task Scheduler",
                                   "[+] Added system restart to Windows Task Scheduler"));
    // The service is installed and started before the tasks are created, and the tag does not
    // appear in any of these calls.
    EXPECT_THAT(host.calls, ElementsAre(Argv{"cscript.exe", script, "install"}, Argv{"cscript.exe", script, "start"},
                                        update, restart));

    FakeHost failing_task(Platform::Windows);
    failing_task.status["schtasks"] = 1;
    lines = lines_of([&] { setup::PostInstallCommand(std::nullopt, &failing_task); });
    EXPECT_THAT(lines, ElementsAre(red("[-] Failed to add package update to Windows Task Scheduler"),
                                   red("[-] Failed to add system restart to Windows Task Scheduler")));
    // The restart task is still attempted after the update task failed; both failures are reported
    // and neither throws.
    EXPECT_EQ(failing_task.calls.back(), restart);

    FakeHost no_schtasks(Platform::Windows);
    // A missing schtasks is handled like a failing one, with two lines and no exception.
    no_schtasks.missing.insert("schtasks");
    lines = lines_of([&] { setup::PostInstallCommand(std::nullopt, &no_schtasks); });
    EXPECT_EQ(lines.size(), 2u);

    FakeHost failing_script(Platform::Windows);
    // The script is a required step. When its "install" call fails, neither "start" nor the
    // scheduled tasks follow.
    failing_script.status["cscript.exe"] = 1;
    std::string error;
    lines = lines_of([&] { setup::PostInstallCommand(std::nullopt, &failing_script); }, &error);
    EXPECT_THAT(lines, IsEmpty());
    EXPECT_FALSE(error.empty());
    EXPECT_THAT(failing_script.calls,
                ElementsAre(Argv{"cscript.exe", (failing_script.service_dir() / "tavik-ai-service.js").string(), "install"}));
}

TEST_F(SetupTest, WindowsUninstallDeletesBothTasksThenStopsAndRemovesTheService) {
    FakeHost host(Platform::Windows);
    const std::string script = (host.service_dir() / "tavik-ai-service.js").string();
    host.status["schtasks"] = 1;  // both tasks already gone
    auto lines = lines_of([&] { setup::PostUninstallCommand("cam2", &host); });
    EXPECT_THAT(lines, ElementsAre("[-] Tavik-AI Update task not found in Windows Task Scheduler",
                                   "[-] Tavik-AI Restart task not found in Windows Task Scheduler"));
    // The tasks go first and their absence is only reported, so a half-finished removal can be
    // repeated. The /f switch suppresses the question that schtasks would otherwise ask.
    EXPECT_THAT(host.calls, ElementsAre(Argv{"schtasks", "/delete", "/tn", "Tavik-AI Update", "/f"},
                                        Argv{"schtasks", "/delete", "/tn", "Tavik-AI Restart", "/f"},
                                        Argv{"cscript.exe", script, "stop"}, Argv{"cscript.exe", script, "remove"}));

    FakeHost failing_stop(Platform::Windows);
    // Fails the stop call alone. The exception then comes before "remove", so the service stays
    // registered although both tasks are already deleted.
    failing_stop.status["cscript.exe stop"] = 1;
    std::string error;
    lines = lines_of([&] { setup::PostUninstallCommand(std::nullopt, &failing_stop); }, &error);
    EXPECT_THAT(lines, ElementsAre("[-] Removed package update from Windows Task Scheduler",
                                   "[-] Removed system restart from Windows Task Scheduler"));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(failing_stop.calls.back(),
              (Argv{"cscript.exe", (failing_stop.service_dir() / "tavik-ai-service.js").string(), "stop"}));
}

// ---------------------------------------------------------------------------------------------
// The packaged files

TEST(ServicePackage, TheShippedFilesCarryWhatTheInstallerRewritesAndRuns) {
    const std::filesystem::path dir = testing::source_dir() / "cli/service";
    // A file that cannot be opened gives an empty text instead of an exception, so the searches
    // below fail and name what they missed.
    auto read = [&](const char* name) {
        std::ifstream in(dir / name);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    const std::string unit = read("tavik-ai.service");
    // Each text is searched with a line feed behind it, so nothing may follow it on its line. The
    // first two are the texts the installer replaces; if the shipped unit changed them, the copy
    // would silently keep the untagged command or the default settings file.
    for (const char* line : {"ExecStart=/opt/tavik-ai/bin/tavik listen", "EnvironmentFile=/etc/tavik-ai-default.conf",
                             "NoNewPrivileges=yes", "PrivateTmp=yes", "WantedBy=multi-user.target",
                             // a stop that still gets on is not cut short, and clips waiting for
                             // the next start outlive the service's private /tmp, per service
                             "TimeoutStopSec=30min", "StateDirectory=tavik-ai/%N", "Environment=TMPDIR=%S/tavik-ai/%N"})
        EXPECT_NE(unit.find(std::string(line) + "\n"), std::string::npos) << line;
    EXPECT_EQ(unit.find("User="), std::string::npos) << "the unit runs as root";
    // Ties the constant in the code to the path written out in the unit and the plist, which have
    // to be changed together.
    EXPECT_EQ(std::string(setup::kServiceCommandPath), "/opt/tavik-ai/bin/tavik");

    const std::string plist = read("tavik-ai.plist");
    EXPECT_NE(plist.find("<string>/opt/tavik-ai/bin/tavik</string>"), std::string::npos);
    const std::string script = read("tavik-ai-service.js");
    // The first four are the verbs that the installer and remover pass to the script. The exit
    // status matters as well, because it is how a failed call becomes visible to them.
    for (const char* verb : {"\"install\"", "\"start\"", "\"stop\"", "\"remove\"", "WScript.Quit(status)"})
        EXPECT_NE(script.find(verb), std::string::npos) << verb;
}

}  // namespace
}  // namespace tavik
