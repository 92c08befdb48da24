// SPDX-License-Identifier: Apache-2.0
// The check answer: which of the relay's members count, and what state and text they give.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct CheckAnswer {
    int code = 3;
    std::string output;
};

// No number a relay writes comes near this: a double's exact decimal form has at most 767
// significant digits. A longer number under status, return or output is not read, because
// JsonCpp converts a number through several copies of its text.
constexpr std::size_t kMaxNumberBytes = 4096;

// Reads a check answer; never throws. The rule, which the README and the man page state:
// - The break place is the first byte where the text stops being JSON (comments and raw
//   control characters in strings allowed), or the start of a value this build's JsonCpp
//   refuses, if that comes first. A complete answer has none.
// - A top-level member counts when its name, its value and the ',' or '}' after it lie before
//   the break place. Of a member named twice, the last occurrence decides.
// - status: one that does not count is a bad status; 3 is the not-connected text, anything
//   but 0 a bad status.
// - return (status 0): in a complete answer absent is 0 and present is JsonCpp's conversion;
//   in an answer with a break place it must count and be an integral number in int's range.
// - output (status 0): its value when it counts; else its string when that ends before the
//   break place; else "Empty stdout".
// Whatever cannot be converted is a bad status. JsonCpp reads only these members' values, one
// at a time, and never an array or an object (no conversion takes one): the memory the reading
// takes beside the text is at most two copies of one value.
CheckAnswer read_answer(std::string_view text);
