// SPDX-License-Identifier: Apache-2.0
// The simulator's answers: requests taken in turns, answered from the device table at once or
// after their delay, and every message queued within its client's budget.
#include "relay_server.hpp"

#include <websocketpp/frame.hpp>
#include <websocketpp/utf8_validator.hpp>

#include <boost/asio/post.hpp>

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
