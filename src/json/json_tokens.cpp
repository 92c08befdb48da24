// SPDX-License-Identifier: Apache-2.0
// JSON's tokens: blanks (and comments, where the grammar allows them), strings, numbers and
// literals, and what a reader asks of a string or number token.
#include "json_scan.hpp"
#include "json_scanner.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace json_scan {

namespace detail {

bool Scanner::skip_blanks() {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++pos_;
        } else if (c == '/' && grammar_.comments) {
            if (pos_ + 1 >= text_.size()) {
                return breaks_at(text_.size()); // the text ends in what may open a comment
            }
            if (text_[pos_ + 1] == '*') {
                const std::size_t close = text_.find("*/", pos_ + 2);
                if (close == std::string_view::npos) {
                    return breaks_at(text_.size());
                }
                pos_ = close + 2;
            } else if (text_[pos_ + 1] == '/') {
                const std::size_t close = text_.find_first_of("\r\n", pos_ + 2);
                pos_ = close == std::string_view::npos ? text_.size() : close + 1;
            } else {
                return breaks_at(pos_);
            }
        } else {
            break;
        }
    }
    return true;
}

// The four hex digits of a \u escape whose 'u' is at `at` - 1.
bool Scanner::unicode_escape(std::size_t at, unsigned& codePoint) {
    codePoint = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
        if (k >= text_.size()) {
            return breaks_at(text_.size());
        }
        const int digit = hex_value(text_[k]);
        if (digit < 0) {
            return breaks_at(k);
        }
        codePoint = codePoint * 16 + static_cast<unsigned>(digit);
    }
    return true;
}

bool Scanner::string_token(std::size_t& end) {
    const std::size_t start = pos_;
    std::size_t i = pos_ + 1;
    while (i < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[i]);
        if (c == '"') {
            end = i + 1;
            return true;
        }
        if (c < 0x20 && !grammar_.rawControls) {
            return breaks_at(i);
        }
        if (c != '\\') {
            ++i;
            continue;
        }
        if (i + 1 >= text_.size()) {
            return breaks_at(text_.size());
        }
        const char escape = text_[i + 1];
        if (escape != 'u') {
            if (std::string_view("\"\\/bfnrt").find(escape) == std::string_view::npos) {
                return breaks_at(i + 1);
            }
            i += 2;
            continue;
        }
        unsigned codePoint = 0;
        if (!unicode_escape(i + 2, codePoint)) {
            return false;
        }
        i += 6;
        if (grammar_.refuseLoneHighSurrogates && codePoint >= 0xD800 && codePoint <= 0xDBFF) {
            // The second half must follow as a \u escape; the pair is one escape.
            if (i >= text_.size() || (text_[i] == '\\' && i + 1 >= text_.size())) {
                return breaks_at(text_.size());
            }
            if (text_[i] != '\\' || text_[i + 1] != 'u') {
                return breaks_at(start);
            }
            if (!unicode_escape(i + 2, codePoint)) {
                return false;
            }
            i += 6;
        }
    }
    return breaks_at(text_.size());
}

bool Scanner::number_token(std::size_t& end) {
    const std::size_t start = pos_;
    const std::size_t n = text_.size();
    std::size_t i = pos_;
    // One digit at least, then as many as follow; false at a break (the text's end, or a byte
    // that cannot go on the number there).
    const auto digits = [this, &i, n] {
        if (i >= n) {
            return breaks_at(n);
        }
        if (!is_digit(text_[i])) {
            return breaks_at(i);
        }
        while (i < n && is_digit(text_[i])) {
            ++i;
        }
        return true;
    };
    // A number at the text's end may go on: only the whole text's single value is complete.
    const auto endsHere = [this, &i, n] { return i >= n && !open_.empty(); };
    if (text_[i] == '-') {
        ++i;
    }
    if (i < n && text_[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < n && text_[i] == '.') {
        ++i;
        if (!digits()) {
            return false;
        }
    }
    if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
        ++i;
        if (i < n && (text_[i] == '+' || text_[i] == '-')) {
            ++i;
        }
        if (!digits()) {
            return false;
        }
    }
    if (endsHere()) {
        return breaks_at(n);
    }
    if (grammar_.refuseHugeNumbers && beyond_double(text_.substr(start, i - start))) {
        return breaks_at(start);
    }
    end = i;
    return true;
}

