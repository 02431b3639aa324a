// The `env` sub-command and the operator password in front of it.
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "cli/main.hpp"
#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/privatefile.hpp"
#include "common/sealed.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"

namespace tavik::cli {

namespace {

// Guessing the password takes at least this long per try.
constexpr std::chrono::seconds kRefusalDelay{1};

// The tag whose settings `env` stores: --tag when given and not empty, else "default".
std::string settings_tag() {
    const auto& tag = args().tag;
    return tag && !tag->empty() ? *tag : std::string("default");
}

// Zeroed when it goes: a typed password lives no longer than it must.
struct Secret {
    std::string text;
    // The optimiser may drop a plain memset on a dying object, but not sodium_memzero. It wipes
    // size() bytes of the current buffer, so the text must not be shortened or reallocated while
    // it holds a password.
    ~Secret() { sodium_memzero(text.data(), text.size()); }
};

// SHA-256 gives 32 bytes, hence exactly 64 hex digits. Both letter cases pass; the caller lowers
// them, and relies on this length for its comparison.
bool is_hex_digest(std::string_view s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// The form of the stored value picks the check. An Argon2id string carries its own salt and cost
// limits, so verifying needs nothing but that string and the typed text. sodium_init must have
// succeeded before this is called.
bool matches(const std::string& stored, const std::string& typed) {
    if (stored.rfind(crypto_pwhash_STRPREFIX, 0) == 0)
        return crypto_pwhash_str_verify(stored.c_str(), typed.data(), typed.size()) == 0;
    if (is_hex_digest(stored)) {
        // An unsalted SHA-256 digest, as older set-ups store it: compared in constant time.
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(typed.data()), typed.size());
        char hex[crypto_hash_sha256_BYTES * 2 + 1];
        sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
        // sodium_bin2hex writes lower-case digits, so a digest stored as "AB…" would never match
        // without this. want.size() is 64 here, which leaves the closing NUL of hex out of the
        // comparison.
        const std::string want = text::ascii_lower(stored);
        const bool same = sodium_memcmp(hex, want.data(), want.size()) == 0;
        if (same)
            console::print(console::Colour::Yellow,
                           "[!] The operator password is stored as an unsalted SHA-256 digest. Remove "
                           "OPERATOR_PASSWORD_DIGEST from the settings file and run `tavik env` as root to "
                           "store it as Argon2id.");
        return same;
    }
    // No typed password could match such a value, so it is reported as a configuration error
    // rather than as a wrong password.
    throw ConfigError("setting OPERATOR_PASSWORD_DIGEST is neither an Argon2id string nor a SHA-256 digest");
}

// Root chooses the operator password where none is configured yet.
void choose_password() {
    // A settings file this user may not read may well hold one.
    require_readable_settings();
    // Reached only once the settings file is known not to be unreadable. Other users are turned
    // away before any prompt.
    if (::geteuid() != 0) {
        console::print(console::Colour::Red,
                       "[-] No operator password is configured. Run `tavik env` as root to choose one.");
        throw ProcessExit{1};
    }
    console::print(console::Colour::Cyan, "[*] No operator password is configured yet: choose one.");
    Secret first{terminal::read_line("New password: ", false)};
    Secret second{terminal::read_line("Repeat the password: ", false)};
    // Nothing has been stored at this point, so an empty or mistyped password leaves the settings
    // as they were.
    if (first.text.empty() || first.text != second.text) {
        console::print(console::Colour::Red,
                       first.text.empty() ? "[-] The password is empty." : "[-] The passwords differ.");
        // Leaving by an exception lets unwinding run both Secret destructors; std::exit would skip
        // them.
        throw ProcessExit{1};
    }
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) throw Error("the cryptography library cannot be initialised");
    // crypto_pwhash_STRBYTES counts the closing NUL, so the array can be turned into a std::string
    // directly. The cost limits are written into the string, and changing the constants below
    // leaves hashes already stored verifiable.
    char hashed[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hashed, first.text.data(), first.text.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw Error("cannot hash the password (out of memory)");
    Settings::set_env_vars({{"OPERATOR_PASSWORD_DIGEST", std::string(hashed)}}, settings_tag());
}

}  // namespace

// Only the Unreadable status stops the command, with the error number of the read in the message.
// With any other status this returns silently and the caller carries on.
void require_readable_settings() {
    const std::string file = Settings::env_file();
    if (const auto contents = privatefile::read(file); contents.status == privatefile::Contents::Unreadable) {
        console::print(console::Colour::Red,
                       fmt::format("[-] The settings file {} cannot be read by this user ({}). Run `tavik env` as "
                                   "root.",
                                   file, std::strerror(contents.error)));
        throw ProcessExit{1};
    }
}

bool operator_password_accepted() {
    // A setting of nothing but blanks counts as no password.
    const std::string stored = text::strip(Settings::OPERATOR_PASSWORD_DIGEST());
    if (stored.empty()) {
        // Every failure in there leaves by an exception, so returning means a password was chosen
        // and stored. The user who just typed it twice is not asked again.
        choose_password();
        return true;
    }
    if (sodium_init() < 0) throw Error("the cryptography library cannot be initialised");
    Secret typed{terminal::read_line("Enter your password: ", false)};
    if (matches(stored, typed.text)) return true;
    // Only a refused try waits; an accepted one has already returned.
    std::this_thread::sleep_for(kRefusalDelay);
    return false;
}

// Splits at the first '=', so "A=b=c" gives the name "A" and the value "b=c". The name is stripped
// but the value is kept as typed: "X=True" becomes the boolean true, while "X= true" stays text
// because of its blank.
std::pair<std::string, EnvValue> parse_var(std::string_view s) {
    const auto eq = s.find('=');
    // Without an '=' eq is npos, so substr takes the whole item as the name, and the next line
    // pairs it with an empty text.
    std::string key = text::strip(s.substr(0, eq));
    if (eq == std::string_view::npos) return {std::move(key), std::string()};
    std::string value(s.substr(eq + 1));
    const std::string lower = text::ascii_lower(value);
    if (lower == "true") return {std::move(key), true};
    if (lower == "false") return {std::move(key), false};
    return {std::move(key), std::move(value)};
}

// Keeps one entry per name, in the order names first appear, with the last value given: "A=1",
// "B=2", "A=3" gives A=3, then B=2. An absent list gives no assignments.
EnvVarAssignments parse_vars(const std::optional<std::vector<std::string>>& items) {
    EnvVarAssignments out;
    if (!items) return out;
    for (const auto& item : *items) {
        auto [key, value] = parse_var(item);
        // Names are compared after parse_var has stripped them, so "A =1" and "A=2" are the same
        // setting.
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == key; });
        if (it != out.end()) {
            it->second = std::move(value);
        } else {
            out.emplace_back(std::move(key), std::move(value));
        }
    }
    return out;
}

