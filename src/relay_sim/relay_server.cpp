// SPDX-License-Identifier: Apache-2.0
// The simulator's connections: the accept loop within the connection limit, the idle watch,
// the ends and the stop.
#include "relay_server.hpp"

#include <boost/asio/ip/address.hpp>

#include <malloc.h>

namespace relay_sim {

RelaySimulator::RelaySimulator(DeviceTable table, const Log& log, Limits limits)
    : table_(std::move(table)), log_(log), limits_(limits) {
    server_.clear_access_channels(websocketpp::log::alevel::all);
    server_.clear_error_channels(websocketpp::log::elevel::all);
    server_.init_asio(&io_);
    server_.set_max_message_size(kMaxRequestBytes);
    server_.set_max_http_body_size(kMaxHttpBodyBytes);
    server_.set_validate_handler([this](websocketpp::connection_hdl hdl) {
        const Server::connection_ptr con = server_.get_con_from_hdl(hdl);
        // The library also speaks the drafts before RFC 6455 (draft-76 without a version,
        // 7 and 8); their framing ignores the request limit. They get the standard
        // refusal, naming the one version spoken here.
        if (con->get_request_header("Sec-WebSocket-Version") != "13") {
            con->set_status(websocketpp::http::status_code::upgrade_required);
            con->replace_header("Sec-WebSocket-Version", "13");
            return false;
        }
        for (const std::string& protocol : con->get_requested_subprotocols()) {
            if (protocol == "IVRAX-check") {
                con->select_subprotocol(protocol);
            }
        }
        return true;
    });
    // Pongs are queued here rather than by the library, so that they count toward the
    // client's 1 MiB like its answers.
    server_.set_ping_handler([this](websocketpp::connection_hdl hdl, std::string payload) {
        pong(hdl, payload);
        return false;
    });
    // Caught from here on, before the port is open: whoever waits for the port and then
    // sends SIGTERM gets the clean stop, not a process killed mid-start.
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
        if (!ec) {
            stop();
        }
    });
    server_.set_open_handler([this](websocketpp::connection_hdl hdl) { watch_idle(hdl, 0, {}); });
    server_.set_close_handler([this](websocketpp::connection_hdl hdl) { on_end(hdl); });
    server_.set_fail_handler([this](websocketpp::connection_hdl hdl) { on_end(hdl); });
    server_.set_message_handler([this](websocketpp::connection_hdl hdl, Server::message_ptr msg) {
        take_request(hdl, std::move(msg->get_raw_payload()));
    });
}

void RelaySimulator::listen(const std::string& address, unsigned short port) {
    const boost::asio::ip::tcp::endpoint where(boost::asio::ip::make_address(address), port);
    acceptor_.open(where.protocol());
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor_.bind(where);
    acceptor_.listen(boost::asio::socket_base::max_listen_connections);
    accept_next();
}

void RelaySimulator::run() {
    // Nothing a client sends may end the simulator: a handler that throws is logged and the
    // loop goes on with the next one.
    for (;;) {
        try {
            server_.run();
            return;
        } catch (const std::exception& e) {
            log_.note(std::string("error in a handler, going on: ") + e.what());
        }
    }
}

// -- connections ----------------------------------------------------------------------------

// The accept loop is ours rather than the library's: the library retries a failed accept at
// once, which turns into a busy loop when the process runs out of file descriptors.
void RelaySimulator::accept_next() {
    const Server::connection_ptr con = server_.get_connection();
    if (!con) {
        retry_accept("cannot create a connection");
        return;
    }
    acceptor_.async_accept(con->get_raw_socket(), [this, con](const boost::system::error_code& ec) {
        on_accept(con, ec);
    });
}

void RelaySimulator::retry_accept(const std::string& why) {
    if (!acceptFailing_) {
        log_.note("cannot accept connections: " + why + "; trying again every " +
                  std::to_string(kAcceptRetryMs) + " ms");
        acceptFailing_ = true;
    }
    server_.set_timer(kAcceptRetryMs, [this](const websocketpp::lib::error_code& ec) {
        if (!ec && acceptor_.is_open()) {
            accept_next();
        }
    });
}

void RelaySimulator::on_accept(const Server::connection_ptr& con,
                               const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted || !acceptor_.is_open()) {
        return; // stopped listening
    }
    if (ec) {
        retry_accept(ec.message());
        return;
    }
    if (acceptFailing_) {
        log_.note("accepting connections again");
        acceptFailing_ = false;
    }
    forget_ended();
    if (clients_.size() >= limits_.maxConnections) {
        if (refused_++ == 0) {
            log_.note("at the limit of " + std::to_string(limits_.maxConnections) +
                      " open connections: refusing new ones");
        }
        boost::system::error_code ignored;
        con->get_raw_socket().close(ignored);
    } else {
        if (refused_ > 0) {
            log_.note("below the connection limit again; " + std::to_string(refused_) +
                      " connections were refused");
            refused_ = 0;
        }
        Client client;
        client.peer = con->get_remote_endpoint();
        clients_.emplace(con->get_handle(), std::move(client));
        con->start();
    }
    accept_next();
}

