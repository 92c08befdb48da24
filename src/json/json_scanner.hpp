// SPDX-License-Identifier: Apache-2.0
// The scanner behind scan() and walk(): its state while it reads a text, one bit per open
// array or object. json_scan.cpp reads the structure, json_tokens.cpp the tokens.
#pragma once

#include "json_scan.hpp"

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace json_scan::detail {

inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The value of a hex digit, or -1.
inline int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// One scanner for both forms of the scan: scan() hands it the top-level members' callback,
// walk() a visitor (and no callback).
class Scanner {
  public:
    Scanner(std::string_view text, const Grammar& grammar,
            const std::function<void(const Member&)>& onMember, Visitor* visitor)
        : text_(text), grammar_(grammar), onMember_(onMember), visitor_(visitor) {}

    Scan run();

  private:
    enum class Expect { Value, FirstName, Name, Colon, FirstElement, After };

    // Each returns false at a break, with breakPlace_ set.
    bool skip_blanks();
    bool string_token(std::size_t& end);
    bool number_token(std::size_t& end);
    bool literal_token(std::size_t& end);
    bool unicode_escape(std::size_t at, unsigned& codePoint);
    bool value();
    bool after_value();

    bool breaks_at(std::size_t place) {
        breakPlace_ = place;
        return false;
    }
    bool in_object() const { return !open_.empty() && open_.back(); }
    // The top-level object is the only one open: its members are the ones reported.
    bool at_top_member() const { return topIsObject_ && open_.size() == 1; }
    void value_ended(std::size_t end) {
        if (at_top_member() && member_) {
            current_.valueEnd = end;
        }
    }
    // The closing bracket at pos_ ends the innermost container, which is the value just read
    // in the container around it.
    void close_container() {
        open_.pop_back();
        ++pos_;
        value_ended(pos_);
        expect_ = Expect::After;
    }
    void report(bool counts) {
        if (member_) {
            current_.counts = counts;
            if (onMember_) {
                onMember_(current_);
            }
            member_ = false;
        }
    }

    std::string_view text_;
    const Grammar& grammar_;
    const std::function<void(const Member&)>& onMember_;
    Visitor* visitor_; // none for scan()
    std::size_t pos_ = 0;
    std::size_t breakPlace_ = kNone;
    bool topIsObject_ = false;
    // One bit per open container, true for an object: the only memory the scan takes that
    // grows with the text, an eighth of a byte per level.
    std::vector<bool> open_;
    Expect expect_ = Expect::Value;
    Member current_;
    bool member_ = false; // current_ holds a top-level member not yet reported
    // The name last read, at any depth, for the visitor once its ':' is read.
    std::size_t nameBegin_ = 0;
    std::size_t nameEnd_ = 0;
};

} // namespace json_scan::detail
