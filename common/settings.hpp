#pragma once
// Settings: every setting is read by name at the moment of use, from the process
// environment first (a variable that is set wins even when empty), else from the tag's
// environment file "/etc/tavik-ai-<tag>.conf" when it is readable. The file holds KEY=VALUE
// lines; blank lines and lines starting with '#' are ignored, an "export " prefix is
// tolerated, a value wholly in single quotes is taken literally and one in double quotes
// takes a backslash before any character; a later line wins. The parsed file is reused until
// the file changes. Values in the sealed form (see common/sealed.hpp) are opened with the
// machine key when read, wherever they come from. Nothing here prints a secret's value, and a
// process that reads a secret leaves no core dump. The operator password's digest is read
// from the file alone, never from the environment.
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavik {

// A setting given on the command line: a text, or a flag for the words true and false.
using EnvValue = std::variant<std::string, bool>;
// Settings to store, in the order their names first appeared.
using EnvVarAssignments = std::vector<std::pair<std::string, EnvValue>>;

class Settings {
public:
    // The settings tag selects the environment file; default "default".
    static void set_tag(std::string tag);
    static const std::string& tag();
    // Path of the tag's environment file; throws ConfigError for a tag that is not valid.
    static std::string env_file_path(std::string_view tag);
    // The environment file read now: the override, else the current tag's.
    static std::string env_file();
    // The machine key that seals secrets: "tavik-ai/machine.key" in the settings files' folder.
    static std::string machine_key_path();
    // Tests and the demo point the file elsewhere (empty: back to /etc/...).
    static void set_env_file_override(std::string path);
    static std::string env_file_override();

    // Value by name (a sealed value opened), or nullopt when set nowhere. Throws ConfigError
    // when a sealed value cannot be opened.
    static std::optional<std::string> get(std::string_view name);
    // The entries of an environment file's text, read as above (a value still sealed).
    static std::map<std::string, std::string, std::less<>> parse_env_file(std::istream& in);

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

    // The operator password's Argon2id string (checked by the `env` sub-command; from the
    // settings file only, so nobody chooses it with an environment of their own) and the JSON
    // document with `info.version` that the update check reads.
    static std::string OPERATOR_PASSWORD_DIGEST() { return text("OPERATOR_PASSWORD_DIGEST"); }
    static std::string PACKAGE_INDEX_URL() { return text("PACKAGE_INDEX_URL"); }

    // Names of the settings the agent needs to run and that have no default: the backend's
    // address and credentials and the push service's key, secret, host and application id.
    static const std::vector<std::string>& required_names();
    // Every setting name the agent knows, including the optional ones our design adds.
    static const std::vector<std::string>& known_names();
    // Settings whose values are secrets: sealed when stored, masked when printed.
    static bool is_secret(std::string_view name);

    // The operations of the `env` sub-command.
    // Throws ConfigError listing every required setting that is missing (or blank) and every
    // flag or integer setting that is set but malformed (PUSHER_PORT must be 1-65535); the
    // message names settings only, never values.
    static void validate_env_vars();

    // Prints "NAME=value" for every known setting that is set (environment first, then the
    // file) and then for the file's other entries; secrets, the password digest and sealed
    // values show as "********".
    static void print_env_vars();

    // Stores the settings in the tag's environment file: a flag as "true"/"false", secrets
    // sealed, a value that is already sealed kept once it is known to open here. Lines of
    // other settings and comments stay; the file is replaced in one step, mode 0600. The whole
    // read-change-replace holds a lock on the private folder "tavik-ai" beside the file, so
    // runs storing settings at once keep every key; temporary files that a run cut short left
    // beside the file are removed. Throws
    // ConfigError, before anything is written, for an invalid tag, a name that is not a
    // setting name or a value holding a line break or NUL.
    static void set_env_vars(const EnvVarAssignments& vars, std::string_view tag);

    // The sealed form of `text` under this machine's key (made on first use).
    static std::string encrypt(std::string_view text);

    // Asks at the terminal for each setting in turn (secrets without echo; an empty answer
    // keeps the stored value) and stores the answers as set_env_vars does.
    static void ask_and_encrypt_env_vars(std::string_view tag);
};

}  // namespace tavik
