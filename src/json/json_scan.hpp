// SPDX-License-Identifier: Apache-2.0
// JSON's grammar in one place: a scan of a JSON text that says where the text stops being JSON
// (its break place) and what stands before that place, without building anything. Whoever
// reads a text with a JSON library decides from this scan what the library's reading may be
// trusted for; the library's own success flag says too little (it reads "-" as 0).
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace json_scan {

constexpr std::size_t kNone = std::string_view::npos;

// The grammar: RFC 8259's, with the leniencies a reader may switch on, and the values a reader
// may refuse although the grammar allows them.
struct Grammar {
    // Comments, /* ... */ and // to a line end (or to the text's end), wherever white space
    // may stand.
    bool comments = false;
    // Raw control characters (0x00 to 0x1F) inside strings.
    bool rawControls = false;
    // A number beyond double's range is refused: its start is the break place.
    bool refuseHugeNumbers = false;
    // A \uD800 to \uDBFF escape must be followed by a \u escape, or the string is refused.
    bool refuseLoneHighSurrogates = false;
};

enum class Kind { String, Number, Literal, Array, Object };

// A top-level member whose name is complete (closing quote included) before the break place.
struct Member {
    std::size_t nameBegin = 0; // the name's opening quote
    std::size_t nameEnd = 0;   // one past its closing quote
    std::size_t valueBegin = kNone;
    // One past the value's last byte, when the value ended before the break place: a string's
    // closing quote, a container's closing bracket, or the byte after a number or literal that
    // cannot continue it.
    std::size_t valueEnd = kNone;
    Kind kind = Kind::Literal;
    // The name, the value and the ',' or '}' after it all lie before the break place.
    bool counts = false;
};

struct Scan {
    // The first byte where the text stops being JSON, or where a refused value starts; the
    // text's length for a text that breaks off; kNone for a complete JSON text.
    std::size_t breakPlace = kNone;
    bool topIsObject = false;
};

// Scans the whole text once, keeping one bit per open array or object. Calls onMember for each
// top-level member, in the order of the text, once its fate is known: at the ',' or '}' after
// it, or at the break place.
Scan scan(std::string_view text, const Grammar& grammar,
          const std::function<void(const Member&)>& onMember);

// What a walk meets before the break place, in the order of the text. A depth is the number
// of arrays and objects open around a value: 0 for the text's one top-level value.
class Visitor {
  public:
    virtual ~Visitor() = default;

    // A value whose first byte, at `begin`, gives its kind. Reported there, before its
    // contents: a string, number or literal may still break off after it.
    virtual void value(std::size_t depth, Kind kind, std::size_t begin) = 0;

    // A member's name, text[begin, end) with its quotes and escapes as written, once the ':'
    // after it is read. `depth` is its value's: one more than its object's.
    virtual void name(std::size_t depth, std::size_t begin, std::size_t end) = 0;
};

// The same scan as scan(), in the same grammar and with the same break place, telling
// `visitor` of every value and member name instead of the top-level members. It keeps one bit
// per open array or object and nothing per value.
Scan walk(std::string_view text, const Grammar& grammar, Visitor& visitor);

// Whether a string token (quotes included), its escapes decoded, is the ASCII text `ascii`.
bool string_is(std::string_view token, std::string_view ascii);

// Whether a number token in JSON's form lies beyond double's range (rounds to infinity).
bool beyond_double(std::string_view token);

} // namespace json_scan
