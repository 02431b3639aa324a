/*
 * Turns the command line's words into an Args, a help text or a usage error, driven by static
 * tables of options and sub-commands. parse() runs one LevelParser over the root options up to the
 * first plain word, which must name a sub-command, and a second one over the words after it; both
 * fill the same Args. Usage errors and help requests travel as exceptions to parse(), which
 * renders them for the level it had reached. Printing and ending the process are left to the
 * caller.
 */
#include "cli/parser.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <string_view>

#include <fmt/format.h>

namespace tavik::cli {

namespace {

// How many values an option consumes: Help and Flag none, Value exactly one, Values one or more.
// use() enforces this.
enum class Kind { Help, Flag, Value, Values };
// Links a table row to the Args member that store() fills. It is also the key by which finish()
// knows that a required option was given.
enum class Field { None, Version, Tag, CamId, ModelPath, PrintEnv, Set, EnvFile, Encrypt, Prompt, ExposeUi };

struct Option {
    std::string_view short_name;  // "-v"
    std::string_view long_name;   // "--version"
    Kind kind;
    Field field;
    std::string_view help;
    std::string_view metavar;  // placeholder of a value
    // Checked by finish() after all words of the level are read; usage() shows such an option
    // without brackets.
    bool required = false;
};

// The views refer to string literals, so a Level may be kept and pointed to for the whole run.
struct Level {
    std::string_view name;  // empty for the root
    std::string_view help;  // the sub-command's line in the root's help
    std::vector<Option> options;
};

constexpr std::string_view kProgram = "tavik";
constexpr std::size_t kHelpColumn = 24;
// Wrapped help lines end at this column at the latest, unless a single word is too long for the 54
// characters between the two columns.
constexpr std::size_t kWidth = 78;

const Option kHelpOption{"-h", "--help", Kind::Help, Field::None, "show this help message and exit", "", false};

// The empty name is what marks the root: prog(), usage(), help() and LevelParser::run() test for
// it, so a sub-command must never have one.
const Level& root() {
    static const Level level{
        "",
        "",
        {kHelpOption,
         {"-v", "--version", Kind::Flag, Field::Version, "Print version", ""},
         {"-t", "--tag", Kind::Value, Field::Tag, "Set tag for multiple instance in single machine", "TAG"}}};
    return level;
}

// The sub-commands in the order of the help listing. The program's internal child entry is
// deliberately not one of them.
const std::vector<Level>& commands() {
    // Static, because parse() keeps a pointer to an element and the parser hands out pointers to
    // its options.
    static const std::vector<Level> levels{
        {"debug",
         "Debug specific camera",
         {kHelpOption, {"-i", "--cam-id", Kind::Value, Field::CamId, "Camera id to debug", "CAM_ID", true}}},
        {"print-model-classes",
         "Print available model classes",
         {kHelpOption, {"-m", "--model-path", Kind::Value, Field::ModelPath, "Model path", "MODEL_PATH", true}}},
        {"env",
         "Manage environment variables",
         {kHelpOption,
          {"-p", "--print-env", Kind::Flag, Field::PrintEnv, "Print environment variables", ""},
          {"-s", "--set", Kind::Values, Field::Set,
           "Set a number of key-value pairs (do not put spaces before or after the = sign). If a value "
           "contains spaces, you should define it with double quotes: foo=\"this is a sentence\". Note "
           "that values are always treated as strings.",
           "KEY=VALUE"},
          {"-f", "--env-file", Kind::Value, Field::EnvFile, "Load and Set environment variables from file",
           "ENV_FILE"},
          {"-e", "--encrypt", Kind::Value, Field::Encrypt, "Encrypt env string", "ENCRYPT"},
          {"-a", "--prompt_and_set_env_vars", Kind::Flag, Field::Prompt, "Prompt and set environment variables",
           ""}}},
        {"listen",
         "Start client for listen camera events",
         {kHelpOption,
          {"-x", "--expose-ui", Kind::Flag, Field::ExposeUi, "If you want to run ui this flag is mandatory", ""}}},
        {"ui", "UI in command line for better view experience", {kHelpOption}},
        {"install", "This will create service and run at boot time", {kHelpOption}},
        {"uninstall", "Cleanup all files created by install command", {kHelpOption}},
    };
    return levels;
}

std::string choices_braced() {
    std::string out = "{";
    for (const auto& c : commands()) {
        // Size 1 means only the opening brace is there, so the first name gets no comma.
        if (out.size() > 1) out += ',';
        out += c.name;
    }
    return out + "}";
}

std::string prog(const Level& level) {
    return level.name.empty() ? std::string(kProgram) : fmt::format("{} {}", kProgram, level.name);
}

// "TAG" for a single value, "KEY=VALUE [KEY=VALUE ...]" for a list. The empty text for a flag is
// what callers test to leave out the separating space.
std::string value_form(const Option& o) {
    if (o.kind == Kind::Value) return std::string(o.metavar);
    if (o.kind == Kind::Values) return fmt::format("{0} [{0} ...]", o.metavar);
    return {};
}

// Options appear by short name in table order; `debug` gives "usage: tavik debug [-h] -i CAM_ID".
std::string usage(const Level& level) {
    std::string line = fmt::format("usage: {}", prog(level));
    for (const auto& o : level.options) {
        std::string part(o.short_name);
        if (const auto v = value_form(o); !v.empty()) part += " " + v;
        line += o.required ? " " + part : " [" + part + "]";
    }
    if (level.name.empty()) line += " " + choices_braced() + " ...";
    return line;
}

// Words of `text` wrapped to the help column's width, each line indented to the column.
std::string wrapped(std::string_view text) {
    std::string out;
    std::size_t column = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        // The last word has no space after it: find() returns npos and min() turns that into the
        // end of the text.
        const std::size_t end = std::min(text.find(' ', i), text.size());
        // Reached only with trailing spaces, when no word is left.
        if (i == end) break;
        const std::string_view word = text.substr(i, end - i);
        // The 1 is the space before the word: from column 70 a word of 7 letters ends at 78 and
        // stays, one of 8 would reach 79 and wraps. A word is never split.
        if (column > 0 && column + 1 + word.size() > kWidth) {
            out += '\n';
            column = 0;
        }
        if (column == 0) {
            out.append(kHelpColumn, ' ');
            column = kHelpColumn;
        } else {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        i = end;
    }
    return out;
}

// One entry of a help screen: the invocation, then the help text from the help column on
// (on the next line when the invocation is too long).
std::string entry(std::size_t indent, const std::string& invocation, std::string_view help) {
    std::string out(indent, ' ');
    out += invocation;
    std::string text = wrapped(help);
    // At least two spaces must separate the invocation from its help. "-h, --help" needs 2 + 10 +
    // 2 = 14 columns and shares the line; "-i CAM_ID, --cam-id CAM_ID" needs 2 + 26 + 2 = 30, so
    // its help starts on the next line.
    if (indent + invocation.size() + 2 <= kHelpColumn) {
        out.append(kHelpColumn - indent - invocation.size(), ' ');
        // Drops the first line's indentation, which the padding above has replaced. The help text
        // must not be empty: wrapped() would return nothing and substr() would throw.
        out += text.substr(kHelpColumn);
    } else {
        out += '\n' + text;
    }
    return out + '\n';
}

std::string help(const Level& level) {
    std::string out = usage(level) + "\n\noptions:\n";
    for (const auto& o : level.options) {
        std::string invocation;
        const auto v = value_form(o);
        invocation += std::string(o.short_name) + (v.empty() ? "" : " " + v);
        invocation += ", " + std::string(o.long_name) + (v.empty() ? "" : " " + v);
        out += entry(2, invocation, o.help);
    }
    // Only the root has sub-commands to list; their own options appear in their own help.
    if (level.name.empty()) {
        out += "\ncommands:\n  " + choices_braced() + "\n";
        for (const auto& c : commands()) out += entry(4, std::string(c.name), c.help);
    }
    return out;
}

// Quotes a word for an error message in Python's manner: double quotes only if the word has a
// single quote and no double one. So it's becomes "it's", while a word with both kinds stays in
// single quotes with its single quotes escaped.
std::string py_quote(std::string_view s) {
    const bool dq = s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos;
    const char q = dq ? '"' : '\'';
    std::string out(1, q);
    for (const char c : s) {
        if (c == '\\' || c == q) out += '\\';
        out += c;
    }
    return out + q;
}

std::string option_names(const Option& o) { return fmt::format("{}/{}", o.short_name, o.long_name); }

// Lets a number with a minus sign serve as an option's value. Digits must follow a dot, so "-5."
// does not count, and neither does "-1.2.3".
bool negative_number(std::string_view w) {
    // "-5" or "-.5" / "-1.5": a value, not an option (no option of ours looks like a number).
    if (w.size() < 2 || w[0] != '-') return false;
    std::string_view rest = w.substr(1);
    const auto dot = rest.find('.');
    const auto digits = [](std::string_view d) {
        // An empty part counts as digits, which is what lets "-.5" through. The cast is needed
        // because isdigit() is undefined for negative char values.
        return std::all_of(d.begin(), d.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    };
    if (dot == std::string_view::npos) return digits(rest);
    return digits(rest.substr(0, dot)) && rest.size() > dot + 1 && digits(rest.substr(dot + 1));
}

// A usage error on its way to parse(), which adds the usage line of the level reached.
struct Failure {
    std::string message;
};
// Thrown as soon as a help option is met, so later words are not looked at and missing or
// unrecognised arguments, reported only by finish(), do not get in its way.
struct HelpRequested {};

// Reads the words of one level from `begin` on, storing values as it goes. It holds references to
// the level, the words and the Args, so all three must outlive it. Call run() first, then
// finish().
class LevelParser {
public:
    LevelParser(const Level& level, const std::vector<std::string>& words, std::size_t begin, Args& args)
        : level_(level), words_(words), i_(begin), args_(args) {}

    // Parses the level's words; for the root, stops at the sub-command and returns its index.
    std::optional<std::size_t> run() {
        bool only_positionals = false;
        while (i_ < words_.size()) {
            const std::string& w = words_[i_];
            // Only the first "--" is a separator; a second one is an ordinary word. The state is
            // local to this level: in `tavik -- env -p` the sub-command's parser still reads -p as
            // an option.
            if (!only_positionals && w == "--") {
                only_positionals = true;
                ++i_;
                continue;
            }
            if (!only_positionals && looks_like_option(w)) {
                option_word(w);
                continue;
            }
            if (level_.name.empty()) return i_;  // the sub-command
            // No sub-command takes plain words. The stray one is kept for finish() instead of
            // ending the parse, so a later -h still shows help.
            unrecognised_.push_back(w);
            ++i_;
        }
        return std::nullopt;
    }

    // After run(): the level's own checks.
    void finish() const {
        // Missing options are reported before unrecognised words: `tavik debug foo` complains
        // about -i/--cam-id, not about foo.
        std::vector<std::string> missing;
        for (const auto& o : level_.options) {
            if (o.required && !given_.count(o.field)) missing.push_back(option_names(o));
        }
        if (!missing.empty())
            throw Failure{fmt::format("the following arguments are required: {}", fmt::join(missing, ", "))};
        if (!unrecognised_.empty())
            throw Failure{fmt::format("unrecognized arguments: {}", fmt::join(unrecognised_, " "))};
    }

private:
    // An option word of this level, or an unknown one (anything else starting with '-').
    bool looks_like_option(std::string_view w) const {
        // A lone "-" is a plain word. The order of the tests below matters: exact names first,
        // then numbers, then shortened or joined forms.
        if (w.size() < 2 || w[0] != '-') return false;
        if (find(w)) return true;
        if (negative_number(w)) return false;
        const auto eq = w.find('=');
        if (w.substr(0, 2) == "--" && !prefix_matches(w.substr(0, eq)).empty()) return true;
        // A joined value may contain spaces, so "-tmy tag" is still option -t; this must come
        // before the space test below.
        if (w[1] != '-' && find(w.substr(0, 2))) return true;
        // An unknown word with a dash counts as an option unless it contains a space; with one it
        // is taken as a value.
        return w.find(' ') == std::string_view::npos;
    }

    // Exact match on either name; nullptr when the level has no such option.
    const Option* find(std::string_view name) const {
        for (const auto& o : level_.options) {
            if (o.short_name == name || o.long_name == name) return &o;
        }
        return nullptr;
    }

    // For `env`, "--en" matches both --env-file and --encrypt, while "--enc" matches only the
    // latter.
    std::vector<const Option*> prefix_matches(std::string_view prefix) const {
        std::vector<const Option*> out;
        for (const auto& o : level_.options) {
            if (o.long_name.substr(0, prefix.size()) == prefix) out.push_back(&o);
        }
        return out;
    }

    void option_word(const std::string& w) {
        // Step past the option first: use() takes the option's values from i_ on.
        ++i_;
        std::optional<std::string> explicit_value;
        const Option* o = nullptr;
        if (w.substr(0, 2) == "--") {
            const auto eq = w.find('=');
            const std::string name = w.substr(0, eq);
            // Split at the first "=" only, so "--set=A=B" carries the value "A=B". "--tag="
            // carries an empty value, which is not the same as none.
            if (eq != std::string::npos) explicit_value = w.substr(eq + 1);
            // An exact name wins before prefixes are tried, so it can't be ambiguous even if a
            // longer option starts with it.
            o = find(name);
            if (!o) {
                const auto matches = prefix_matches(name);
                if (matches.size() > 1) {
                    std::vector<std::string_view> names;
                    for (const auto* m : matches) names.push_back(m->long_name);
                    throw Failure{fmt::format("ambiguous option: {} could match {}", name, fmt::join(names, ", "))};
                }
                if (matches.size() == 1) o = matches.front();
            }
            if (!o) {
                unrecognised_.push_back(w);
                return;
            }
            use(*o, explicit_value);
            return;
        }
        // A short option: "-x", "-xVALUE", "-x=VALUE", or flags grouped as "-vh".
        std::string rest = w;
        o = find(rest.substr(0, 2));
        if (!o) {
            unrecognised_.push_back(w);
            return;
        }
        // Each pass handles one letter. "-vtcam" first sets the version flag, continues as "-tcam"
        // and ends with the tag "cam"; "-vh" ends in the help request.
        for (;;) {
            const std::string tail = rest.substr(2);
            const bool takes_value = o->kind == Kind::Value || o->kind == Kind::Values;
            if (tail.empty()) {
                use(*o, std::nullopt);
                return;
            }
            // An option that takes a value swallows the whole tail. "-v=1" also ends up here, so
            // that use() refuses the value given to a flag.
            if (takes_value || tail[0] == '=') {
                use(*o, tail[0] == '=' ? tail.substr(1) : tail);
                return;
            }
            use(*o, std::nullopt);  // a flag, and more grouped options follow
            rest = "-" + tail;
            const Option* next = find(rest.substr(0, 2));
            if (!next)
                throw Failure{fmt::format("argument {}: ignored explicit argument {}", option_names(*o),
                                          py_quote(tail))};
            o = next;
        }
    }

    // Whether the word at this index may be consumed as a value. A value that looks like an option
    // has to be joined, as in "--tag=-x".
    bool value_word(std::size_t at) const {
        return at < words_.size() && words_[at] != "--" && !looks_like_option(words_[at]);
    }

    void use(const Option& o, const std::optional<std::string>& explicit_value) {
        std::vector<std::string> values;
        switch (o.kind) {
            case Kind::Help:
            case Kind::Flag:
                if (explicit_value)
                    throw Failure{fmt::format("argument {}: ignored explicit argument {}", option_names(o),
                                              py_quote(*explicit_value))};
                // Comes after the value check, so "--help=1" is a usage error and not a help
                // request.
                if (o.kind == Kind::Help) throw HelpRequested{};
                break;
            case Kind::Value:
                if (explicit_value) {
                    values.push_back(*explicit_value);
                } else if (value_word(i_)) {
                    values.push_back(words_[i_++]);
                } else {
                    throw Failure{fmt::format("argument {}: expected one argument", option_names(o))};
                }
                break;
            case Kind::Values:
                // A joined value is the only one taken: in "--set=A=1 B=2" the second word is left
                // over and ends up unrecognised.
                if (explicit_value) {
                    values.push_back(*explicit_value);
                } else {
                    while (value_word(i_)) values.push_back(words_[i_++]);
                    if (values.empty())
                        throw Failure{fmt::format("argument {}: expected at least one argument", option_names(o))};
                }
                break;
        }
        given_.insert(o.field);
        store(o.field, std::move(values));
    }

    // Plain assignment makes the last of a repeated option count. That holds for whole lists too:
    // "-s A=1 -s B=2" keeps only B=2. at(0) relies on use() having collected exactly one value for
    // each Value option.
    void store(Field field, std::vector<std::string> values) {
        switch (field) {
            case Field::None: break;
            case Field::Version: args_.version = true; break;
            case Field::Tag: args_.tag = values.at(0); break;
            case Field::CamId: args_.cam_id = values.at(0); break;
            case Field::ModelPath: args_.model_path = values.at(0); break;
            case Field::PrintEnv: args_.print_env = true; break;
            case Field::Set: args_.set = std::move(values); break;
            case Field::EnvFile: args_.env_file = values.at(0); break;
            case Field::Encrypt: args_.encrypt = values.at(0); break;
            case Field::Prompt: args_.prompt_and_set_env_vars = true; break;
            case Field::ExposeUi: args_.expose_ui = true; break;
        }
    }

    const Level& level_;
    const std::vector<std::string>& words_;
    std::size_t i_;
    Args& args_;
    // Required options are checked against this and not against Args, where an explicitly empty
    // "--cam-id=" would look the same as one not given.
    std::set<Field> given_;
    std::vector<std::string> unrecognised_;
};

// Leaves `args` absent, which tells the caller not to run a command.
ParseResult error(const Level& level, const std::string& message) {
    ParseResult r;
    r.status = 2;
    r.err = fmt::format("{}\n{}: error: {}\n", usage(level), prog(level), message);
    return r;
}

}  // namespace

ParseResult parse(const std::vector<std::string>& words) {
    Args args;
    // The level whose usage or help is shown. It moves on only once the sub-command is known, so
    // an invalid name is reported with the root's usage.
    const Level* level = &root();
    try {
        LevelParser top(root(), words, 0, args);
        const auto at = top.run();
        // Root errors come before anything of the sub-command: `tavik --bad ui -h` reports --bad
        // and shows no help.
        top.finish();
        if (at) {
            const std::string& name = words[*at];
            const auto& all = commands();
            // Sub-commands must be spelled in full; only long options may be shortened.
            const auto it = std::find_if(all.begin(), all.end(), [&](const Level& c) { return c.name == name; });
            if (it == all.end()) {
                std::vector<std::string> quoted;
                for (const auto& c : all) quoted.push_back(py_quote(c.name));
                throw Failure{fmt::format("argument command: invalid choice: {} (choose from {})", py_quote(name),
                                          fmt::join(quoted, ", "))};
            }
            level = &*it;
            args.command = name;
            LevelParser sub(*it, words, *at + 1, args);
            sub.run();
            sub.finish();
        }
    } catch (const HelpRequested&) {
        ParseResult r;
        r.out = help(*level);
        return r;
    } catch (const Failure& f) {
        return error(*level, f.message);
    }
    // Also reached without a sub-command; `command` is then absent and the caller decides what
    // that means.
    ParseResult r;
    r.args = std::move(args);
    return r;
}

}  // namespace tavik::cli