// A connection that ended without the close or fail handler (a plain HTTP request) is seen
// here, by its handle no longer leading to a connection.
void RelaySimulator::forget_ended() {
    for (auto it = clients_.begin(); it != clients_.end();) {
        it = it->first.expired() ? clients_.erase(it) : std::next(it);
    }
}

void RelaySimulator::on_end(websocketpp::connection_hdl hdl) {
    const auto client = clients_.find(hdl);
    websocketpp::lib::error_code ec;
    const Server::connection_ptr con = server_.get_con_from_hdl(hdl, ec);
    if (client != clients_.end() && con) {
        // Closes for a fault (a request too large, a protocol error, no request in time) get
        // a line; the ordinary ends do not.
        const auto code = con->get_local_close_code();
        if (code != websocketpp::close::status::normal &&
            code != websocketpp::close::status::going_away &&
            code != websocketpp::close::status::no_status &&
            code != websocketpp::close::status::abnormal_close) {
            log_.note(client->second.peer + " closed: " + std::to_string(code) + " " +
                      escape_log_field(con->get_local_close_reason(), true));
        } else if (code == websocketpp::close::status::abnormal_close && con->get_ec()) {
            log_.note(client->second.peer + " dropped: " + con->get_ec().message());
        }
    }
    if (client != clients_.end()) {
        if (client->second.idleTimer) {
            client->second.idleTimer->cancel();
        }
        if (client->second.budget.most_held() > kTrimAfterBytes) {
            trim_soon();
        }
        clients_.erase(client);
    }
    if (stopping_) {
        forget_ended();
        if (clients_.empty()) {
            server_.stop();
        }
    }
}

// Every idle period a client must have been queued an answer (or have one pending), and must
// have taken in what was queued for it by the end of the period before. Pings, requests that
// get no answer and anything else a client sends do not count: otherwise a client could hold
// its connection, and up to its 1 MiB, for ever.
void RelaySimulator::watch_idle(websocketpp::connection_hdl hdl, unsigned long answersSeen,
                                std::weak_ptr<const void> newestSeen) {
    const auto client = clients_.find(hdl);
    if (client == clients_.end()) {
        return;
    }
    client->second.idleTimer = server_.set_timer(
        limits_.idleSeconds * 1000,
        [this, hdl, answersSeen, newestSeen](const websocketpp::lib::error_code& ec) {
            const auto client = clients_.find(hdl);
            if (ec || client == clients_.end() || client->second.closing) {
                return;
            }
            Client& c = client->second;
            const std::string period = std::to_string(limits_.idleSeconds) + " s";
            if (!newestSeen.expired()) {
                close_unread(hdl, c, "answers not read for " + period);
                return;
            }
            if (c.answers == answersSeen && c.budget.pending() == 0 && c.waiting.empty()) {
                close_client(hdl, c, "no answered request within " + period);
                return;
            }
            watch_idle(hdl, c.answers, c.budget.newest_unwritten());
        });
}

// What a client leaves behind is thousands of small blocks amid the heap; glibc gives such
// memory back to the system only when asked. Asked once shortly after, when the library has
// let go of the connection, however many clients ended meanwhile.
void RelaySimulator::trim_soon() {
    if (trimPending_) {
        return;
    }
    trimPending_ = true;
    server_.set_timer(kTrimDelayMs, [this](const websocketpp::lib::error_code&) {
        trimPending_ = false;
        malloc_trim(0);
    });
}

void RelaySimulator::close_client(websocketpp::connection_hdl hdl, Client& client,
                                  const std::string& why) {
    client.closing = true;
    websocketpp::lib::error_code ignored;
    server_.close(hdl, websocketpp::close::status::policy_violation, why, ignored);
}

// A client that does not read never gets to the close frame queued behind its answers: what
// it sends from here on is left unread, and the library ends the connection when the closing
// handshake's 5 s have passed. Reading on would only cost time that other clients wait for.
void RelaySimulator::close_unread(websocketpp::connection_hdl hdl, Client& client,
                                  const std::string& why) {
    close_client(hdl, client, why);
    websocketpp::lib::error_code ec;
    const Server::connection_ptr con = server_.get_con_from_hdl(hdl, ec);
    if (con) {
        con->pause_reading();
    }
}

void RelaySimulator::stop() {
    stopping_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    forget_ended();
    for (const auto& entry : clients_) {
        websocketpp::lib::error_code ec;
        server_.close(entry.first, websocketpp::close::status::going_away, "relay stopping", ec);
    }
    if (clients_.empty()) {
        server_.stop();
        return;
    }
    server_.set_timer(kStopGraceMs,
                      [this](const websocketpp::lib::error_code&) { server_.stop(); });
}

} // namespace relay_sim