bool Scanner::literal_token(std::size_t& end) {
    const char first = text_[pos_];
    const std::string_view word = first == 't' ? "true" : first == 'f' ? "false" : "null";
    for (std::size_t k = 0; k < word.size(); ++k) {
        if (pos_ + k >= text_.size()) {
            return breaks_at(text_.size());
        }
        if (text_[pos_ + k] != word[k]) {
            return breaks_at(pos_ + k);
        }
    }
    end = pos_ + word.size();
    return true;
}

} // namespace detail

using detail::hex_value;
using detail::is_digit;

bool string_is(std::string_view token, std::string_view ascii) {
    if (token.size() < 2 || token.front() != '"' || token.back() != '"') {
        return false;
    }
    const std::string_view inner = token.substr(1, token.size() - 2);
    std::size_t k = 0;
    for (std::size_t i = 0; i < inner.size();) {
        char c = inner[i];
        if (c == '\\') {
            if (i + 1 >= inner.size()) {
                return false;
            }
            const char escape = inner[i + 1];
            i += 2;
            switch (escape) {
            case 'b':
                c = '\b';
                break;
            case 'f':
                c = '\f';
                break;
            case 'n':
                c = '\n';
                break;
            case 'r':
                c = '\r';
                break;
            case 't':
                c = '\t';
                break;
            case 'u': {
                unsigned codePoint = 0;
                for (std::size_t d = 0; d < 4; ++d, ++i) {
                    const int digit = i < inner.size() ? hex_value(inner[i]) : -1;
                    if (digit < 0) {
                        return false;
                    }
                    codePoint = codePoint * 16 + static_cast<unsigned>(digit);
                }
                if (codePoint >= 0x80) {
                    return false; // not ASCII, whatever follows
                }
                c = static_cast<char>(codePoint);
                break;
            }
            default:
                c = escape; // '"', '\\' and '/' stand for themselves
                break;
            }
        } else {
            ++i;
        }
        if (k >= ascii.size() || ascii[k] != c) {
            return false;
        }
        ++k;
    }
    return k == ascii.size();
}

bool beyond_double(std::string_view token) {
    // Where the significant digits are and the decimal exponent of the first of them, counted
    // without converting the text, so that a number of any length costs no copy of itself.
    std::size_t i = token.empty() || token[0] != '-' ? 0 : 1;
    const std::size_t intBegin = i;
    while (i < token.size() && is_digit(token[i])) {
        ++i;
    }
    const std::size_t intEnd = i;
    std::size_t fracBegin = i;
    std::size_t fracEnd = i;
    if (i < token.size() && token[i] == '.') {
        fracBegin = ++i;
        while (i < token.size() && is_digit(token[i])) {
            ++i;
        }
        fracEnd = i;
    }
    long long exponent = 0;
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        const bool negative = i < token.size() && token[i] == '-';
        if (i < token.size() && (token[i] == '-' || token[i] == '+')) {
            ++i;
        }
        constexpr long long kFar = 1000000000; // far beyond any double, and no overflow
        for (; i < token.size() && is_digit(token[i]); ++i) {
            exponent = std::min(kFar, exponent * 10 + (token[i] - '0'));
        }
        exponent = negative ? -exponent : exponent;
    }
    // The digits in order, skipping the decimal point.
    const auto digitAt = [&](std::size_t k) {
        const std::size_t intLength = intEnd - intBegin;
        return k < intLength ? token[intBegin + k] : token[fracBegin + (k - intLength)];
    };
    const std::size_t count = (intEnd - intBegin) + (fracEnd - fracBegin);
    std::size_t first = 0;
    while (first < count && digitAt(first) == '0') {
        ++first;
    }
    if (first == count) {
        return false; // zero
    }
    const long long leading =
        static_cast<long long>(intEnd - intBegin) - 1 - static_cast<long long>(first) + exponent;
    // DBL_MAX is 1.797...e308: a leading digit's exponent below 308 is in range, above it not.
    if (leading < 308) {
        return false;
    }
    if (leading > 308) {
        return true;
    }
    // At 308 the digits decide. The boundary between DBL_MAX and infinity is an integer of
    // 309 digits, so 400 significant digits and a last one standing for any further non-zero
    // digit round exactly as the whole number does.
    constexpr std::size_t kKept = 400;
    std::string digits;
    for (std::size_t k = first; k < count && digits.size() < kKept; ++k) {
        digits += digitAt(k);
    }
    for (std::size_t k = first + kKept; k < count; ++k) {
        if (digitAt(k) != '0') {
            digits += '1';
            break;
        }
    }
    const long long scale = leading - static_cast<long long>(digits.size()) + 1;
    digits += 'e' + std::to_string(scale);
    return std::isinf(std::strtod(digits.c_str(), nullptr));
}

} // namespace json_scan
