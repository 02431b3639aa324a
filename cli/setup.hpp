#pragma once
// The service installer and remover behind `tavik install` and `tavik uninstall`: a systemd
// unit per instance tag (launchd and the Windows Task Scheduler on those hosts) and the two
// recurring jobs, a nightly package upgrade and a daily restart. Root's crontab is edited in
// this process, one exact line at a time: never through a shell, never written after a
// listing that failed, and the operator's own lines are left as they are.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/host.hpp"

namespace tavik::setup {

inline constexpr std::string_view kUnitDir = "/etc/systemd/system";
// The installed program as the unit and the launch agent start it.
inline constexpr std::string_view kServiceCommandPath = "/opt/tavik-ai/bin/tavik";
// Packaged files, in the folder "service" beside the program.
inline constexpr std::string_view kUnitTemplate = "tavik-ai.service";
inline constexpr std::string_view kLaunchAgent = "tavik-ai.plist";
inline constexpr std::string_view kWindowsScript = "tavik-ai-service.js";
// Runs the Windows service script: `cscript.exe <script> <verb>`.
inline constexpr std::string_view kScriptRunner = "cscript.exe";
inline constexpr std::string_view kUpdateTask = "Tavik-AI Update";
inline constexpr std::string_view kRestartTask = "Tavik-AI Restart";

// "tavik-ai-<tag>.service"
std::string unit_name(std::string_view tag);
// The two lines the installer puts in root's crontab on this platform.
std::vector<std::string> crontab_lines(Platform platform, std::string_view upgrade_command);

// Crontab text with each of `lines` appended unless an equal line (surrounding blanks aside)
// is there already; nullopt when every line is present.
std::optional<std::string> crontab_with(std::string_view crontab, const std::vector<std::string>& lines);
// Crontab text without every line equal (surrounding blanks aside) to one of `lines`, and
// how many lines went.
struct CrontabEdit {
    std::string text;
    int removed = 0;
};
CrontabEdit crontab_without(std::string_view crontab, const std::vector<std::string>& lines);

// Installs the service for `tag` ("default" when absent) as soon as it is constructed; a
// refused tag prints a red line and installs nothing. Errors that end the installation
// (a missing template, a program that cannot start, ...) leave the constructor.
class PostInstallCommand {
public:
    explicit PostInstallCommand(std::optional<std::string> tag = std::nullopt, Host* host = nullptr);

    void run();
    void linux_install();
    void darwin_install();
    void windows_install();

    std::string tag;

private:
    Host own_host_;
    Host& host_;
    std::string upgrade_command_;
};

// Removes what PostInstallCommand set up for `tag`, as soon as it is constructed.
class PostUninstallCommand {
public:
    explicit PostUninstallCommand(std::optional<std::string> tag = std::nullopt, Host* host = nullptr);

    void run();
    void linux_uninstall();
    void darwin_uninstall();
    void windows_uninstall();

    std::string tag;

private:
    Host own_host_;
    Host& host_;
    std::string upgrade_command_;
};

// Prints "Checking if <path>/<file> exists...", then removes it with `rm` (a failure is an
// error) or prints that it does not exist.
void remove_if_exists(Host& host, const std::string& path, const std::string& file_name);

// The `install` and `uninstall` sub-commands once the root test has passed; the tag exactly
// as given to --tag, or absent.
void install_command(const std::optional<std::string>& tag);
void uninstall_command(const std::optional<std::string>& tag);

}  // namespace tavik::setup
