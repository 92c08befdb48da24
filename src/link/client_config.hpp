// SPDX-License-Identifier: Apache-2.0
// WebSocket++'s configuration for check_vorn's client: the stock plain-TCP client with the
// direct transport, random numbers from the kernel, and no logging. Only the library's
// public configuration points are used: WebSocket++'s own summary line of each connection
// is still formatted (and dropped by the logger); skipping it measured within the noise of
// a check (docs/performance.md).
#pragma once

#include "check_bounds.hpp"
#include "direct_transport.hpp"
#include "kernel_random.hpp"

#include <websocketpp/config/asio_no_tls_client.hpp>

#include <cstdint>

// The stock plain-TCP client configuration with the transport above, random numbers from
// the kernel (see KernelRandom), and no logging compiled in: the endpoint switches every
// channel off anyway, and with levels compiled in the library still builds the text of each
// debug line (the whole opening reply, say) before the logger drops it.
struct CheckClientConfig : public websocketpp::config::asio_client {
    using type = CheckClientConfig;
    using transport_type = DirectTransport<websocketpp::config::asio_client::transport_config>;
    using rng_type = KernelRandom<std::uint32_t, concurrency_type>;
    static const websocketpp::log::level elog_level = websocketpp::log::elevel::none;
    static const websocketpp::log::level alog_level = websocketpp::log::alevel::none;
    // The library's default, set here from the bound that the check's worst case counts.
    static const long timeout_close_handshake = check_bounds::kCloseLimit.count();
};
