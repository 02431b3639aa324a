/*
 * Converts UTF-8 text to code points and back, upper-cases it, and turns carriage returns into
 * line feeds. Upper-casing works on whole code points: the text is decoded, each one is mapped
 * through a table, a computed Greek range or the C library, in that order, and the result is
 * encoded again. Newline handling stays on raw bytes and needs no decoding, since CR and LF bytes
 * never occur inside a multi-byte UTF-8 sequence. The only state kept between calls is one locale
 * handle, created on first use.
 */
#include "backend/unicode.hpp"

#include <clocale>
#include <wctype.h>
#include <locale.h>

#include <algorithm>
#include <array>
#include <utility>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace tavik::unicode {

namespace {

// The size of the code point picks one to four bytes: the lead byte takes the top bits, each
// following byte six more. U+00DF gives 0xC3 (0xC0 | 3) and 0x9F (0x80 | 0x1F).
void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The unconditional multi-character upper-case mappings of the Unicode special casing data
// (Unicode 14); every other character maps one to one, which the C library's UTF-8 locale
// knows.
struct Special {
    char32_t from;
    std::array<char32_t, 3> to;  // zero-terminated when shorter
};
// Searched linearly by upper, so the order of entries carries no meaning. U+1F80..U+1FAF is absent
// because greek_iota computes it.
constexpr Special kSpecial[] = {
    {0x00DF, {0x53, 0x53}},          {0x0149, {0x2BC, 0x4E}},         {0x01F0, {0x4A, 0x30C}},
    {0x0390, {0x399, 0x308, 0x301}}, {0x03B0, {0x3A5, 0x308, 0x301}}, {0x0587, {0x535, 0x552}},
    {0x1E96, {0x48, 0x331}},         {0x1E97, {0x54, 0x308}},         {0x1E98, {0x57, 0x30A}},
    {0x1E99, {0x59, 0x30A}},         {0x1E9A, {0x41, 0x2BE}},         {0x1F50, {0x3A5, 0x313}},
    {0x1F52, {0x3A5, 0x313, 0x300}}, {0x1F54, {0x3A5, 0x313, 0x301}}, {0x1F56, {0x3A5, 0x313, 0x342}},
    {0x1FB2, {0x1FBA, 0x399}},       {0x1FB3, {0x391, 0x399}},        {0x1FB4, {0x386, 0x399}},
    {0x1FB6, {0x391, 0x342}},        {0x1FB7, {0x391, 0x342, 0x399}}, {0x1FBC, {0x391, 0x399}},
    {0x1FC2, {0x1FCA, 0x399}},       {0x1FC3, {0x397, 0x399}},        {0x1FC4, {0x389, 0x399}},
    {0x1FC6, {0x397, 0x342}},        {0x1FC7, {0x397, 0x342, 0x399}}, {0x1FCC, {0x397, 0x399}},
    {0x1FD2, {0x399, 0x308, 0x300}}, {0x1FD3, {0x399, 0x308, 0x301}}, {0x1FD6, {0x399, 0x342}},
    {0x1FD7, {0x399, 0x308, 0x342}}, {0x1FE2, {0x3A5, 0x308, 0x300}}, {0x1FE3, {0x3A5, 0x308, 0x301}},
    {0x1FE4, {0x3A1, 0x313}},        {0x1FE6, {0x3A5, 0x342}},        {0x1FE7, {0x3A5, 0x308, 0x342}},
    {0x1FF2, {0x1FFA, 0x399}},       {0x1FF3, {0x3A9, 0x399}},        {0x1FF4, {0x38F, 0x399}},
    {0x1FF6, {0x3A9, 0x342}},        {0x1FF7, {0x3A9, 0x342, 0x399}}, {0x1FFC, {0x3A9, 0x399}},
    {0xFB00, {0x46, 0x46}},          {0xFB01, {0x46, 0x49}},          {0xFB02, {0x46, 0x4C}},
    {0xFB03, {0x46, 0x46, 0x49}},    {0xFB04, {0x46, 0x46, 0x4C}},    {0xFB05, {0x53, 0x54}},
    {0xFB06, {0x53, 0x54}},          {0xFB13, {0x544, 0x546}},        {0xFB14, {0x544, 0x535}},
    {0xFB15, {0x544, 0x53B}},        {0xFB16, {0x54E, 0x546}},        {0xFB17, {0x544, 0x53D}},
};

// U+1F80..U+1FAF: Greek letters with ypogegrammeni upper-case to the capital without it
// followed by IOTA; each block of 16 maps onto one block of 8 capitals.
bool greek_iota(char32_t c, std::u32string& out) {
    if (c < 0x1F80 || c > 0x1FAF) return false;
    static constexpr char32_t base[] = {0x1F08, 0x1F28, 0x1F68};
    // Masking with 7 drops the bit that separates the two halves of a block of 16, so U+1F95 and
    // U+1F9D both give 0x1F28 + 5 = U+1F2D.
    out += base[(c - 0x1F80) / 16] + (c & 7);
    out += 0x399;
    return true;
}

// The handle is independent of the process's global locale and is never freed. If newlocale fails,
// the null result is kept too, and upper falls back to ASCII letters.
locale_t utf8_locale() {
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

}  // namespace

std::u32string decode(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        // Kept for the error message, because decode_utf8 moves i.
        const std::size_t at = i;
        const char32_t c = text::decode_utf8(utf8, i);
        if (c == text::kInvalidCodePoint) throw ValueError("text is not valid UTF-8 (byte " + std::to_string(at) + ")");
        out += c;
    }
    return out;
}

std::string encode(std::u32string_view cps) {
    std::string out;
    // A lower bound, one byte per code point; non-ASCII text makes the string grow.
    out.reserve(cps.size());
    for (char32_t c : cps) append(out, c);
    return out;
}

// Throws ValueError through decode when the input is not valid UTF-8.
std::string upper(std::string_view utf8) {
    const locale_t loc = utf8_locale();
    std::u32string out;
    for (char32_t c : decode(utf8)) {
        const auto* sp = std::find_if(std::begin(kSpecial), std::end(kSpecial),
                                      [c](const Special& s) { return s.from == c; });
        if (sp != std::end(kSpecial)) {
            for (char32_t t : sp->to) {
                // Skips the zero padding of shorter mappings, which would otherwise put NUL
                // characters into the result.
                if (t != 0) out += t;
            }
        } else if (!greek_iota(c, out)) {
            if (loc != static_cast<locale_t>(0)) {
                out += static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc));
            } else {
                // Without the locale, other characters pass unchanged, though the table and the
                // Greek range have already been applied.
                out += (c >= 'a' && c <= 'z') ? c - 32 : c;
            }
        }
    }
    return encode(out);
}

std::string normalise_newlines(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out += '\n';
            // Skips the LF of a CR LF pair so that it yields one line feed: "\r\r\n" becomes two,
            // not three. The bounds test covers a CR at the very end.
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace tavik::unicode
