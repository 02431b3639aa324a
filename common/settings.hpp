#pragma once
// Settings: every setting is read by name at the moment of use, from the process
// environment first (a variable that is set wins even when empty), else from the tag's
// environment file "/etc/tavik-ai-<tag>.conf" when it is readable. The file holds KEY=VALUE
// lines; blank lines and lines starting with '#' are ignored, an "export " prefix is
// tolerated, a value wholly in single quotes is taken literally and one in double quotes
// takes a backslash before any character; a later line wins. The parsed file is reused until
// the file changes. No operation here prints or reports a setting's value.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik {

class Settings {
public:
    // The settings tag selects the environment file; default "default".
    static void set_tag(std::string tag);
    static const std::string& tag();
    // Path of the tag's environment file.
    static std::string env_file_path(std::string_view tag);
    // Tests and the demo point the file elsewhere (empty: back to /etc/...).
    static void set_env_file_override(std::string path);
    static std::string env_file_override();

    // Raw value by name, or nullopt when set nowhere.
    static std::optional<std::string> get(std::string_view name);

    // Typed reads. A missing setting gives the default; a malformed flag or integer throws
    // ConfigError naming the setting.
    static std::string text(std::string_view name, std::string_view fallback = "");
    static bool flag(std::string_view name, bool fallback = false);  // true/false/1/0/yes/no, any case
    static long long integer(std::string_view name, long long fallback = 0);

    // The eleven settings the agent reads, by their names.
    static std::string API_ENDPOINT() { return text("API_ENDPOINT"); }
    static std::string API_USERNAME() { return text("API_USERNAME"); }
    static std::string API_PASSWORD() { return text("API_PASSWORD"); }
    static std::string PUSHER_KEY() { return text("PUSHER_KEY"); }
    static std::string PUSHER_SECRET() { return text("PUSHER_SECRET"); }
    static std::string PUSHER_HOST() { return text("PUSHER_HOST"); }
    static long long PUSHER_PORT() { return integer("PUSHER_PORT", 443); }
    static bool PUSHER_SSL() { return flag("PUSHER_SSL", true); }
    static std::string PUSHER_APP_ID() { return text("PUSHER_APP_ID"); }
    static bool DEBUG() { return flag("DEBUG", false); }
    static bool VIEW_DETECTION_PREVIEW() { return flag("VIEW_DETECTION_PREVIEW", false); }

    // The command line that upgrades the agent's package: the update hint, the nightly crontab
    // job and the Windows update task. It stands between quotation marks in crontab and task
    // lines, and cron turns '%' into a line break, so a value holding a quotation mark, '%' or
    // a control character throws ConfigError. Default: apt's upgrade of the agent's package.
    static std::string UPGRADE_COMMAND();
    static constexpr std::string_view kDefaultUpgradeCommand = "apt-get install --only-upgrade -y tavik-ai";

    // An instance tag that may reach file and unit names: non-empty, and only the letters A-Z
    // and a-z, the digits, '.', '_' and '-'.
    static bool tag_allowed(std::string_view tag);

    // Names of the settings the agent needs to run and that have no default: the backend's
    // address and credentials and the push service's key, secret, host and application id.
    static const std::vector<std::string>& required_names();
    // Every setting name the agent knows, including the optional ones our design adds.
    static const std::vector<std::string>& known_names();

    // The operations of the `env` sub-command (grown later).
    // Throws ConfigError listing every required setting that is missing (or blank) and every
    // flag or integer setting that is set but malformed (PUSHER_PORT must be 1-65535); the
    // message names settings only, never values.
    static void validate_env_vars();
};

}  // namespace tavik
