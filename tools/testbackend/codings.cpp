/*
 * Turns bytes into the forms HTTP and JSON need, and back for base64 and percent escapes.
 * content_encode picks zlib or brotli by name and compresses the whole body in one call, while
 * parse_form splits a body first and leaves each piece to percent_decode. The functions share no
 * state beyond constant tables. Compression failures and bad base64 throw, but malformed percent
 * escapes pass through as they are.
 */
#include "tools/testbackend/codings.hpp"

#include <array>
#include <stdexcept>

#include <brotli/encode.h>
#include <zlib.h>

namespace tavik::testbackend {
namespace {

// window_bits 15 gives a zlib stream, 15 + 16 a gzip member.
std::string zlib_compress(std::string_view body, int window_bits) {
    // Zeroed so that zlib finds null allocator fields and uses its own allocator.
    z_stream zs{};
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("zlib: deflateInit2 failed");
    // deflateBound needs the initialised stream, as the bound depends on its settings. Room for
    // the whole result lets a single Z_FINISH call complete.
    std::string out(deflateBound(&zs, static_cast<uLong>(body.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    zs.avail_in = static_cast<uInt>(body.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    // Freed before the result is checked, so the throw below does not leak the stream's memory.
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("zlib: deflate did not finish");
    return out;
}

std::string brotli_compress(std::string_view body) {
    // `size` goes in as the buffer's capacity and comes back as the bytes written. The bound is 0
    // when it would not fit a size_t, hence the fallback.
    std::size_t size = BrotliEncoderMaxCompressedSize(body.size());
    if (size == 0) size = body.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               body.size(), reinterpret_cast<const uint8_t*>(body.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        throw std::runtime_error("brotli: compression failed");
    out.resize(size);
    return out;
}

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Keep these names in step with the ones content_encode accepts.
bool known_coding(std::string_view coding) {
    return coding == "gzip" || coding == "deflate" || coding == "br";
}

std::string content_encode(std::string_view body, std::string_view coding) {
    if (coding == "gzip") return zlib_compress(body, 15 + 16);
    if (coding == "deflate") return zlib_compress(body, 15);
    if (coding == "br") return brotli_compress(body);
    throw std::invalid_argument("unknown content coding '" + std::string(coding) + "'");
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap round for bodies under two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += kBase64[v & 63];
    }
    // One or two bytes left are padded with zero bits to a full group: "M" (77) gives indexes 19
    // and 16, so "TQ==", and "Ma" gives "TWE=".
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Collects six bits per character and emits a byte once eight are there. For "TQ==", 19 and 16
// make 1232 in 12 bits; shifting out the low 4 gives 77, "M", and those 4 padding bits are
// dropped. Reading ends at the first "=", line breaks are skipped, and old high bits in acc do no
// harm because of the mask.
std::string base64_decode(std::string_view text) {
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        if (c == '\n' || c == '\r') continue;
        const auto pos = kBase64.find(c);
        if (pos == std::string_view::npos) throw std::invalid_argument("invalid base64 text");
        acc = (acc << 6) | static_cast<unsigned>(pos);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

std::string percent_decode(std::string_view s, bool plus_as_space) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // An escape that is cut short or not hex, such as "%4" or "%zz", is copied literally. A
        // decoded "%2B" skips the plus rule below, so it stays a "+".
        if (c == '%' && i + 2 < s.size()) {
            const int hi = hex_value(s[i + 1]);
            const int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += (plus_as_space && c == '+') ? ' ' : c;
    }
    return out;
}

std::string percent_encode(std::string_view s, std::string_view safe) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : s) {
        // Unsigned, so that a byte such as 0xC3 indexes kHex with 12 and 3 and not with a negative
        // number.
        const auto u = static_cast<unsigned char>(c);
        const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~' ||
                          safe.find(c) != std::string_view::npos;
        if (keep) {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

Pairs parse_form(std::string_view body) {
    Pairs pairs;
    if (body.empty()) return pairs;
    std::size_t start = 0;
    while (start <= body.size()) {
        auto end = body.find('&', start);
        if (end == std::string_view::npos) end = body.size();
        const auto item = body.substr(start, end - start);
        // Split before decoding, so an escaped "&" or "=" stays part of its name or value. Only
        // the first "=" counts: "a=b=c" is "a" with "b=c".
        const auto eq = item.find('=');
        if (eq == std::string_view::npos)
            pairs.emplace_back(percent_decode(item, true), "");
        else
            pairs.emplace_back(percent_decode(item.substr(0, eq), true),
                               percent_decode(item.substr(eq + 1), true));
        // After the last item this passes body.size() and ends the loop. A trailing "&" leaves
        // start equal to the size, so "a=1&" also yields a pair of two empty texts.
        start = end + 1;
    }
    return pairs;
}

}  // namespace tavik::testbackend
