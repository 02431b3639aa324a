/*
 * Draws 16 bytes from the kernel's random source, stamps the UUID version and variant bits into
 * them and writes them as lower-case hex, with or without hyphens.
 */
#include "common/ids.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include "common/errors.hpp"

namespace tavik {
namespace {

std::string uuid4_text(bool hyphens) {
    std::array<unsigned char, 16> b{};
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // continues from `got`.
    while (got < b.size()) {
        const ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error("no random bytes for a UUID");
        }
        got += static_cast<std::size_t>(n);
    }
    // Only the high bits change: 0xab becomes 0x4b here, and 0xff would become 0xbf below.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC variant
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 0x0f]);
    }
    return out;
}

}  // namespace

std::string uuid4() { return uuid4_text(true); }
std::string uuid4_hex() { return uuid4_text(false); }

}  // namespace tavik
