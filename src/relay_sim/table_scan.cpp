// SPDX-License-Identifier: Apache-2.0
// The walk over a table's text: values, member names and where the text stops being JSON.
#include "table_scan.hpp"

#include "json_scan.hpp"
#include "log_field.hpp"

#include <string_view>

namespace {

// The table's objects that have fixed members stand at levels 1 (the top level), 3 (a
// device) and 5 (a command), a level being an open array or object counted from the top
// level's; deeper ones are no table's, and the check of the values read refuses them. Only
// the names that opened the first levels are kept.
constexpr std::size_t kLevels = 5;

// A member name as written, quotes left off; `plain` when it has no escape, so that what is
// written is the name itself.
struct Name {
    std::string_view text;
    bool plain = false;
};

class TableWalk final : public json_scan::Visitor {
  public:
    explicit TableWalk(std::string_view text) : text_(text) {}

    std::size_t values() const { return values_; }
    const std::string& unknown() const { return unknown_; }

    void value(std::size_t depth, json_scan::Kind kind, std::size_t /*begin*/) override {
        ++values_;
        const bool container = kind == json_scan::Kind::Object || kind == json_scan::Kind::Array;
        if (container && depth + 1 <= kLevels) {
            // In an object the value follows its name; in an array, or at the top, it has none.
            const bool named = depth > 0 && levels_[depth].object;
            levels_[depth + 1] =
                Level{kind == json_scan::Kind::Object, named ? names_[depth] : Name{}};
        }
    }

    void name(std::size_t depth, std::size_t begin, std::size_t end) override {
        if (depth > kLevels) {
            return;
        }
        const std::string_view token = text_.substr(begin, end - begin);
        Name& read = names_[depth];
        read.text = token.substr(1, token.size() - 2);
        read.plain = token.find('\\') == std::string_view::npos;
        if (unknown_.empty() && read.plain && plain_path(depth)) {
            check(depth, read.text);
        }
    }

  private:
    // The array or object open at a level, and the name that opened it.
    struct Level {
        bool object = false;
        Name openedBy;
    };

    // Whether every level down to `depth` is an object, each below the top level opened by a
    // name without escapes: a path that the places of the table's members can name.
    bool plain_path(std::size_t depth) const {
        for (std::size_t level = 1; level <= depth; ++level) {
            if (!levels_[level].object || (level > 1 && !levels_[level].openedBy.plain)) {
                return false;
            }
        }
        return true;
    }

    bool opened_by(std::size_t level, std::string_view name) const {
        return levels_[level].openedBy.text == name;
    }

    // A name as the place quotes it: an excerpt, escaped, as the table's errors quote names.
    static std::string quoted(std::string_view name) {
        return "[\"" + log_excerpt(name, true) + "\"]";
    }

    std::string quoted(std::size_t level) const { return quoted(levels_[level].openedBy.text); }

    void check(std::size_t depth, std::string_view name) {
        const std::string member = quoted(name);
        if (depth == 1 && name != "devices") {
            unknown_ = "top level" + member;
        } else if (depth == 3 && opened_by(2, "devices") && name != "connected" &&
                   name != "commands") {
            unknown_ = "devices" + quoted(3) + member;
        } else if (depth == 5 && opened_by(2, "devices") && opened_by(4, "commands") &&
                   name != "return" && name != "output" && name != "delay_ms") {
            unknown_ = "devices" + quoted(3) + ".commands" + quoted(5) + member;
        }
    }

    std::string_view text_;
    std::size_t values_ = 0;
    std::string unknown_;
    // Indexed by level (by depth for the names), 0 unused for the levels: fixed size, so
    // that the walk holds nothing per value whatever the text.
    Level levels_[kLevels + 1];
    Name names_[kLevels + 1];
};

// Where a text stops being JSON, as the JSON reader's own messages give a place (lines end
// at \n, \r\n or \r; columns count bytes from 1), and what stands there.
std::string where_json_stops(std::string_view text, std::size_t place) {
    std::size_t line = 1;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < place; ++i) {
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
            ++line;
            lineStart = i + 1;
        }
    }
    const std::string at =
        "Line " + std::to_string(line) + ", Column " + std::to_string(place - lineStart + 1) + ": ";
    if (place >= text.size()) {
        return at + "unexpected end of the text";
    }
    static const char* const kHex = "0123456789abcdef";
    const auto byte = static_cast<unsigned char>(text[place]);
    const std::string hex = {'0', 'x', kHex[byte >> 4], kHex[byte & 0x0f]};
    if (byte < 0x20) {
        // A blank breaks no text outside a string: this byte is in one, or is no blank.
        return at + "raw control character " + hex + " (a string holds one only escaped, as \\u00" +
               hex.substr(2) + ")";
    }
    if (byte < 0x7f) {
        return at + "unexpected '" + std::string(1, text[place]) + "'";
    }
    return at + "unexpected byte " + hex;
}

} // namespace

TableTextScan scan_table_text(const std::string& text) {
    TableWalk walk(text);
    // The strict grammar: no comments, no raw control characters in strings.
    const json_scan::Scan scan = json_scan::walk(text, json_scan::Grammar{}, walk);
    TableTextScan found;
    found.values = walk.values();
    found.unknownMember = walk.unknown();
    if (scan.breakPlace != json_scan::kNone) {
        found.notJson = where_json_stops(text, scan.breakPlace);
    }
    return found;
}

bool json_values_within(const std::string& text, std::size_t most) {
    return scan_table_text(text).values <= most;
}

std::string first_unknown_member(const std::string& text) {
    return scan_table_text(text).unknownMember;
}
