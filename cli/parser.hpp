#pragma once
// The `tavik` command line: root options, then at most one sub-command with its own options.
// Long options may be shortened to any unambiguous prefix; a value option takes the next word,
// "--opt=value" or (short) "-oVALUE"; flags may be grouped ("-vh"); the last of a repeated
// option counts. Help ends with status 0 and goes to standard output; a usage error prints
// the usage line and one error line to standard error and ends with status 2.
#include <optional>
#include <string>
#include <vector>

namespace tavik::cli {

// The parsed command line; values exactly as typed. A value option not given is absent, a
// flag not given is false.
struct Args {
    std::optional<std::string> command;  // one of the seven sub-commands
    bool version = false;                // -v/--version
    std::optional<std::string> tag;      // -t/--tag
    std::string cam_id;                  // debug -i/--cam-id (required there)
    std::string model_path;              // print-model-classes -m/--model-path (required there)
    bool print_env = false;              // env -p/--print-env
    std::optional<std::vector<std::string>> set;  // env -s/--set KEY=VALUE...
    std::optional<std::string> env_file;          // env -f/--env-file
    std::optional<std::string> encrypt;           // env -e/--encrypt
    bool prompt_and_set_env_vars = false;         // env -a/--prompt_and_set_env_vars
    bool expose_ui = false;                       // listen -x/--expose-ui
};

// How parsing ended: with `args` the command runs; otherwise the program shows `out` on
// standard output and `err` on standard error and ends with `status`.
struct ParseResult {
    std::optional<Args> args;
    int status = 0;
    std::string out;
    std::string err;
};

// `words`: the command line after the program name.
ParseResult parse(const std::vector<std::string>& words);

}  // namespace tavik::cli
