#pragma once
// A reader of small fixed-format texts (dates, times, zone rules), one character at a time.
#include <cstddef>
#include <string_view>

namespace tavik {

struct Cursor {
    std::string_view s;
    std::size_t i = 0;

    bool done() const { return i == s.size(); }
    char peek() const { return done() ? '\0' : s[i]; }
    bool take(char c) {
        if (peek() != c) return false;
        ++i;
        return true;
    }
    // Exactly `n` digits.
    bool digits(int n, int& out) {
        out = 0;
        for (int k = 0; k < n; ++k) {
            if (done() || s[i] < '0' || s[i] > '9') return false;
            out = out * 10 + (s[i++] - '0');
        }
        return true;
    }
    // One to `max` digits, as many as there are.
    bool digits_upto(int max, int& out) {
        std::size_t start = i;
        out = 0;
        while (!done() && s[i] >= '0' && s[i] <= '9' && static_cast<int>(i - start) < max)
            out = out * 10 + (s[i++] - '0');
        return i > start;
    }
};

}  // namespace tavik
