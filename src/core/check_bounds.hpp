// SPDX-License-Identifier: Apache-2.0
// The check's time bounds and the worst case they add up to. The README's and the man page's
// worst-case tables print it, and the scheduler configurations under dist/ set their time-outs
// above it: a scheduler whose own limit is shorter kills the check and reports its own
// time-out. The tables and settings are tested against worst_case() below, so a bound changes
// here and nowhere else.
#pragma once

#include <chrono>
#include <cstdint>

namespace check_bounds {

// Attempts a check makes at most: a device that is briefly not connected, or a relay that is
// restarting, gets one more chance on a new connection; a third would only push the check
// further towards the scheduler's own limit.
constexpr int kAttempts = 2;

// The longest the check waits for the WebSocket opening before it sends the request. The wait
// ends as soon as the opening has an outcome (about a millisecond on loopback), so only a
// relay that accepts and then stalls costs the whole pause.
constexpr std::chrono::milliseconds kRequestPause{600};

// The time limit of the closing handshake, counted from the check's close request: the
// library's own default, given to it in the client's configuration from here. A relay that
// never answers the close costs each attempt this much.
constexpr std::chrono::milliseconds kCloseLimit{5000};

// How long one attempt waits for the answer: the relay's time limit for the command, -t, and
// one second for the answer to travel. In 64-bit arithmetic: the largest int as -t must not
// wrap to a negative wait.
constexpr std::chrono::seconds answer_wait(int timeoutSeconds) {
    return std::chrono::seconds{static_cast<std::int64_t>(timeoutSeconds) + 1};
}

// The longest a check with this -t takes: every attempt waits out the request pause and the
// answer, and, with `closeRefused`, a relay that does not finish the closing handshake holds
// each attempt for the close limit as well.
constexpr std::chrono::milliseconds worst_case(int timeoutSeconds, bool closeRefused) {
    return kAttempts * (kRequestPause + answer_wait(timeoutSeconds) +
                        (closeRefused ? kCloseLimit : std::chrono::milliseconds{0}));
}

} // namespace check_bounds
