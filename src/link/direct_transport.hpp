// SPDX-License-Identifier: Apache-2.0
// The client transport of check_vorn: WebSocket++'s Asio transport, except that it connects
// to an IP literal directly instead of going through the resolver. Asio's resolver runs
// getaddrinfo on a thread of its own, which reads the resolver configuration files and
// opens netlink and nscd sockets: a large part of the cost of a check on loopback, and
// nothing that the relay's fixed address needs. A host name still goes through the resolver.
// Its connections also report the timers the library sets on them: that is how the endpoint
// learns of the relay's close frame at once (see WatchedTransportConnection).
//
// Only the transport's public parts are used (its connect step is what a transport policy
// provides; the timer, strand and socket are the connection's public interface), so a new
// WebSocket++ or Boost cannot break it silently. What a timer report means rests on when the
// library sets its closing handshake's timer, which the end-to-end tests of the relay's close
// hold.
#pragma once

#include "failure_texts.hpp"

#include <websocketpp/transport/asio/endpoint.hpp>
#include <websocketpp/version.hpp>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <system_error>
#include <utility>

// When the library sets its closing handshake's timer is its own business, not its interface:
// written for WebSocket++ 0.8.2 (Debian 12 and 13), and held to it. The reason: a relay that
// sends a close frame and keeps the TCP connection open held the answer wait to its end (the
// time-out line after 10 s at -t 2) instead of the close's line at once.
static_assert(websocketpp::major_version == 0 && websocketpp::minor_version == 8 &&
                  websocketpp::patch_version == 2,
              "WatchedTransportConnection relies on when WebSocket++ 0.8.2 sets the closing "
              "handshake's timer: check it against this version before changing the check");

// The transport's side of one connection: Asio's, except that it tells its owner each time
// the library sets a timer on it. The library has no handler for a close frame that comes in;
// what it does on one, right after it has read the frame's code and reason and queued its
// answer, is start the closing handshake's timer. The owner learns so of the relay's close
// while the connection still holds that frame's code and reason, before anything the relay
// sends after it.
template <typename TransportConfig>
class WatchedTransportConnection
    : public websocketpp::transport::asio::connection<TransportConfig> {
    using Base = websocketpp::transport::asio::connection<TransportConfig>;

  public:
    using Base::Base;

    // Called on the event-loop thread, after the timer is set, for every timer the library
    // sets through the connection (the opening and closing handshakes' limits); the
    // transport's own timers (the connect limit, the socket's shutdown) are not reported.
    void set_timer_watch(std::function<void()> watch) { timerWatch_ = std::move(watch); }

    typename Base::timer_ptr set_timer(long duration,
                                       websocketpp::transport::timer_handler callback) {
        typename Base::timer_ptr timer = Base::set_timer(duration, std::move(callback));
        if (timerWatch_) {
            timerWatch_();
        }
        return timer;
    }

  private:
    std::function<void()> timerWatch_;
};

template <typename TransportConfig>
class DirectTransport : public websocketpp::transport::asio::endpoint<TransportConfig> {
    using Base = websocketpp::transport::asio::endpoint<TransportConfig>;

  public:
    // The connection type the library builds each connection on.
    using transport_con_type = WatchedTransportConnection<TransportConfig>;

  protected:
    // The library reads any socket error as its own "Underlying Transport Error"; one that
    // says this host ran out of something (no file descriptor for the socket, no memory)
    // keeps the system's error, so that the check can say so.
    static websocketpp::lib::error_code connect_error(const typename Base::transport_con_ptr& tcon,
                                                      const boost::system::error_code& ec) {
        if (ec.category() == boost::system::system_category() && is_local_shortage(ec.value())) {
            return websocketpp::lib::error_code(ec.value(), std::system_category());
        }
        return tcon->translate_ec(ec);
    }

    // Called by the client for each connection it opens.
    void async_connect(typename Base::transport_con_ptr tcon, websocketpp::uri_ptr u,
                       websocketpp::transport::connect_handler cb) {
        boost::system::error_code parse;
        const boost::asio::ip::address address =
            boost::asio::ip::make_address(u->get_host(), parse);
        if (parse || !tcon->get_proxy().empty()) {
            Base::async_connect(tcon, u, cb);
            return;
        }
        tcon->set_uri(u);
        // The library's own connect limit and outcome: a time-out cancels the connect, and
        // whichever of the two ends first decides. Both run on the connection's strand, so
        // the flag needs no lock.
        auto settled = std::make_shared<bool>(false);
        auto limit = tcon->set_timer(
            TransportConfig::timeout_connect,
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
