/*
 * Encrypts values with a machine key kept in a file, and decrypts them again. A sealed value is
 * kPrefix followed by the base64 of nonce, authentication tag and ciphertext, in that order. Both
 * directions get the key from load_key, which initialises libsodium, turns core dumps off and then
 * serves the key from a per-path cache that threads share under one mutex. Only sealing may create
 * a missing key file; opening reports it as an error, since a new key could not open an old value.
 */
#include "common/sealed.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/coredump.hpp"
#include "common/errors.hpp"
#include "common/privatefile.hpp"
#include "common/unique_fd.hpp"

namespace tavik::sealed {

namespace {

using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

void ensure_sodium() {
    // A static initialiser runs once even when threads race. sodium_init also succeeds, with 1,
    // when the library was already initialised.
    static const int ready = sodium_init();
    if (ready < 0) throw ConfigError("the cryptography library cannot be initialised");
}

std::mutex& key_lock() {
    static std::mutex m;
    return m;
}
// Keys already read, by path: a value is opened on every read of its setting.
std::map<std::string, Key>& key_cache() {
    static std::map<std::string, Key> cache;
    return cache;
}

// The key at `path`, or nullopt when there is no file there.
std::optional<Key> read_key(const std::filesystem::path& path) {
    // Without waiting: a FIFO in place of the key would block the open until a writer came.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    const int fd = file.get();
    if (fd < 0) {
        // Only a missing file may lead to a new key. A symbolic link, refused by O_NOFOLLOW, or a
        // permission error throws, so the caller does not mistake it for absence.
        if (errno == ENOENT) return std::nullopt;
        throw ConfigError(fmt::format("cannot read the machine key {}: {}", path.string(), std::strerror(errno)));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(sizeof(Key)))
        throw ConfigError(fmt::format("the machine key {} is not a {}-byte file", path.string(), sizeof(Key)));
    privatefile::warn_if_exposed(path, st, "machine key");
    Key key{};
    std::size_t got = 0;
    while (got < key.size()) {
        const ssize_t n = ::read(fd, key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR) continue;
        // Zero means that the file got shorter after the size test.
        if (n <= 0) throw ConfigError(fmt::format("cannot read the machine key {}", path.string()));
        got += static_cast<std::size_t>(n);
    }
    return key;
}

Key load_key(const std::filesystem::path& path, bool create) {
    ensure_sodium();
    coredump::disable();
    std::lock_guard guard(key_lock());
    auto& cache = key_cache();
    // A key file replaced later goes unnoticed by this process, as entries are not dropped.
    if (const auto it = cache.find(path.string()); it != cache.end()) return it->second;
    auto key = read_key(path);
    if (!key) {
        if (!create)
            throw ConfigError(fmt::format("a setting is encrypted but there is no machine key {}", path.string()));
        privatefile::make_private_dir(path.parent_path());
        Key fresh{};
        randombytes_buf(fresh.data(), fresh.size());
        const std::string_view bytes(reinterpret_cast<const char*>(fresh.data()), fresh.size());
        // A false result needs no handling, because the key is read back below: when two processes
        // race, both end up with the one that got its file in first. A value sealed with the
        // loser's `fresh` could not be opened later.
        privatefile::write(path, bytes, privatefile::Mode::CreateOnly);
        sodium_memzero(fresh.data(), fresh.size());
        // Another process may have made it first: use whichever key is on disk.
        key = read_key(path);
        if (!key) throw ConfigError(fmt::format("cannot create the machine key {}", path.string()));
    }
    cache[path.string()] = *key;
    return *key;
}

std::string base64(const unsigned char* data, std::size_t size) {
    // This length counts the closing zero byte, which the resize below cuts off: 45 bytes need 61
    // here and give 60 characters.
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

}  // namespace

// Looks at the prefix alone, so true does not mean that the value will open. substr clamps, so a
// short text is no error.
bool is_sealed(std::string_view value) { return value.substr(0, kPrefix.size()) == kPrefix; }

std::string seal(std::string_view plain, const std::filesystem::path& key_path) {
    Key key = load_key(key_path, true);
    // The overhead is 24 + 16 bytes: a 5-byte text gives a 45-byte box.
    std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
    unsigned char* nonce = box.data();
    // Each call needs a fresh nonce, as reusing one under the same key breaks the encryption. It
    // is no secret and travels at the front of the box for open() to use.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce, key.data());
    sodium_memzero(key.data(), key.size());
    return std::string(kPrefix) + base64(box.data(), box.size());
}

std::string open(std::string_view text, const std::filesystem::path& key_path) {
    if (!is_sealed(text)) throw ConfigError("not an encrypted value");
    const std::string_view encoded = text.substr(kPrefix.size());
    // libsodium takes no null buffer, which an empty vector's data() may be.
    if (encoded.empty()) throw ConfigError("an encrypted value is malformed");
    // Decoded base64 is shorter than its text, so this size suffices.
    std::vector<unsigned char> box(encoded.size());
    std::size_t size = 0;
    // With a null end pointer, characters left over after the base64 count as a failure. The size
    // test also keeps the subtractions below from wrapping.
    if (sodium_base642bin(box.data(), box.size(), encoded.data(), encoded.size(), nullptr, &size, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        size < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        throw ConfigError("an encrypted value is malformed");
    Key key = load_key(key_path, false);
    std::string plain(size - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
    const int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                              box.data() + crypto_secretbox_NONCEBYTES,
                                              size - crypto_secretbox_NONCEBYTES, box.data(), key.data());
    sodium_memzero(key.data(), key.size());
    // The tag is verified as part of opening, so a wrong key and an altered value both end here.
    if (rc != 0)
        throw ConfigError(fmt::format("an encrypted value does not open with the machine key {}", key_path.string()));
    return plain;
}

}  // namespace tavik::sealed
