// SPDX-License-Identifier: Apache-2.0
// Values from a device table or a client as they go into the simulator's log and error
// lines: escaped, and cut to a short excerpt.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The most bytes of one value that a log or error line quotes. A serial number, a command
// name or a member name is a few dozen bytes at most; a table or a request may hold one of
// megabytes, which would otherwise be written whole into a single line. 64 bytes name the
// value well enough to find it in the table or the client's request.
constexpr std::size_t kLogExcerptBytes = 64;

// A value from a client as it goes into a log line: printable ASCII stays as it is, but for
// backslash, line ends and tab (\\, \n, \r, \t); every other byte becomes \xHH, space too
// unless the value ends the line (`lastField`), where a space cannot pass for a field break.
// A client cannot break the line, forge another one or send escape sequences to a terminal.
std::string escape_log_field(std::string_view text, bool lastField = false);

// The value escaped as escape_log_field does it; one longer than kLogExcerptBytes is cut to
// its first kLogExcerptBytes bytes, followed by "...(N bytes)" with its whole length.
std::string log_excerpt(std::string_view text, bool lastField = false);
