/*
 * Writes a JSON value as text in the style of Python's json.dumps, by one recursive walk that
 * appends to a single string. Scalars are formatted in place, while arrays and objects call back
 * into the walk for their items. Strings are decoded from UTF-8 and leave as ASCII with escapes,
 * and floats are rebuilt from their shortest digits, because the C++ notation differs from
 * Python's.
 */
#include "tests/support/python_json.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include <fmt/core.h>

namespace tavik::testing {

namespace {

std::string python_float(double d) {
    if (d != d) return "NaN";
    if (d == std::numeric_limits<double>::infinity()) return "Infinity";
    if (d == -std::numeric_limits<double>::infinity()) return "-Infinity";
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same double; 64
    // bytes are ample for that.
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, r.ptr);  // shortest digits: "-1.2345e+02"
    std::string sign;
    if (sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    const auto e = sci.find('e');
    std::string digits = sci.substr(0, e);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    const int exp = std::stoi(sci.substr(e + 1));
    // Python changes to exponent form below 1e-04 and from 1e+16 on. The exponent has at least two
    // digits: 1e-05, but 1e+100.
    if (exp < -4 || exp >= 16) {
        std::string m = digits.substr(0, 1);
        if (digits.size() > 1) m += "." + digits.substr(1);
        return sign + m + fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    }
    // 0.00012 has digits "12" and exponent -4, so three zeros follow the point.
    if (exp < 0) return sign + "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    const auto whole = static_cast<std::size_t>(exp + 1);
    // Digits that end before the point are padded, and ".0" keeps the value a float: 1e15 becomes
    // 1, fifteen zeros and ".0".
    if (digits.size() <= whole) return sign + digits + std::string(whole - digits.size(), '0') + ".0";
    return sign + digits.substr(0, whole) + "." + digits.substr(whole);
}

void python_string(const std::string& s, std::string& out) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::uint32_t cp = c;
        std::size_t len = 1;
        if (c >= 0xf0) {
            cp = c & 0x07u;
            len = 4;
        } else if (c >= 0xe0) {
            cp = c & 0x0fu;
            len = 3;
        } else if (c >= 0xc0) {
            cp = c & 0x1fu;
            len = 2;
        }
        // The size check keeps a sequence cut off at the end of the string from being read past
        // it.
        for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3fu);
        i += len;
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        if (cp < 0x20 || (cp > 0x7f && cp <= 0xffff)) {
            out += fmt::format("\\u{:04x}", cp);
        } else if (cp > 0xffff) {
            // Code points above 0xffff need a surrogate pair. For U+1F600, v is 0xf600: the upper
            // ten bits give d83d and the lower ten de00.
            const std::uint32_t v = cp - 0x10000;
            out += fmt::format("\\u{:04x}\\u{:04x}", 0xd800 + (v >> 10), 0xdc00 + (v & 0x3ff));
        } else {
            out += static_cast<char>(cp);
        }
    }
    out += '"';
}

// Appends to out without clearing it, which lets the nested calls build one text.
void python_json_into(const Record& v, std::string& out) {
    switch (v.type()) {
        case Record::value_t::null: out += "null"; return;
        case Record::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
        case Record::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
        // Unsigned values have their own case because those above the int64 maximum would not fit
        // the signed one.
        case Record::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
        case Record::value_t::number_float: out += python_float(v.get<double>()); return;
        case Record::value_t::string: python_string(v.get<std::string>(), out); return;
        case Record::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ", ";
                first = false;
                python_json_into(item, out);
            }
            out += ']';
            return;
        }
        case Record::value_t::object: {
            out += '{';
            bool first = true;
            // Members are written in the Record's own iteration order; nothing is sorted here.
            for (const auto& [k, item] : v.items()) {
                if (!first) out += ", ";
                first = false;
                python_string(k, out);
                out += ": ";
                python_json_into(item, out);
            }
            out += '}';
            return;
        }
        // Reached by kinds JSON has no notation for, such as binary values.
        default: throw std::invalid_argument("no JSON form for this value");
    }
}

}  // namespace

std::string python_json(const Record& value) {
    std::string out;
    python_json_into(value, out);
    return out;
}

}  // namespace tavik::testing
