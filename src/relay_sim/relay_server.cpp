// SPDX-License-Identifier: Apache-2.0
#include "relay_server.hpp"

#include <websocketpp/frame.hpp>
#include <websocketpp/utf8_validator.hpp>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include <malloc.h>

namespace relay_sim {

namespace {

// A frame made ready for the wire here, rather than by the library, so that the message the
// simulator keeps a weak_ptr to is the one in the send queue: it expires once written.
// Frames from a server are not masked.
Server::message_ptr wire_message(websocketpp::frame::opcode::value op, const std::string& payload) {
    auto message = std::make_shared<Message>(Message::con_msg_man_ptr(), op, payload.size());
    message->set_payload(payload);
    message->set_header(websocketpp::frame::prepare_header(
        websocketpp::frame::basic_header(op, payload.size(), true, false),
        websocketpp::frame::extended_header(payload.size())));
    message->set_prepared(true);
    return message;
}

} // namespace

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

// -- answers --------------------------------------------------------------------------------

// Closes a client that cannot take `cost` more within its budget; true when it did.
bool RelaySimulator::close_if_over_budget(websocketpp::connection_hdl hdl, Client& client,
                                          std::size_t cost) {
    if (client.budget.fits(cost)) {
        return false;
    }
    close_unread(hdl, client, "over 1 MiB queued: not reading");
    return true;
}

// Queues a message for the client within its budget.
websocketpp::lib::error_code RelaySimulator::queue(websocketpp::connection_hdl hdl, Client& client,
                                                   const Server::message_ptr& message) {
    const std::size_t cost =
        message->get_header().size() + message->get_payload().size() + kQueuedMessageCost;
    if (client.closing || close_if_over_budget(hdl, client, cost)) {
        return websocketpp::error::make_error_code(websocketpp::error::invalid_state);
    }
    websocketpp::lib::error_code ec;
    const Server::connection_ptr con = server_.get_con_from_hdl(hdl, ec);
    if (ec) {
        return ec;
    }
    ec = con->send(message);
    if (!ec) {
        client.budget.queued(message, cost);
    }
    return ec;
}

void RelaySimulator::pong(websocketpp::connection_hdl hdl, const std::string& payload) {
    const auto client = clients_.find(hdl);
    if (client != clients_.end()) {
        queue(hdl, client->second, wire_message(websocketpp::frame::opcode::pong, payload));
    }
}

// Requests are answered in turns, one client's one request a turn, not all that a read
// brought at once: the library hands over every request in its 16 KiB read buffer together,
// a hundred of a client's pipelined burst, and answering them there kept the other clients'
// reads, the accepts and the openings waiting behind them (200 such clients kept a new
// check's opening past its 600 ms pause). Each turn is a handler of its own at the end of the
// loop's queue, so whatever else is ready runs in between. A request waiting for its turn
// counts toward the client's 1 MiB: a client that sends faster than it is answered is
// closed like one that does not read.
void RelaySimulator::take_request(websocketpp::connection_hdl hdl, std::string request) {
    const auto client = clients_.find(hdl);
    if (client == clients_.end() || client->second.closing) {
        return;
    }
    Client& c = client->second;
    const std::size_t cost = request.size() + kQueuedMessageCost;
    if (close_if_over_budget(hdl, c, cost)) {
        return;
    }
    c.budget.waiting(cost);
    c.waiting.push_back({std::move(request), Clock::now(), cost});
    if (!c.inTurns) {
        c.inTurns = true;
        turns_.push_back(hdl);
    }
    next_turn();
}

void RelaySimulator::next_turn() {
    if (turnPosted_ || turns_.empty()) {
        return;
    }
    turnPosted_ = true;
    boost::asio::post(io_, [this] { take_turn(); });
}

void RelaySimulator::take_turn() {
    turnPosted_ = false;
    const websocketpp::connection_hdl hdl = turns_.front();
    turns_.pop_front();
    const auto client = clients_.find(hdl);
    if (client != clients_.end()) {
        Client& c = client->second;
        const Waiting request = std::move(c.waiting.front());
        c.waiting.pop_front();
        c.budget.waiting_over(request.cost);
        c.inTurns = !c.waiting.empty();
        if (c.inTurns) {
            turns_.push_back(hdl);
        }
        on_request(hdl, c, request.text, request.arrived);
    }
    next_turn();
}

void RelaySimulator::on_request(websocketpp::connection_hdl hdl, Client& client,
                                const std::string& request, Clock::time_point started) {
    if (client.closing) {
        return;
    }
    RelayReply reply = answer_request(table_, request);
    if (!reply.answer) {
        log(reply, "no answer: slower than the request's timeout");
        return;
    }
    // A client past its own share is told so, whatever the other clients hold.
    if (reply.delayMs > 0 && !client.budget.may_delay()) {
        reply = busy_reply(reply, BusyFor::Client);
    } else if (reply.delayMs > 0 && pending_ >= kMaxPendingReplies) {
        reply = busy_reply(reply);
    }
    if (reply.delayMs == 0) {
        send(hdl, reply, started);
        return;
    }
    // A delayed answer is held for the client until its time: it counts toward its 1 MiB.
    const std::size_t cost = reply.text.size() + kQueuedMessageCost;
    if (close_if_over_budget(hdl, client, cost)) {
        log(reply, "not sent: the client does not read");
        return;
    }
    ++pending_;
    client.budget.delayed(cost);
    server_.set_timer(reply.delayMs,
                      [this, hdl, reply, started, cost](const websocketpp::lib::error_code&) {
                          --pending_;
                          const auto waiter = clients_.find(hdl);
                          if (waiter != clients_.end()) {
                              waiter->second.budget.delay_over(cost);
                          }
                          send(hdl, reply, started);
                      });
}

void RelaySimulator::send(websocketpp::connection_hdl hdl, const RelayReply& reply,
                          Clock::time_point started) {
    const auto client = clients_.find(hdl);
    websocketpp::lib::error_code ec;
    std::string outcome;
    if (client == clients_.end()) {
        outcome = "not sent: the connection has ended";
    } else if (!websocketpp::utf8_validator::validate(reply.text)) {
        outcome = "not sent: not valid UTF-8";
    } else {
        const bool wasClosing = client->second.closing;
        ec = queue(hdl, client->second, wire_message(websocketpp::frame::opcode::text, reply.text));
        if (!ec) {
            ++client->second.answers;
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
            outcome = "answered in " + std::to_string(took.count()) + " ms";
        } else if (!wasClosing && client->second.closing) {
            outcome = "not sent: the client does not read";
        } else {
            outcome = "not sent: " + ec.message();
        }
    }
    log(reply, outcome);
}

void RelaySimulator::log(const RelayReply& reply, const std::string& outcome) const {
    log_.note("sn=" + log_excerpt(reply.serialNumber) + " command=" + log_excerpt(reply.command) +
              " status=" + std::to_string(reply.status) + " code=" + std::to_string(reply.code) +
              " " + outcome);
}

} // namespace relay_sim
