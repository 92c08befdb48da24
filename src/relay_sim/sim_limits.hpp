// SPDX-License-Identifier: Apache-2.0
// What a client can make the simulator hold, and for how long. Anyone on the host can
// connect, so every resource a client can grow is bounded here; the help text, the man page
// and the README's limits table state these numbers.
#pragma once

#include <cstddef>

namespace relay_sim {

// A check request is a few hundred bytes; anything larger is refused by the library (1009).
constexpr std::size_t kMaxRequestBytes = std::size_t{64} * 1024;

// An opening is a GET with headers only. The library would otherwise read a body of up to
// 32 MB into memory for every plain HTTP request, only to refuse the request afterwards.
constexpr std::size_t kMaxHttpBodyBytes = 0;

// Delayed answers waiting for their time at once, over all connections: each holds a timer
// and its answer.
constexpr std::size_t kMaxPendingReplies = 1000;

// Delayed answers one connection may have waiting at once. A check sends one request per
// connection; a tenth of all the slots leaves room for a client that runs many checks over
// one connection, while a client that floods requests for a slow command still leaves nine
// tenths of the slots to everybody else, so that their delayed answers keep coming.
constexpr std::size_t kMaxPendingPerClient = kMaxPendingReplies / 10;

// What the simulator holds for one client that does not read: its answers and pongs not yet
// written to the socket, its delayed answers, and its close. A client is sent answers of a
// few hundred bytes; 1 MiB is thousands of them, more than any client that reads needs.
// Past it the client is closed (1008).
constexpr std::size_t kMaxQueuedBytes = std::size_t{1024} * 1024;

// What one queued message costs beyond its payload and frame header, charged to the
// client's 1 MiB: the library's message object with its shared_ptr block (144 bytes of
// heap), the payload's heap block overhead, the send queue's slot, the write's buffer pair
// and the simulator's own record, about 250 bytes, rounded up. Counting payload bytes alone
// let 1 MiB of small answers hold about 6.5 MiB; with this charge, 100 clients flooding
// pings or small requests without reading grew the process by 0.8 MiB each.
constexpr std::size_t kQueuedMessageCost = 384;

// The close frame the library queues when it closes a client: at most 125 bytes of payload
// and its header; kept free within the 1 MiB so that the close itself fits.
constexpr std::size_t kCloseFrameCost = 129 + kQueuedMessageCost;

// A client that ends holding more than this makes the simulator give freed memory back to
// the system (a few milliseconds for a heap of hundreds of MiB), 100 ms later.
constexpr std::size_t kTrimAfterBytes = std::size_t{64} * 1024;
constexpr long kTrimDelayMs = 100;

// After a failed accept (out of file descriptors, say) the next try waits this long.
constexpr long kAcceptRetryMs = 200;

// Clients get this long to answer the close when the simulator stops; then it ends
// regardless.
constexpr long kStopGraceMs = 2000;

} // namespace relay_sim
