// SPDX-License-Identifier: Apache-2.0
// What a relay answers to a check request, from the device table; the request's values go
// into the simulator's log line as log_field.hpp has them.
#pragma once

#include "device_table.hpp"
#include "log_field.hpp"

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
enum class BusyFor { Everyone, Client };

// The answer, at once, to a request whose delayed answer cannot be taken on: status 1.
RelayReply busy_reply(const RelayReply& request, BusyFor whose = BusyFor::Everyone);
