// SPDX-License-Identifier: Apache-2.0
// The client transport of check_vorn: WebSocket++'s Asio transport, except that it connects
// to an IP literal directly instead of going through the resolver. Asio's resolver runs
// getaddrinfo on a thread of its own, which reads the resolver configuration files and
// opens netlink and nscd sockets: a large part of the cost of a check on loopback, and
// nothing that the relay's fixed address needs. A host name still goes through the resolver.
//
// Only the transport's public parts are used (its connect step is what a transport policy
// provides; the timer, strand and socket are the connection's public interface), so a new
// WebSocket++ or Boost cannot break it silently.
#pragma once

#include <websocketpp/transport/asio/endpoint.hpp>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cerrno>
#include <memory>
#include <system_error>

template <typename transport_config>
class direct_transport : public websocketpp::transport::asio::endpoint<transport_config> {
    using base = websocketpp::transport::asio::endpoint<transport_config>;

  protected:
    // The library reads any socket error as its own "Underlying Transport Error"; one that
    // says this host ran out of something (no file descriptor for the socket, no memory)
    // keeps the system's error, so that the check can say so.
    static websocketpp::lib::error_code connect_error(const typename base::transport_con_ptr& tcon,
                                                      const boost::system::error_code& ec) {
        if (ec.category() == boost::system::system_category() &&
            (ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOMEM ||
             ec.value() == ENOBUFS)) {
            return websocketpp::lib::error_code(ec.value(), std::system_category());
        }
        return tcon->translate_ec(ec);
    }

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
        // The library's own connect limit and outcome: a time-out cancels the connect, and
        // whichever of the two ends first decides. Both run on the connection's strand, so
        // the flag needs no lock.
        auto settled = std::make_shared<bool>(false);
        auto limit = tcon->set_timer(
            transport_config::timeout_connect,
            [tcon, cb, settled](const websocketpp::lib::error_code& ec) {
                if (*settled || ec == websocketpp::transport::error::operation_aborted) {
                    return;
                }
                *settled = true;
                boost::system::error_code ignored;
                tcon->get_raw_socket().cancel(ignored);
                cb(ec ? ec
                      : websocketpp::transport::error::make_error_code(
                            websocketpp::transport::error::timeout));
            });
        const boost::asio::ip::tcp::endpoint where(address, u->get_port());
        tcon->get_raw_socket().async_connect(
            where, boost::asio::bind_executor(
                       *tcon->get_strand(),
                       [tcon, cb, settled, limit](const boost::system::error_code& ec) {
                           if (*settled) {
                               return;
                           }
                           *settled = true;
                           limit->cancel();
                           cb(ec ? connect_error(tcon, ec) : websocketpp::lib::error_code());
                       }));
    }
};
