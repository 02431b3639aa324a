// The installer's host layer with real programs, and the built `tavik install` / `tavik
// uninstall` in a private mount namespace: a private folder is bind-mounted over
// /etc/systemd/system there, stand-ins for systemctl and crontab take the place of the first
// folder of the system path (/usr/local/sbin) and record their arguments, and this host's own
// systemctl and crontab are hidden. Nothing of this host's units or crontab is touched.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/host.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Host programs

TEST(HostPrograms, CaptureFeedsInputAndKeepsBothOutputsApart) {
    setup::Host host;
    const auto c = host.capture({"sh", "-c", "cat; echo complaint >&2; exit 3"}, "line 1\nline 2\n");
    EXPECT_EQ(c.out, "line 1\nline 2\n");
    EXPECT_EQ(c.err, "complaint\n");
    EXPECT_EQ(c.status, 3);

    // More than a pipe holds, both ways at once, without a deadlock.
    const std::string big(3 << 20, 'x');
    EXPECT_EQ(host.capture({"cat"}, big).out.size(), big.size());
    // A program that reads nothing ends our writing without ending this process.
    EXPECT_EQ(host.capture({"true"}, big).status, 0);
}

TEST(HostPrograms, ExitStatusesAndProgramsThatCannotStart) {
    setup::Host host;
    EXPECT_EQ(host.run({"sh", "-c", "exit 0"}), 0);
    EXPECT_EQ(host.run({"sh", "-c", "exit 4"}), 4);
    EXPECT_EQ(host.run({"sh", "-c", "kill -TERM $$"}), 128 + SIGTERM);
    EXPECT_THROW(host.run({"tavik-no-such-program"}), setup::CommandError);
    EXPECT_THROW(host.capture({"tavik-no-such-program"}, "x"), setup::CommandError);
    // Arguments reach the program as they are, never through a shell.
    EXPECT_EQ(host.capture({"printf", "%s|", "a b", "$(id)", "'"}, "").out, "a b|$(id)|'|");
}

TEST(HostPrograms, GetOnlyTheSystemPathTheLocaleAndTheTimeZone) {
    std::vector<std::string> env;
    {
        const testing::ScopedEnv operator_env(testing::kOperatorEnvironment);
        env = lines_of(setup::Host().capture({"env"}, "").out);
    }
    std::sort(env.begin(), env.end());
    EXPECT_EQ(env, testing::kOutsideEnvironment);
}

// ---------------------------------------------------------------------------------------------
// The built program in a private mount namespace

// Every file below `dir` with its content.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        files[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? read_file(e.path()) : "<dir>";
    return files;
}