// One action runs per call, and the order of the tests decides which: when printing and setting
// are both asked for, only the printing happens. With no option that applies, it does nothing.
void env_command() {
    const Args& a = args();
    const std::string tag = settings_tag();
    if (a.print_env) {
        Settings::print_env_vars();
    } else if (a.set) {
        // Comes before the parsing and the warnings, so a user without the rights gets no further.
        require_root();
        const EnvVarAssignments vars = parse_vars(a.set);
        for (const auto& [name, value] : vars) {
            const auto* v = std::get_if<std::string>(&value);
            // Warns only about a secret given as plain, non-empty text; booleans, empty values and
            // already sealed texts pass quietly. The warning doesn't stop the value from being
            // stored below.
            if (Settings::is_secret(name) && v && !v->empty() && !sealed::is_sealed(*v))
                console::print(console::Colour::Yellow,
                               fmt::format("[!] {} was typed on the command line, where the shell history and "
                                           "process listings keep it; `tavik env -a` asks for it without echo.",
                                           name));
        }
        Settings::set_env_vars(vars, tag);
    } else if (a.encrypt && !a.encrypt->empty()) {
        // "-" reads the text at the terminal, so it never stands on the command line.
        if (*a.encrypt != "-")
            console::print(console::Colour::Yellow,
                           "[!] The text to encrypt was typed on the command line, where the shell history and "
                           "process listings keep it; `tavik env -e -` asks for it without echo.");
        Secret plain{*a.encrypt == "-" ? terminal::read_line("Text to encrypt: ", false) : *a.encrypt};
        console::print(Settings::encrypt(plain.text));
    } else if (a.env_file && !a.env_file->empty()) {
        // Accepted, and nothing to do.
    } else if (a.prompt_and_set_env_vars) {
        Settings::ask_and_encrypt_env_vars(tag);
    }
}

}  // namespace tavik::cli
