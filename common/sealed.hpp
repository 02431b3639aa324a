#pragma once
// Sealed setting values: secrets are kept in the settings file encrypted under a random key of
// this machine, never in the clear. A sealed text is "enc:v1:" followed by the base64 of a
// fresh nonce and the authenticated ciphertext (libsodium secretbox). The machine key is 32
// random bytes in a file that only its owner (root) can read, made on first use; no key is
// built into the program and nothing is derived from a password.
#include <filesystem>
#include <string>
#include <string_view>

namespace tavik::sealed {

inline constexpr std::string_view kPrefix = "enc:v1:";

// True when `value` has the sealed form's prefix (it may still fail to open).
bool is_sealed(std::string_view value);

// Seals `plain` under the key at `key_path`, creating the key (mode 0600, its folder 0700)
// when there is none. Throws ConfigError when the key can be neither read nor made.
std::string seal(std::string_view plain, const std::filesystem::path& key_path);

// Opens a sealed text. Throws ConfigError when the key cannot be read, or when the text is
// malformed or was not sealed under this key (tampered, or from another machine).
std::string open(std::string_view text, const std::filesystem::path& key_path);

}  // namespace tavik::sealed