class FakeRoot : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(units());
        fs::create_directories(shims());
        fs::create_directories(state());
        // A host program gets no environment of ours: the stand-ins find their state folder in
        // their own text, and a systemctl step fails with the status in "<step>.rc" when there
        // is one. systemctl keeps the environment it was given.
        const std::string st = "\"" + state().string() + "\"";
        shim("systemctl",
             "env > " + st + "/systemctl.env\n"
             "echo \"systemctl $*\" >> " + st + "/log\n"
             "rc=0; [ -f " + st + "/\"$1.rc\" ] && rc=$(cat " + st + "/\"$1.rc\")\n"
             "exit $rc\n");
        shim("crontab",
             "f=" + st + "/crontab\n"
             "echo \"crontab $*\" >> " + st + "/log\n"
             "case \"$1\" in\n"
             "  -l) [ -f \"$f\" ] || { echo 'no crontab for root' >&2; exit 1; }; cat \"$f\" ;;\n"
             "  -) cat > \"$f\" ;;\n"
             "  -r) [ -f \"$f\" ] || { echo 'no crontab for root' >&2; exit 1; }; rm -f \"$f\" ;;\n"
             "  *) exit 2 ;;\n"
             "esac\n");
    }

    fs::path units() const { return dir_.path() / "units"; }
    fs::path shims() const { return dir_.path() / "shims"; }
    fs::path state() const { return dir_.path() / "state"; }

    void shim(const std::string& name, const std::string& body) {
        const auto p = dir_.write("shims/" + name, "#!/bin/sh\n" + body);
        fs::permissions(p, fs::perms(0755));
    }

    std::vector<std::string> log() const { return lines_of(read_file(state() / "log")); }
    void clear_log() const { fs::remove(state() / "log"); }

    struct Run {
        int status = -1;
        std::string out, err;
    };

    // `tavik <args>` with the private folder over /etc/systemd/system, the stand-ins over
    // /usr/local/sbin and this host's systemctl and crontab hidden, in a mount namespace of its
    // own; nullopt when this machine allows no such namespace.
    std::optional<Run> tavik(std::vector<std::string> args, std::vector<std::string> env = {}) {
        const std::string program = std::string(std::getenv("TAVIK_BIN_DIR")) + "/cli/tavik";
        const std::string own_ns = fs::read_symlink("/proc/self/ns/mnt").string();
        args.insert(args.begin(), program);
        env.push_back("PATH=/usr/bin:/bin");
        env.push_back("HOME=" + dir_.path().string());
        env.push_back("TMPDIR=" + dir_.path().string());
        // The command line checks the settings before any sub-command runs.
        for (const char* s : {"API_ENDPOINT=http://127.0.0.1:9", "API_USERNAME=op", "API_PASSWORD=pw",
                              "PUSHER_KEY=k", "PUSHER_SECRET=s", "PUSHER_HOST=127.0.0.1", "PUSHER_APP_ID=1",
                              "PACKAGE_INDEX_URL=http://127.0.0.1:9/index.json"})
            env.emplace_back(s);
        const fs::path out = dir_.path() / "out", err = dir_.path() / "err";

        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
            if (::mount(units().c_str(), "/etc/systemd/system", nullptr, MS_BIND, nullptr) != 0) ::_exit(77);
            if (::mount(shims().c_str(), "/usr/local/sbin", nullptr, MS_BIND, nullptr) != 0) ::_exit(77);
            for (const char* dir : kOtherSystemDirs) {
                for (const char* name : kStandIns) {
                    const std::string p = std::string(dir) + "/" + name;
                    struct stat st {};
                    if (::stat(p.c_str(), &st) == 0 && ::mount("/dev/null", p.c_str(), nullptr, MS_BIND, nullptr) != 0)
                        ::_exit(77);
                }
            }
            // Guards: a namespace of our own, the private folders in place, no program of this
            // host's service manager anywhere on the system path.
            struct stat a {}, b {};
            if (fs::read_symlink("/proc/self/ns/mnt").string() == own_ns) ::_exit(78);
            if (::stat("/etc/systemd/system", &a) != 0 || ::stat(units().c_str(), &b) != 0 || a.st_ino != b.st_ino ||
                a.st_dev != b.st_dev)
                ::_exit(78);
            if (::stat("/usr/local/sbin", &a) != 0 || ::stat(shims().c_str(), &b) != 0 || a.st_ino != b.st_ino ||
                a.st_dev != b.st_dev)
                ::_exit(78);
            for (const char* dir : kOtherSystemDirs) {
                for (const char* name : kStandIns) {
                    struct stat st {};
                    if (::stat((std::string(dir) + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::_exit(78);
                }
            }
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(o, 1);
            ::dup2(e, 2);
            std::vector<char*> argv, envp;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            for (auto& v : env) envp.push_back(v.data());
            envp.push_back(nullptr);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        int ws = 0;
        ::waitpid(pid, &ws, 0);
        const int status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        if (status == 77) return std::nullopt;
        EXPECT_NE(status, 78) << "the private mount namespace was not in place";
        return Run{status, read_file(out), read_file(err)};
    }

    // The system path's folders after the first, and the programs stood in for.
    static constexpr const char* kOtherSystemDirs[] = {"/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"};
    static constexpr const char* kStandIns[] = {"systemctl", "crontab"};

    testing::TempDir dir_{"tavik-fakeroot"};
};

#define RUN_TAVIK(var, ...)                                                                   \
    auto var##_run = tavik(__VA_ARGS__);                                                      \
    if (!var##_run) GTEST_SKIP() << "no private mount namespace here (needs root)";           \
    const Run& var = *var##_run

TEST_F(FakeRoot, InstallThenUninstallLeavesTheRootAsItWas) {
    dir_.write("units/other.service", "[Unit]\nDescription=not ours\n");
    const std::string operator_lines = "MAILTO=ops\n5 4 * * * /usr/local/bin/backup\n30 2 * * 0 /sbin/shutdown -r now\n";
    dir_.write("state/crontab", operator_lines);
    const auto before = snapshot(units());

    RUN_TAVIK(install, {"--tag", "cam2", "install"}, {"LANG=C.UTF-8", "TZ=Europe/Paris"});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    // The service manager saw the system path, the locale and the time zone, and none of the
    // settings (secrets among them) in the installer's environment.
    std::vector<std::string> seen;
    for (const auto& l : lines_of(read_file(state() / "systemctl.env")))
        if (!l.starts_with("PWD=")) seen.push_back(l);  // the stand-in's shell sets it
    std::sort(seen.begin(), seen.end());
    EXPECT_THAT(seen, ElementsAre("LANG=C.UTF-8", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                  "TZ=Europe/Paris"));
    EXPECT_THAT(install.out, HasSubstr("[+] Starting systemd tavik-ai-cam2.service\n"
                                       "[+] Added package update and system restart to crontab\n"));
    const std::string unit = read_file(units() / "tavik-ai-cam2.service");
    EXPECT_THAT(unit, HasSubstr("\nExecStart=/opt/tavik-ai/bin/tavik --tag \"cam2\" listen\n"));
    EXPECT_THAT(unit, HasSubstr("\nEnvironmentFile=/etc/tavik-ai-cam2.conf\n"));
    EXPECT_THAT(unit, Not(HasSubstr("default")));
    EXPECT_THAT(log(), ElementsAre("systemctl daemon-reload", "systemctl enable tavik-ai-cam2.service",
                                   "systemctl start tavik-ai-cam2.service", "crontab -l", "crontab -"));
    const std::string installed = operator_lines + "0 0 * * * apt-get install --only-upgrade -y tavik-ai\n"
                                                   "0 16 * * * /sbin/shutdown -r now\n";
    EXPECT_EQ(read_file(state() / "crontab"), installed);

    // A second installation adds no line.
    RUN_TAVIK(again, {"--tag", "cam2", "install"});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(read_file(state() / "crontab"), installed);

    clear_log();
    RUN_TAVIK(uninstall, {"--tag", "cam2", "uninstall"});
    ASSERT_EQ(uninstall.status, 0) << uninstall.out << uninstall.err;
    EXPECT_THAT(uninstall.out, HasSubstr("[-] Removed package update from crontab\n"
                                         "[-] Stopping service...\n"
                                         "[-] Disabling service...\n"
                                         "[-] Removing service files...\n"
                                         "Checking if /etc/systemd/system/tavik-ai-cam2.service exists...\n"
                                         "Removing /etc/systemd/system/tavik-ai-cam2.service...\n"
                                         "[-] Reloading systemd daemon...\n"
                                         "[-] Resetting failed services...\n"));
    EXPECT_THAT(log(), ElementsAre("crontab -l", "crontab -", "systemctl stop tavik-ai-cam2.service",
                                   "systemctl disable tavik-ai-cam2.service", "systemctl daemon-reload",
                                   "systemctl reset-failed tavik-ai-cam2.service"));
    EXPECT_EQ(snapshot(units()), before);
    EXPECT_EQ(read_file(state() / "crontab"), operator_lines);
}

TEST_F(FakeRoot, TwoInstancesShareTheCrontabLinesUntilTheLastGoes) {
    RUN_TAVIK(first, {"install"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    RUN_TAVIK(second, {"-t", "cam2", "install"});
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_TRUE(fs::exists(units() / "tavik-ai-default.service"));
    const std::string lines = "0 0 * * * apt-get install --only-upgrade -y tavik-ai\n0 16 * * * /sbin/shutdown -r now\n";
    EXPECT_EQ(read_file(state() / "crontab"), lines);

    RUN_TAVIK(gone_default, {"uninstall"});
    ASSERT_EQ(gone_default.status, 0) << gone_default.out << gone_default.err;
    EXPECT_EQ(read_file(state() / "crontab"), lines);
    EXPECT_FALSE(fs::exists(units() / "tavik-ai-default.service"));

    RUN_TAVIK(gone_cam2, {"--tag=cam2", "uninstall"});
    ASSERT_EQ(gone_cam2.status, 0) << gone_cam2.out << gone_cam2.err;
    EXPECT_FALSE(fs::exists(state() / "crontab")) << "root had no crontab before";
    EXPECT_TRUE(fs::is_empty(units()));
}

TEST_F(FakeRoot, FailingSystemctlStepsAreReportedAndTheRestRuns) {
    dir_.write("state/enable.rc", "1\n");
    RUN_TAVIK(install, {"--tag", "cam2", "install"});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    EXPECT_THAT(install.out, HasSubstr("[+] Reloading systemd user daemon\n"
                                       "\x1b[91m[-] Failed to enable systemd tavik-ai-cam2.service\x1b[0m\n"
                                       "[+] Starting systemd tavik-ai-cam2.service\n"
                                       "[+] Added package update and system restart to crontab\n"));

    // Without systemctl at all the removal ends with an error after its stop line.
    fs::remove(shims() / "systemctl");
    RUN_TAVIK(uninstall, {"--tag", "cam2", "uninstall"});
    EXPECT_EQ(uninstall.status, 1);
    EXPECT_TRUE(uninstall.out.ends_with("[-] Stopping service...\n")) << uninstall.out;
    EXPECT_THAT(uninstall.err, HasSubstr("systemctl"));
    EXPECT_TRUE(fs::exists(units() / "tavik-ai-cam2.service"));
}

}  // namespace
}  // namespace tavik
