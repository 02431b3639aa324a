/*
 * Installs and removes the service together with the scheduled update and restart jobs.
 * Constructing PostInstallCommand or PostUninstallCommand does the whole job: it checks the tag,
 * reads the upgrade command from the settings and branches on the host's platform. Programs are
 * run through Host, while unit files are written directly below its root. Crontab edits go through
 * crontab_with() and crontab_without(), which only transform text, and the Crontab class, which
 * reads and writes it. Some failed steps throw and end the run; others print a line and let it
 * continue.
 */
#include "cli/setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "common/console.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"

namespace tavik::setup {

namespace fs = std::filesystem;
using console::Colour;

namespace {

// Also the tag whose environment file the packaged unit template is expected to name;
// linux_install() searches for that path.
constexpr std::string_view kDefaultTag = "default";

// Only an absent tag becomes the default; an empty one is passed on as given to the check below.
std::string take_tag(const std::optional<std::string>& tag) {
    return tag ? *tag : std::string(kDefaultTag);
}

// The installer's and the remover's first step: a tag outside the allowed characters is
// reported in a red line and nothing else happens.
bool tag_accepted(const std::string& tag) {
    // The tag becomes part of the unit's file name, of a quoted argument in its ExecStart line and
    // of the environment file's path, so a slash or a quote in it would change their meaning.
    if (Settings::tag_allowed(tag)) return true;
    console::print(Colour::Red, "[-] Refused tag " + text::py_repr_text(tag) +
                                    ": use only letters, digits, '.', '_' and '-'");
    return false;
}

// For messages only: arguments are joined without quoting, so the result is not fit to be run.
std::string argv_text(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

// Runs a step whose failure ends the installation or removal.
void run_or_throw(Host& host, const std::vector<std::string>& argv) {
    // A CommandError from a program that can't start passes through as well, so either kind of
    // failure ends the run.
    const int status = host.run(argv);
    if (status != 0)
        throw Error("command failed with exit status " + std::to_string(status) + ": " + argv_text(argv));
}

// A program whose absence the shell would have reported as a failed command.
int run_as_shell_would(Host& host, const std::vector<std::string>& argv) {
    try {
        return host.run(argv);
    } catch (const CommandError& e) {
        console::print_err(e.what());
        // 127 is the status a shell gives for a command it can't find. Callers then need only one
        // test, for a status other than zero.
        return 127;
    }
}

// Root's crontab through `crontab -l` and `crontab -`.
class Crontab {
public:
    explicit Crontab(Host& host) : host_(host) {}

    // The current crontab ("" when the user has none), or nullopt when it could not be read;
    // then nothing may be written, or the operator's jobs would be lost.
    std::optional<std::string> read() {
        Captured c;
        try {
            c = host_.capture({"crontab", "-l"}, "");
        } catch (const CommandError& e) {
            console::print_err(e.what());
            return std::nullopt;
        }
        if (c.status == 0) return c.out;
        // `crontab -l` fails for a user without a crontab. That case is an empty crontab, not a
        // read error, so the installer may go on and create one.
        if (c.err.find("no crontab for") != std::string::npos) return std::string();
        if (!c.err.empty()) console::print_err(text::strip(c.err));
        return std::nullopt;
    }

    // Replaces the whole crontab, so `content` must hold the operator's own lines as well. Success
    // is judged by the exit status alone; error output is shown even when the command succeeded.
    bool write(const std::string& content) {
        // An emptied crontab is removed, as a user without jobs had none before.
        const bool empty = text::strip(content).empty();
        Captured c;
        try {
            c = empty ? host_.capture({"crontab", "-r"}, "") : host_.capture({"crontab", "-"}, content);
        } catch (const CommandError& e) {
            console::print_err(e.what());
            return false;
        }
        if (!c.err.empty()) console::print_err(text::strip(c.err));
        return c.status == 0;
    }

private:
    Host& host_;
};

// Refuses a template that someone other than root (or the installing user) could have
// written: its content becomes a unit that runs as root.
void check_template(const fs::path& path) {
    struct stat st {};
    // stat() follows a symbolic link, so the checks below apply to the file it points to.
    if (::stat(path.c_str(), &st) != 0)
        throw Error("cannot read " + path.string() + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw Error(path.string() + " is not a regular file");
    // A root-owned template with mode 0644 passes; with 0664 the group could change it and it is
    // refused.
    if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw Error("refusing " + path.string() + ": writable by users other than root");
}

// `shown` is the path used in messages. It differs from `path` when a test's private root is in
// front.
std::string read_file(const fs::path& path, const std::string& shown) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot read " + shown + ": " + std::strerror(errno));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file at `path` in one step (a temporary file beside it, then a rename), so a
// reader never sees half a unit; never writes through a symbolic link.
void write_file_atomically(const fs::path& path, const std::string& shown, std::string_view content,
                           mode_t mode) {
    struct stat st {};
    // lstat() looks at the link itself, where stat() would report its target. A path that doesn't
    // exist yet is fine.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        throw Error("refusing to write " + shown + ": it is a symbolic link");
    // The temporary file has to lie in the same folder, because rename() is atomic only within one
    // file system. Its leading dot and random ending also keep a leftover from matching the names
    // other_units_remain() looks for. mkstemp() fills in the X's in place.
    std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) throw Error("cannot write " + shown + ": " + std::strerror(errno));
    auto fail = [&](const char* what) {
        // Saved first, since close() and unlink() may overwrite errno before the message is built.
        const int e = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        throw Error(std::string("cannot ") + what + " " + shown + ": " + std::strerror(e));
    };
    // mkstemp() creates the file for its owner only. Setting the mode before the rename means the
    // unit never appears under its final name with the wrong one, and fchmod() is not subject to
    // the umask.
    if (::fchmod(fd, mode) != 0) fail("set the mode of");
    std::size_t done = 0;
    while (done < content.size()) {
        // write() may take fewer bytes than offered, so each round continues where the last one
        // ended; a call interrupted by a signal is simply repeated.
        const ssize_t w = ::write(fd, content.data() + done, content.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) fail("write");
        done += static_cast<std::size_t>(w);
    }
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(fd) != 0) fail("write");
    ::close(fd);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        // fail() can't be used here: the descriptor is already closed and it would close it a
        // second time.
        const int e = errno;
        ::unlink(temp.c_str());
        throw Error("cannot write " + shown + ": " + std::strerror(e));
    }
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement that itself contains `from` is
    // not replaced again without end. `from` must not be empty.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// Adds the installer's crontab lines, each only once; the installer's success or red line.
void add_crontab_lines(Host& host, Platform platform, const std::string& upgrade_command) {
    Crontab crontab(host);
    bool ok = false;
    if (const auto current = crontab.read()) {
        const auto updated = crontab_with(*current, crontab_lines(platform, upgrade_command));
        // No updated text means both lines are already there, which counts as success without a
        // write. An unreadable crontab leaves `ok` false and is not touched.
        ok = !updated || crontab.write(*updated);
    }
    if (ok)
        console::print("[+] Added package update and system restart to crontab");
    else
        console::print(Colour::Red, "[-] Failed to add package update and system restart to crontab");
}

// The installer's lines of both restart forms, as the remover looks for them.
std::vector<std::string> lines_to_remove(const std::string& upgrade_command) {
    // Gives three lines: the update, the restart with "/sbin/shutdown" and the restart with plain
    // "shutdown". back() relies on crontab_lines() putting the restart last.
    auto lines = crontab_lines(Platform::Linux, upgrade_command);
    lines.push_back(crontab_lines(Platform::Darwin, upgrade_command).back());
    return lines;
}

// Another tag's unit still installed beside `own_unit`.
bool other_units_remain(Host& host, const std::string& own_unit) {
    std::error_code ec;
    // With the error code, a folder that doesn't exist or can't be opened yields no entries, so
    // the answer is false.
    for (const auto& entry : fs::directory_iterator(host.local(kUnitDir), ec)) {
        const std::string name = entry.path().filename().string();
        // The length test demands a tag between prefix and suffix: "tavik-ai-.service" has 17
        // characters and doesn't count, "tavik-ai-a.service" has 18 and does.
        if (name != own_unit && name.starts_with("tavik-ai-") && name.ends_with(".service") &&
            name.size() > std::string_view("tavik-ai-.service").size())
            return true;
    }
    return false;
}

// Removes the installer's crontab lines, with the remover's two lines (and a third when the
// lines stay for other instances).
void remove_crontab_lines(Host& host, const std::string& upgrade_command, bool shared_with_others) {
    if (shared_with_others) {
        console::print("[-] Package update kept in crontab for the other tavik-ai services");
        return;
    }
    Crontab crontab(host);
    bool removed = false;
    if (const auto current = crontab.read()) {
        const CrontabEdit edit = crontab_without(*current, lines_to_remove(upgrade_command));
        // The crontab is written back only if a line was dropped; otherwise the operator's text
        // stays exactly as it was.
        removed = edit.removed > 0 && crontab.write(edit.text);
    }
    console::print(removed ? "[-] Removed package update from crontab" : "[-] Package update not found in crontab");
}

}  // namespace

// Tag "cam1" gives "tavik-ai-cam1.service". Installer and remover must agree on this form, and
// other_units_remain() recognises units by it.
std::string unit_name(std::string_view tag) { return "tavik-ai-" + std::string(tag) + ".service"; }

// Daily at 00:00 the update, at 16:00 the restart. The remover finds these lines by their whole
// text, so a change of wording here would leave lines from earlier installations unrecognised, and
// the upgrade command has to be the same as at installation.
std::vector<std::string> crontab_lines(Platform platform, std::string_view upgrade_command) {
    const std::string restart = platform == Platform::Darwin ? "shutdown -r now" : "/sbin/shutdown -r now";
    return {"0 0 * * * " + std::string(upgrade_command), "0 16 * * * " + restart};
}

// Returns nullopt when there is nothing to add, so the caller can skip the write. Existing text is
// kept as it is and new lines go to the end.
std::optional<std::string> crontab_with(std::string_view crontab, const std::vector<std::string>& lines) {
    std::set<std::string> present;
    for (std::size_t pos = 0; pos < crontab.size();) {
        const std::size_t nl = crontab.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? crontab.size() : nl;
        present.insert(text::strip(crontab.substr(pos, end - pos)));
        // After a final newline this equals the size, and without one it is one more; both end the
        // loop without producing an extra empty line.
        pos = end + 1;
    }
    std::string out(crontab);
    bool added = false;
    for (const auto& line : lines) {
        // insert() reports false for a line already present. As it also records new ones, a line
        // listed twice in `lines` is added once.
        if (!present.insert(text::strip(line)).second) continue;
        // Without this a last line lacking its newline would run together with the added one and
        // spoil both jobs.
        if (!out.empty() && out.back() != '\n') out += '\n';
        out += line;
        out += '\n';
        added = true;
    }
    if (!added) return std::nullopt;
    return out;
}

// Drops every copy of the given lines, ignoring white space around them; other lines keep theirs.
// Each kept line ends in a newline, even if the last had none: removing "A" from "A\n\nB" gives
// "\nB\n" and a count of 1.
CrontabEdit crontab_without(std::string_view crontab, const std::vector<std::string>& lines) {
    std::set<std::string> drop;
    for (const auto& l : lines) drop.insert(text::strip(l));
    CrontabEdit edit;
    for (std::size_t pos = 0; pos < crontab.size();) {
        const std::size_t nl = crontab.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? crontab.size() : nl;
        const std::string_view line = crontab.substr(pos, end - pos);
        if (drop.contains(text::strip(line))) {
            ++edit.removed;
        } else {
            edit.text += line;
            edit.text += '\n';
        }
        pos = end + 1;
    }
    return edit;
}

// ---------------------------------------------------------------------------------------------
// Installer

PostInstallCommand::PostInstallCommand(std::optional<std::string> tag_, Host* host)
    : tag(take_tag(tag_)), host_(host ? *host : own_host_) {
    // The installation runs inside the constructor, so its errors come out of the construction. A
    // refused tag still yields an object, with nothing done.
    if (tag_accepted(tag)) run();
}

void PostInstallCommand::run() {
    // A malformed setting stops the installation before anything is written.
    upgrade_command_ = Settings::UPGRADE_COMMAND();
    switch (host_.platform()) {
        case Platform::Windows: return windows_install();
        case Platform::Darwin: return darwin_install();
        case Platform::Linux: return linux_install();
    }
}

// Writes the unit twice, first as a plain copy of the template and then with the tag filled in,
// before systemd is told about it. File errors throw and end the installation; a systemctl command
// that runs and fails only prints a red line, and the crontab lines are still added.
void PostInstallCommand::linux_install() {
    const std::string unit = unit_name(tag);
    const fs::path unit_path = fs::path(kUnitDir) / unit;
    // Files are read and written here, while messages show `unit_path`.
    const fs::path local_unit = host_.local(unit_path);

    fs::create_directories(host_.local(kUnitDir));
    console::print("[+] Creating systemd " + unit + " at " + std::string(kUnitDir));

    const fs::path tmpl = host_.service_dir() / kUnitTemplate;
    check_template(tmpl);
    // Both writes give the unit the template's permission bits. check_template() has already
    // refused a template that its group or others may write, so the unit isn't open to them
    // either.
    const auto mode = fs::status(tmpl).permissions() & fs::perms::mask;
    write_file_atomically(local_unit, unit_path.string(), read_file(tmpl, tmpl.string()),
                          static_cast<mode_t>(mode));
    console::print("[+] Copying " + tmpl.string() + " to " + unit_path.string());

    std::string content = read_file(local_unit, unit_path.string());
    const std::string command(kServiceCommandPath);
    // For tag "cam1", `listen` becomes `--tag "cam1" listen`. The tag must stand before `listen`:
    // it is a root option and the sub-command's parser doesn't know it. The template has to
    // contain the searched text exactly, or the line stays unchanged.
    replace_all(content, "ExecStart=" + command + " listen", "ExecStart=" + command + " --tag \"" + tag + "\" listen");
    // Each instance reads its own settings file, so the default tag's path in the template is
    // exchanged for this tag's.
    replace_all(content, "EnvironmentFile=" + Settings::env_file_path(kDefaultTag),
                "EnvironmentFile=" + Settings::env_file_path(tag));
    write_file_atomically(local_unit, unit_path.string(), content, static_cast<mode_t>(mode));
    console::print("[+] Added environment file configuration to " + unit);

    // The reload comes first so that systemd reads the unit just written, not an older one of the
    // same name it may have loaded.
    if (host_.run({"systemctl", "daemon-reload"}) == 0)
        console::print("[+] Reloading systemd user daemon");
    else
        console::print(Colour::Red, "[-] Failed to reload systemd user daemon");
    if (host_.run({"systemctl", "enable", unit}) == 0)
        console::print("[+] Enabling systemd " + unit);
    else
        console::print(Colour::Red, "[-] Failed to enable systemd " + unit);
    // Enabling only arranges the start at boot; this runs the service now.
    if (host_.run({"systemctl", "start", unit}) == 0)
        console::print("[+] Starting systemd " + unit);
    else
        console::print(Colour::Red, "[-] Failed to start systemd " + unit);

    add_crontab_lines(host_, Platform::Linux, upgrade_command_);
}

void PostInstallCommand::darwin_install() {
    // The trailing slash marks the target of `cp` as a folder, not as a new file name.
    const fs::path agents = host_.home() / "Library/LaunchAgents/";
    // The launch agent is copied unchanged and the tag plays no part. If the copy or the load
    // fails, the installation ends before the crontab is touched.
    run_or_throw(host_, {"cp", (host_.service_dir() / kLaunchAgent).string(), agents.string()});
    run_or_throw(host_, {"launchctl", "load", (agents / kLaunchAgent).string()});
    add_crontab_lines(host_, Platform::Darwin, upgrade_command_);
}

void PostInstallCommand::windows_install() {
    const std::string script = (host_.service_dir() / kWindowsScript).string();
    // The service must be registered before it can be started. A failure of either ends the
    // installation with no scheduled task created.
    run_or_throw(host_, {std::string(kScriptRunner), script, "install"});
    run_or_throw(host_, {std::string(kScriptRunner), script, "start"});
    // Both tasks run daily at 00:00. The action is passed as one argument, spaces included. A
    // missing schtasks gives a red line here instead of ending the run.
    auto create_task = [&](std::string_view name, const std::string& action) {
        return run_as_shell_would(host_, {"schtasks", "/create", "/tn", std::string(name), "/tr", action,
                                          "/sc", "daily", "/st", "00:00"});
    };
    if (create_task(kUpdateTask, upgrade_command_) == 0)
        console::print("[+] Added package update to Windows Task Scheduler");
    else
        console::print(Colour::Red, "[-] Failed to add package update to Windows Task Scheduler");
    if (create_task(kRestartTask, "shutdown /r /t 0") == 0)
        console::print("[+] Added system restart to Windows Task Scheduler");
    else
        console::print(Colour::Red, "[-] Failed to add system restart to Windows Task Scheduler");
}

// ---------------------------------------------------------------------------------------------
// Remover

PostUninstallCommand::PostUninstallCommand(std::optional<std::string> tag_, Host* host)
    : tag(take_tag(tag_)), host_(host ? *host : own_host_) {
    if (tag_accepted(tag)) run();
}

void PostUninstallCommand::run() {
    // Needed to recognise the update line in the crontab, which is matched by its full text.
    upgrade_command_ = Settings::UPGRADE_COMMAND();
    switch (host_.platform()) {
        case Platform::Windows: return windows_uninstall();
        case Platform::Darwin: return darwin_uninstall();
        case Platform::Linux: return linux_uninstall();
    }
}

// The service is stopped and disabled while its unit file still exists, because systemctl works
// from that file; the reload afterwards makes systemd forget the deleted unit.
void PostUninstallCommand::linux_uninstall() {
    const std::string service_name = unit_name(tag);
    // The crontab lines serve every instance on the machine: they go with the last unit.
    remove_crontab_lines(host_, upgrade_command_, other_units_remain(host_, service_name));

    // Announces the step, then runs it. A failed status is only reported, so a service that is
    // already stopped doesn't block the rest of the removal; a systemctl that can't start still
    // throws.
    auto step = [&](std::string_view before, std::vector<std::string> argv, std::string_view failed) {
        console::print(before);
        if (host_.run(argv) != 0) console::print(failed);
    };
    step("[-] Stopping service...", {"systemctl", "stop", service_name}, "[-] Failed to stop service, continuing...");
    step("[-] Disabling service...", {"systemctl", "disable", service_name},
         "[-] Failed to disable service, continuing...");
    console::print("[-] Removing service files...");
    // Only the unit file is deleted; the tag's environment file is left in place.
    remove_if_exists(host_, std::string(kUnitDir), service_name);
    step("[-] Reloading systemd daemon...", {"systemctl", "daemon-reload"},
         "[-] Failed to reload systemd daemon, continuing...");
    // Only this unit's failed state: other services' records are not ours to clear.
    step("[-] Resetting failed services...", {"systemctl", "reset-failed", service_name},
         "[-] Failed to reset failed services, continuing...");
}

void PostUninstallCommand::darwin_uninstall() {
    // The launch agent is a single file without a tag, so no other instance can share the crontab
    // lines.
    remove_crontab_lines(host_, upgrade_command_, false);
    const fs::path agents = host_.home() / "Library/LaunchAgents/";
    // Unloading takes the path of the agent's file, so it has to come before the deletion. If it
    // fails, the file stays.
    run_or_throw(host_, {"launchctl", "unload", (agents / kLaunchAgent).string()});
    remove_if_exists(host_, agents.string(), std::string(kLaunchAgent));
}

void PostUninstallCommand::windows_uninstall() {
    // "/f" suppresses the confirmation prompt. Any status other than zero, including 127 for a
    // missing schtasks, is reported as a task not found.
    auto delete_task = [&](std::string_view name) {
        return run_as_shell_would(host_, {"schtasks", "/delete", "/tn", std::string(name), "/f"});
    };
    console::print(delete_task(kUpdateTask) == 0 ? "[-] Removed package update from Windows Task Scheduler"
                                                 : "[-] Tavik-AI Update task not found in Windows Task Scheduler");
    console::print(delete_task(kRestartTask) == 0 ? "[-] Removed system restart from Windows Task Scheduler"
                                                  : "[-] Tavik-AI Restart task not found in Windows Task Scheduler");
    const std::string script = (host_.service_dir() / kWindowsScript).string();
    // The reverse of the installation: stop the running service, then remove its registration. The
    // scheduled tasks are already gone if either step fails.
    run_or_throw(host_, {std::string(kScriptRunner), script, "stop"});
    run_or_throw(host_, {std::string(kScriptRunner), script, "remove"});
}

// The file is looked up below the host's root, but messages and `rm` get the plain host path. A
// lookup that fails counts as a file that doesn't exist, while a failed `rm` throws and ends the
// removal.
void remove_if_exists(Host& host, const std::string& path, const std::string& file_name) {
    const std::string service_file = (fs::path(path) / file_name).string();
    console::print("Checking if " + service_file + " exists...");
    std::error_code ec;
    if (fs::exists(host.local(service_file), ec)) {
        console::print("Removing " + service_file + "...");
        run_or_throw(host, {"rm", service_file});
    } else {
        console::print(service_file + " does not exist.");
    }
}

// Constructing the temporary object is the whole command; it is destroyed at once.
void install_command(const std::optional<std::string>& tag) { PostInstallCommand{tag}; }
void uninstall_command(const std::optional<std::string>& tag) { PostUninstallCommand{tag}; }

}  // namespace tavik::setup
