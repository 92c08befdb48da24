// SPDX-License-Identifier: Apache-2.0
// What a relay answers to a check request, from the device table, and the request's values
// as they go into the simulator's log line.
#pragma once

#include "device_table.hpp"

#include <string>

struct RelayReply {
    bool answer = true;       // false: the device does not finish within the request's timeout
    int delayMs = 0;          // when to answer, counted from the request
    std::string text;         // the check answer (compact JSON)
    int status = 0;           // for the log line
    int code = 0;             // for the log line
    std::string serialNumber; // from the request, for the log line ("-" when unreadable)
    std::string command;      // likewise
};

// What a relay answers to one check request text.
RelayReply answer_request(const DeviceTable& table, const std::string& requestText);

// Whose slots for delayed answers are all taken: every client's, or the requesting
// client's own share.
enum class BusyFor { everyone, client };

// The answer, at once, to a request whose delayed answer cannot be taken on: status 1.
RelayReply busy_reply(const RelayReply& request, BusyFor whose = BusyFor::everyone);

// A value from a client as it goes into a log line: printable ASCII stays as it is, but for
// backslash, line ends and tab (\\, \n, \r, \t); every other byte becomes \xHH, space too
// unless the value ends the line (`lastField`), where a space cannot pass for a field break.
// A client cannot break the line, forge another one or send escape sequences to a terminal.
std::string escape_log_field(const std::string& text, bool lastField = false);
