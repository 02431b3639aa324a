#pragma once
// cli/: the `tavik` command: its parser (parser), start sequence and sub-commands (here,
// commands, envcmd, update), the service installer (setup, host, the files in service/) and
// the terminal dashboard (dashview, dashmodel). Above every other library.
//
// The `tavik` command: the start sequence every invocation runs, and the sub-command handlers
// it dispatches to. Each handler reads the parsed command line, args(); where a sub-command's
// work belongs to another part of the program the handler calls that part's one entry.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/parser.hpp"
#include "cli/update.hpp"
#include "common/settings.hpp"

namespace tavik::cli {

// The parsed command line of this process (set by run() before anything else happens).
const Args& args();

// Everything after the internal child dispatch: parse the command line (help and usage errors
// end here), then the instance tag, the banner, the update check, the settings validation
// (not for `env`) and the sub-command. Returns the exit status: 0, 1 for a failed root test,
// a refused sign-in, a refused operator password or an error (reported on standard error),
// 2 for a usage error, 130 after an interrupt that a step let through.
int run(int argc, char** argv);

// The root test: "This script must be run as root" and exit status 1 unless the effective
// user is root.
void require_root();
// The banner, "Tavik  AI" in large letters.
void print_logo();
// "Version <version>"
void print_version();

void debug_command();
void print_model_classes_command();
void env_command();
void listen_command();
void ui_command();
void install_command();
void uninstall_command();

// The operator password gate in front of `env`: asks for the password without echo and checks
// it against the setting OPERATOR_PASSWORD_DIGEST (an Argon2id string). True when it matches.
// Where none is configured, root chooses one here; anyone else is told to and refused.
bool operator_password_accepted();
// Ends with status 1 and the line that says why when this user cannot read the settings file.
void require_readable_settings();

// "KEY=VALUE" as `env --set` takes it: the key without surrounding white space, the value
// after the first "=" unchanged, except that "true" and "false" in any case become flags; no
// "=" gives the empty text. Nothing is refused here.
std::pair<std::string, EnvValue> parse_var(std::string_view s);
// Every text in turn; a name given again keeps its first place and takes the later value.
EnvVarAssignments parse_vars(const std::optional<std::vector<std::string>>& items);

}  // namespace tavik::cli
