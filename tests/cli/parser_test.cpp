// The command line as the parser reads it: fields, help screens and usage errors. Expected
// values are the command line's documented forms, texts and exit statuses.
#include "cli/parser.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>
#include <string>
#include <vector>

namespace tavik::cli {
namespace {

using Words = std::vector<std::string>;

// Every field that is set, in a fixed order, so a table row states the whole record.
std::string describe(const Args& a) {
    // Optional fields appear whenever they hold a value, so `-t ""` shows as tag=[]. cam_id and
    // model_path are plain strings and appear when non-empty, so `-i ""` looks the same as no id.
    // The order is the one below, not the typed one: `-v listen` gives "command=listen version".
    std::vector<std::string> parts;
    if (a.command) parts.push_back("command=" + *a.command);
    if (a.version) parts.push_back("version");
    if (a.tag) parts.push_back("tag=[" + *a.tag + "]");
    if (!a.cam_id.empty()) parts.push_back("cam_id=[" + a.cam_id + "]");
    if (!a.model_path.empty()) parts.push_back("model_path=[" + a.model_path + "]");
    if (a.print_env) parts.push_back("print_env");
    // The bar keeps word boundaries visible: the two words A=1 and "B=two words" become
    // set=[A=1|B=two words], where a space would blur them.
    if (a.set) parts.push_back(fmt::format("set=[{}]", fmt::join(*a.set, "|")));
    if (a.env_file) parts.push_back("env_file=[" + *a.env_file + "]");
    if (a.encrypt) parts.push_back("encrypt=[" + *a.encrypt + "]");
    if (a.prompt_and_set_env_vars) parts.push_back("prompt");
    if (a.expose_ui) parts.push_back("expose_ui");
    // With nothing set this is the empty string, which is what the row for an empty command line
    // expects.
    return fmt::format("{}", fmt::join(parts, " "));
}

// Used in failure messages. Words are not quoted, so an empty word shows up merely as an extra
// space.
std::string shown(const Words& w) { return fmt::format("tavik {}", fmt::join(w, " ")); }

// One accepted command line. The words leave out the program name, and fields is compared with the
// whole text from describe, so a field set by mistake fails the row as well.
struct Parsed {
    Words words;
    std::string fields;
};

TEST(CommandLine, FieldsAsTyped) {
    // Values may follow as a separate word, after '=' or glued to a short option; in "-t=site-a"
    // the '=' is dropped and the tag is "site-a". A repeated option replaces the earlier value and
    // does not add to it, even for the list option: `-s A=1 -s B=2` leaves just B=2.
    const std::vector<Parsed> table = {
        {{}, ""},
        {{"-v"}, "version"},
        {{"--version"}, "version"},
        {{"--ver"}, "version"},  // any unambiguous prefix of a long option
        {{"-v", "listen"}, "command=listen version"},
        {{"-t", "site-a", "listen"}, "command=listen tag=[site-a]"},
        {{"--tag=site-a", "listen", "-x"}, "command=listen tag=[site-a] expose_ui"},
        {{"--ta", "site-a", "ui"}, "command=ui tag=[site-a]"},
        {{"-tsite-a", "install"}, "command=install tag=[site-a]"},
        {{"-t=site-a", "uninstall"}, "command=uninstall tag=[site-a]"},
        {{"-t", "", "install"}, "command=install tag=[]"},
        {{"-t", "a", "--tag", "b", "ui"}, "command=ui tag=[b]"},  // the last one counts
        {{"-vt", "x"}, "version tag=[x]"},                      // grouped short options
        {{"debug", "-i", "5"}, "command=debug cam_id=[5]"},
        {{"debug", "-i5"}, "command=debug cam_id=[5]"},
        {{"debug", "--cam-id=a b"}, "command=debug cam_id=[a b]"},
        {{"debug", "--cam", "7"}, "command=debug cam_id=[7]"},
        {{"debug", "-i", "-5"}, "command=debug cam_id=[-5]"},  // a negative number is a value
        {{"debug", "-i", "1", "-i", "2"}, "command=debug cam_id=[2]"},
        {{"debug", "-i", ""}, "command=debug"},
        {{"print-model-classes", "-m", "weights/m.onnx"}, "command=print-model-classes model_path=[weights/m.onnx]"},
        {{"print-model-classes", "--model-path", "x"}, "command=print-model-classes model_path=[x]"},
        {{"env"}, "command=env"},
        {{"env", "-p"}, "command=env print_env"},
        {{"env", "--pri"}, "command=env print_env"},
        {{"env", "-s", "A=1", "B=two words"}, "command=env set=[A=1|B=two words]"},
        {{"env", "-s", "A=1", "-p"}, "command=env print_env set=[A=1]"},
        {{"env", "--set=A=1"}, "command=env set=[A=1]"},
        {{"env", "-sA=1"}, "command=env set=[A=1]"},
        {{"env", "-s", "A=1", "-s", "B=2"}, "command=env set=[B=2]"},
        {{"env", "-s", "A=-1"}, "command=env set=[A=-1]"},
        {{"env", "-e", "secret"}, "command=env encrypt=[secret]"},
        {{"env", "--enc", "secret"}, "command=env encrypt=[secret]"},
        {{"env", "-f", "vars.env"}, "command=env env_file=[vars.env]"},
        {{"env", "--env-f=vars.env"}, "command=env env_file=[vars.env]"},
        {{"env", "-a"}, "command=env prompt"},
        {{"env", "--prompt"}, "command=env prompt"},
        {{"env", "-pa"}, "command=env print_env prompt"},
        {{"env", "-e", "x", "-a"}, "command=env encrypt=[x] prompt"},
        {{"listen"}, "command=listen"},
        {{"listen", "--expose"}, "command=listen expose_ui"},
        {{"ui"}, "command=ui"},
    };
    for (const auto& row : table) {
        const ParseResult r = parse(row.words);
        // ASSERT rather than EXPECT, because the next line dereferences args. A refused row
        // therefore ends the test and leaves the later rows unchecked.
        ASSERT_TRUE(r.args.has_value()) << shown(row.words) << "\n" << r.err;
        EXPECT_EQ(describe(*r.args), row.fields) << shown(row.words);
        // An accepted command line leaves both texts empty; out is filled by help and err by usage
        // errors.
        EXPECT_TRUE(r.out.empty() && r.err.empty()) << shown(row.words);
    }
}

// One refused command line. Both texts are stored without their line ends, which the test adds
// when it builds the expected output.
struct Refused {
    Words words;
    std::string usage;  // the usage line of the level that refused
    std::string error;  // the error line
};

TEST(CommandLine, UsageErrorsEndWithStatusTwo) {
    // Compared character for character, so a new root option or sub-command has to be added here,
    // and a sub-command in the choices text below as well.
    const std::string root_usage =
        "usage: tavik [-h] [-v] [-t TAG] {debug,print-model-classes,env,listen,ui,install,uninstall} ...";
    const std::string choices =
        "(choose from 'debug', 'print-model-classes', 'env', 'listen', 'ui', 'install', 'uninstall')";
    // Brackets mark what may be left out. All options of env have them, while `-i CAM_ID` in the
    // debug usage has none because it is required.
    const std::string env_usage =
        "usage: tavik env [-h] [-p] [-s KEY=VALUE [KEY=VALUE ...]] [-f ENV_FILE] [-e ENCRYPT] [-a]";
    // The refusing level supplies both the usage line and the name before "error:": `--nope ui`
    // fails at the root, `ui extra` inside ui. A prefix must match one option: `--pr` fits
    // --print-env and --prompt_and_set_env_vars, while one more letter, `--pri`, is accepted. A
    // value glued to -s closes its list, so in `-sA=1 B=2` the word B=2 is left over, though `-s
    // A=1 B=2` takes both.
    const std::vector<Refused> table = {
        // Root options belong before the sub-command.
        {{"listen", "--tag", "x"}, "usage: tavik listen [-h] [-x]",
         "tavik listen: error: unrecognized arguments: --tag x"},
        {{"listen", "-v"}, "usage: tavik listen [-h] [-x]", "tavik listen: error: unrecognized arguments: -v"},
        {{"debug"}, "usage: tavik debug [-h] -i CAM_ID",
         "tavik debug: error: the following arguments are required: -i/--cam-id"},
        {{"debug", "-i"}, "usage: tavik debug [-h] -i CAM_ID",
         "tavik debug: error: argument -i/--cam-id: expected one argument"},
        {{"debug", "-i", "--cam-id"}, "usage: tavik debug [-h] -i CAM_ID",
         "tavik debug: error: argument -i/--cam-id: expected one argument"},
        {{"print-model-classes"}, "usage: tavik print-model-classes [-h] -m MODEL_PATH",
         "tavik print-model-classes: error: the following arguments are required: -m/--model-path"},
        {{"nope"}, root_usage, "tavik: error: argument command: invalid choice: 'nope' " + choices},
        // Sub-command names are never matched by prefix, and the internal entry is no choice.
        {{"deb"}, root_usage, "tavik: error: argument command: invalid choice: 'deb' " + choices},
        {{"__child"}, root_usage, "tavik: error: argument command: invalid choice: '__child' " + choices},
        {{"__chi"}, root_usage, "tavik: error: argument command: invalid choice: '__chi' " + choices},
        {{"-t"}, root_usage, "tavik: error: argument -t/--tag: expected one argument"},
        {{"--version=1"}, root_usage, "tavik: error: argument -v/--version: ignored explicit argument '1'"},
        {{"-vq"}, root_usage, "tavik: error: argument -v/--version: ignored explicit argument 'q'"},
        {{"-q"}, root_usage, "tavik: error: unrecognized arguments: -q"},
        {{"--nope", "ui"}, root_usage, "tavik: error: unrecognized arguments: --nope"},
        {{"ui", "extra"}, "usage: tavik ui [-h]", "tavik ui: error: unrecognized arguments: extra"},
        {{"env", "-s"}, env_usage, "tavik env: error: argument -s/--set: expected at least one argument"},
        {{"env", "-s", "-p"}, env_usage, "tavik env: error: argument -s/--set: expected at least one argument"},
        {{"env", "-sA=1", "B=2"}, env_usage, "tavik env: error: unrecognized arguments: B=2"},
        {{"env", "--e", "x"}, env_usage, "tavik env: error: ambiguous option: --e could match --env-file, --encrypt"},
        {{"env", "--pr"}, env_usage,
         "tavik env: error: ambiguous option: --pr could match --print-env, --prompt_and_set_env_vars"},
        {{"env", "-p=1"}, env_usage, "tavik env: error: argument -p/--print-env: ignored explicit argument '1'"},
    };
    for (const auto& row : table) {
        const ParseResult r = parse(row.words);
        EXPECT_FALSE(r.args.has_value()) << shown(row.words);
        EXPECT_EQ(r.status, 2) << shown(row.words);
        EXPECT_EQ(r.out, "") << shown(row.words);
        // Equality, not a search: the error text is exactly the usage line and the error line,
        // each with a line end, and nothing after them.
        EXPECT_EQ(r.err, row.usage + "\n" + row.error + "\n") << shown(row.words);
    }
}

// Splits at line ends. Blank lines inside the text are kept as empty strings, but a final line end
// adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Matches a whole line, so indentation and column spacing count too; a plain find would also
// accept the text in the middle of a longer line.
bool has_line(const std::string& text, const std::string& line) {
    for (const auto& l : lines(text)) {
        if (l == line) return true;
    }
    return false;
}

TEST(CommandLine, HelpOnEveryLevelEndsWithStatusZero) {
    // The second member is just the beginning of the expected help. For the root it stops after
    // [-h], leaving the rest of the usage line to the usage error test.
    const std::vector<std::pair<Words, std::string>> table = {
        {{"-h"}, "usage: tavik [-h]"},
        {{"--help"}, "usage: tavik [-h]"},
        {{"--he"}, "usage: tavik [-h]"},
        {{"-vh"}, "usage: tavik [-h]"},
        {{"-h", "nope"}, "usage: tavik [-h]"},  // help is acted on where it stands
        {{"debug", "-h"}, "usage: tavik debug [-h] -i CAM_ID"},  // before the required check
        {{"print-model-classes", "--help"}, "usage: tavik print-model-classes [-h] -m MODEL_PATH"},
        {{"env", "-h"}, "usage: tavik env [-h]"},
        {{"listen", "-h"}, "usage: tavik listen [-h] [-x]"},
        {{"ui", "-h"}, "usage: tavik ui [-h]"},
        {{"install", "-h"}, "usage: tavik install [-h]"},
        {{"uninstall", "-h"}, "usage: tavik uninstall [-h]"},
    };
    for (const auto& [words, start] : table) {
        const ParseResult r = parse(words);
        EXPECT_FALSE(r.args.has_value()) << shown(words);
        // Help also leaves args empty, as a usage error does; the status, 0 here and 2 there,
        // tells the two apart.
        EXPECT_EQ(r.status, 0) << shown(words);
        EXPECT_EQ(r.err, "") << shown(words);
        // Searching backwards from position 0 can match at the very start and nowhere else, so
        // this is a prefix test.
        EXPECT_EQ(r.out.rfind(start, 0), 0u) << shown(words) << "\n" << r.out;
    }
}

TEST(CommandLine, RootHelpListsOptionsAndTheSevenCommandsInOrder) {
    const std::string help = parse({"-h"}).out;
    // The option's text starts at column 24: two spaces of indent, 17 characters of option and
    // five of padding. The command texts are read from the same column further down.
    EXPECT_TRUE(has_line(help, "  -t TAG, --tag TAG     Set tag for multiple instance in single machine")) << help;
    EXPECT_NE(help.find("-v, --version"), std::string::npos);
    EXPECT_NE(help.find("Print version"), std::string::npos);
    EXPECT_TRUE(has_line(help, "commands:")) << help;
    const std::vector<std::pair<std::string, std::string>> commands = {
        {"debug", "Debug specific camera"},
        {"print-model-classes", "Print available model classes"},
        {"env", "Manage environment variables"},
        {"listen", "Start client for listen camera events"},
        {"ui", "UI in command line for better view experience"},
        {"install", "This will create service and run at boot time"},
        {"uninstall", "Cleanup all files created by install command"},
    };
    // Each command on its own line (indented by four), its text on that line or the next.
    const auto all = lines(help);
    std::vector<std::string> listed;
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Keeps lines indented by exactly four. Option lines are indented by two and fail the
        // first test, and continuation lines have a space in the fifth place. The size check must
        // come before all[i][4] is read.
        if (all[i].rfind("    ", 0) != 0 || all[i].size() < 5 || all[i][4] == ' ') continue;
        // When the name ends the line, find returns npos; the count is then still far larger than
        // the line, and substr takes all that is left.
        const std::string name = all[i].substr(4, all[i].find(' ', 4) - 4);
        // A line longer than 24 characters carries its own text. "print-model-classes" with its
        // indent is 23 characters, so standing alone it sends the read to the next line. at()
        // throws if a name without text is the last line.
        const std::string text = all[i].size() > 24 ? all[i].substr(24) : all.at(i + 1).substr(24);
        listed.push_back(name + ": " + text);
    }
    std::vector<std::string> expected;
    for (const auto& [name, text] : commands) expected.push_back(name + ": " + text);
    // Comparing the whole lists checks names, texts, order and number together, so an additional
    // command in the help fails here too.
    EXPECT_EQ(listed, expected) << help;
    // The internal entry must not show up anywhere in the help, not just be absent from the
    // command list.
    EXPECT_EQ(help.find("__child"), std::string::npos);
}

TEST(CommandLine, SubCommandHelpShowsEachOptionWithItsText) {
    const std::string env = parse({"env", "-h"}).out;
    // These are searched in the raw help, so each must stand on one line; a change of width or
    // column that wraps one of them fails the test.
    for (const std::string text : {"Print environment variables", "Load and Set environment variables from file",
                                   "Encrypt env string", "Prompt and set environment variables",
                                   "-s KEY=VALUE [KEY=VALUE ...], --set KEY=VALUE [KEY=VALUE ...]",
                                   "-f ENV_FILE, --env-file ENV_FILE", "-e ENCRYPT, --encrypt ENCRYPT",
                                   "-a, --prompt_and_set_env_vars", "-p, --print-env"}) {
        EXPECT_NE(env.find(text), std::string::npos) << text << "\n" << env;
    }
    // The --set text is wrapped, so compare it with the white space folded.
    std::string folded;
    // Turns each run of spaces and line ends into one space and drops leading ones, so "a\n    b"
    // reads "a b" and the sentence can be compared wherever it was wrapped.
    for (const char c : env) {
        if (c == '\n' || c == ' ') {
            if (!folded.empty() && folded.back() != ' ') folded += ' ';
        } else {
            folded += c;
        }
    }
    EXPECT_NE(folded.find("Set a number of key-value pairs (do not put spaces before or after the = sign). If a "
                          "value contains spaces, you should define it with double quotes: foo=\"this is a "
                          "sentence\". Note that values are always treated as strings."),
              std::string::npos)
        << env;
    // The remaining sub-commands are searched without folding, so their texts too must stay
    // unwrapped.
    const std::string debug = parse({"debug", "-h"}).out;
    EXPECT_NE(debug.find("-i CAM_ID, --cam-id CAM_ID"), std::string::npos) << debug;
    EXPECT_NE(debug.find("Camera id to debug"), std::string::npos) << debug;
    const std::string classes = parse({"print-model-classes", "-h"}).out;
    EXPECT_NE(classes.find("-m MODEL_PATH, --model-path MODEL_PATH"), std::string::npos) << classes;
    EXPECT_NE(classes.find("Model path"), std::string::npos) << classes;
    const std::string listen = parse({"listen", "-h"}).out;
    EXPECT_NE(listen.find("-x, --expose-ui"), std::string::npos) << listen;
    EXPECT_NE(listen.find("If you want to run ui this flag is mandatory"), std::string::npos) << listen;
}

}  // namespace
}  // namespace tavik::cli
