// SPDX-License-Identifier: Apache-2.0
// The client transport of check_vorn: WebSocket++'s Asio transport, except that it connects
// to an IP literal directly instead of going through the resolver. Asio's resolver runs
// getaddrinfo on a thread of its own, which reads the resolver configuration files and
// opens netlink and nscd sockets: a large part of the cost of a check on loopback, and
// nothing that the relay's fixed address needs. A host name still goes through the resolver.
#pragma once

#include "kernel_random.hpp"

#include <websocketpp/config/asio_no_tls_client.hpp>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>

template <typename transport_config>
class direct_transport : public websocketpp::transport::asio::endpoint<transport_config> {
    using base = websocketpp::transport::asio::endpoint<transport_config>;

  protected:
    // Called by the client for each connection it opens.
    void async_connect(typename base::transport_con_ptr tcon, websocketpp::uri_ptr u,
                       websocketpp::transport::connect_handler cb) {
        boost::system::error_code parse;
        const boost::asio::ip::address address =
            boost::asio::ip::make_address(u->get_host(), parse);
        if (parse || !tcon->get_proxy().empty()) {
            base::async_connect(tcon, u, cb);
            return;
        }
        tcon->set_uri(u);
        // Hand the literal address to the library's own connect step as a resolver result
        // of one entry: its time limit, error handling and state stay as they are. That step
        // takes the name resolution timer as cancelled when its expiry has passed, and cancels
        // it otherwise. Nothing is resolved, so the timer it gets has an expiry but no wait
        // (a wait, started and cancelled, costs two timer system calls).
        const boost::asio::ip::tcp::endpoint where(address, u->get_port());
        auto results = boost::asio::ip::tcp::resolver::results_type::create(where, u->get_host(),
                                                                            u->get_port_str());
        const auto unused =
            std::make_shared<typename base::timer_ptr::element_type>(this->get_io_service());
        unused->expires_after(std::chrono::milliseconds(transport_config::timeout_dns_resolve));
        base::handle_resolve(tcon, unused, cb, boost::system::error_code(), results.begin());
    }
};

// The stock plain-TCP client configuration with the transport above, random numbers from
// the kernel (see kernel_random), and no logging compiled in: the endpoint switches every
// channel off anyway, and with levels compiled in the library still builds the text of each
// debug line (the whole opening reply, say) before the logger drops it.
struct check_client_config : public websocketpp::config::asio_client {
    using type = check_client_config;
    using transport_type = direct_transport<websocketpp::config::asio_client::transport_config>;
    using rng_type = kernel_random<uint32_t, concurrency_type>;
    static const websocketpp::log::level elog_level = websocketpp::log::elevel::none;
    static const websocketpp::log::level alog_level = websocketpp::log::alevel::none;
};
