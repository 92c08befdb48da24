// SPDX-License-Identifier: Apache-2.0
// The structure of a JSON text: values, member names and brackets in the order of the text.
#include "json_scan.hpp"
#include "json_scanner.hpp"

#include <functional>

namespace json_scan {

namespace detail {

// Reads a JSON text with a loop over what may come next, held in expect_, and a stack of open
// containers, so nesting costs no recursion. Each step consumes a token or bracket at pos_ and
// sets the next expectation, or sets breakPlace_ and returns false, which ends the loop. value()
// opens containers and after_value() moves past commas and closing brackets, while scan() and
// walk() differ only in who is told. Leading blanks must go first, because the byte after them
// settles topIsObject_, on which the tracking of members rests.
Scan Scanner::run() {
    if (!skip_blanks()) {
        return Scan{breakPlace_, false};
    }
    topIsObject_ = pos_ < text_.size() && text_[pos_] == '{';
    bool going = true;
    while (going) {
        switch (expect_) {
        case Expect::Value:
            going = value();
            break;
        case Expect::FirstName:
        case Expect::Name:
            going = skip_blanks();
            if (!going) {
                break;
            }
            // An empty object may close here, but after a comma expect_ is Name, so {"a":1,}
            // breaks at its '}', byte 7.
            if (pos_ < text_.size() && text_[pos_] == '}' && expect_ == Expect::FirstName) {
                close_container();
            } else if (pos_ < text_.size() && text_[pos_] == '"') {
                const std::size_t begin = pos_;
                std::size_t end = 0;
                going = string_token(end);
                nameBegin_ = begin;
                nameEnd_ = end;
                // A name is only expected inside an object, so one open container means the
                // top-level object. A name that breaks off starts no member.
                if (going && open_.size() == 1) {
                    current_ = Member{};
                    current_.nameBegin = begin;
                    current_.nameEnd = end;
                    member_ = true;
                }
                pos_ = end;
                expect_ = Expect::Colon;
            } else {
                going = breaks_at(pos_);
            }
            break;
        case Expect::Colon:
            going = skip_blanks();
            if (!going) {
                break;
            }
            if (pos_ < text_.size() && text_[pos_] == ':') {
                ++pos_;
                if (visitor_ != nullptr) {
                    visitor_->name(open_.size(), nameBegin_, nameEnd_);
                }
                expect_ = Expect::Value;
            } else {
                going = breaks_at(pos_);
            }
            break;
        case Expect::FirstElement:
            going = skip_blanks();
            if (going && pos_ < text_.size() && text_[pos_] == ']') {
                close_container();
            } else if (going) {
                // Nothing is consumed: value() reads the element from this same place.
                expect_ = Expect::Value;
            }
            break;
        case Expect::After:
            going = after_value();
            // True for a bare scalar and also right after after_value() closed the outermost
            // container. Only blanks may follow.
            if (going && open_.empty()) {
                going = skip_blanks();
                if (going && pos_ < text_.size()) {
                    going = breaks_at(pos_); // something after the whole value
                } else if (going) {
                    return Scan{kNone, topIsObject_}; // a complete JSON text
                }
            }
            break;
        }
    }
    // Hands out a member still pending at the break: {"a":1 gives valueBegin 5, no valueEnd and
    // break place 6, since the number might go on.
    report(false);
    return Scan{breakPlace_, topIsObject_};
}

// A value at pos_, after blanks.
bool Scanner::value() {
    if (!skip_blanks()) {
        return false;
    }
    if (pos_ >= text_.size()) {
        return breaks_at(text_.size());
    }
    // Set before the byte is judged, so in {"a":x} valueBegin is 5, the break place itself.
    if (at_top_member()) {
        current_.valueBegin = pos_;
    }
    const char c = text_[pos_];
    Kind kind = Kind::Literal;
    if (c == '{' || c == '[') {
        kind = c == '{' ? Kind::Object : Kind::Array;
    } else if (c == '"') {
        kind = Kind::String;
    } else if (c == '-' || is_digit(c)) {
        kind = Kind::Number;
    } else if (c != 't' && c != 'f' && c != 'n') {
        return breaks_at(pos_);
    }
    // Must precede the push below, after which the depth no longer matches the top-level object's.
    if (at_top_member()) {
        current_.kind = kind;
    }
    if (visitor_ != nullptr) {
        visitor_->value(open_.size(), kind, pos_);
    }
    if (kind == Kind::Object || kind == Kind::Array) {
        open_.push_back(kind == Kind::Object);
        ++pos_;
        expect_ = kind == Kind::Object ? Expect::FirstName : Expect::FirstElement;
        return true;
    }
    std::size_t end = 0;
    bool ok = false;
    if (kind == Kind::String) {
        ok = string_token(end);
    } else if (kind == Kind::Number) {
        ok = number_token(end);
    } else {
        ok = literal_token(end);
    }
    if (!ok) {
        return false;
    }
    pos_ = end;
    value_ended(end);
    expect_ = Expect::After;
    return true;
}

// After a value: the ',' or closing bracket of the container it is in, if any.
bool Scanner::after_value() {
    if (open_.empty()) {
        return true;
    }
    if (!skip_blanks()) {
        return false;
    }
    if (pos_ >= text_.size()) {
        return breaks_at(text_.size());
    }
    const char c = text_[pos_];
    const bool object = in_object();
    if (c == ',') {
        if (open_.size() == 1) {
            report(true);
        }
        ++pos_;
        expect_ = object ? Expect::Name : Expect::Value;
        return true;
    }
    if ((object && c == '}') || (!object && c == ']')) {
        // Tested before close_container() pops the level. A top-level array gets here too, but
        // member_ is never set in one, so report() does nothing.
        if (open_.size() == 1) {
            report(true);
        }
        close_container();
        return true;
    }
    return breaks_at(pos_);
}

} // namespace detail

Scan scan(std::string_view text, const Grammar& grammar,
          const std::function<void(const Member&)>& onMember) {
    return detail::Scanner(text, grammar, onMember, nullptr).run();
}

Scan walk(std::string_view text, const Grammar& grammar, Visitor& visitor) {
    // The scanner keeps a reference to this callback, so it has to outlive run(). Being empty, it
    // is skipped by report().
    const std::function<void(const Member&)> none;
    return detail::Scanner(text, grammar, none, &visitor).run();
}

} // namespace json_scan
