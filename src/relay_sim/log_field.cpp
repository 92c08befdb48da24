// SPDX-License-Identifier: Apache-2.0
#include "log_field.hpp"

// Makes arbitrary bytes printable for a log line, one byte at a time and without decoding UTF-8.
// log_excerpt cuts the raw text first and escapes it afterwards, so a cut never splits an escape.
std::string escape_log_field(std::string_view text, bool lastField) {
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // A plain char may be signed. As unsigned, byte 0xc3 stays 195, fails the range test below
        // and picks digits 12 and 3, giving \xc3.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        default:
            break;
        }
        if ((byte > 0x20 && byte < 0x7f) || (lastField && byte == 0x20)) {
            out += c;
        } else {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0f];
        }
    }
    return out;
}

std::string log_excerpt(std::string_view text, bool lastField) {
    if (text.size() <= kLogExcerptBytes) {
        return escape_log_field(text, lastField);
    }
    return escape_log_field(text.substr(0, kLogExcerptBytes), lastField) + "...(" +
           std::to_string(text.size()) + " bytes)";
}
