// SPDX-License-Identifier: Apache-2.0
// The simulator's WebSocket server: it accepts connections within the limits, answers each
// check request from the device table, at once or after the command's delay, and keeps
// every client within what it may make the simulator hold (client_budget.hpp).
#pragma once

#include "client_budget.hpp"
#include "relay_answer.hpp"
#include "sim_log.hpp"
#include "sim_options.hpp"

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <csignal>
#include <deque>
#include <map>
#include <memory>
#include <string>

namespace relay_sim {

// The library's server and its messages, as configured for the simulator: plain TCP, no TLS.
using Server = websocketpp::server<websocketpp::config::asio>;
using Message = websocketpp::config::asio::message_type;

class RelaySimulator {
  public:
    RelaySimulator(DeviceTable table, const Log& log, Limits limits);

    // Throws what Boost.Asio throws when the address cannot be listened on.
    void listen(const std::string& address, unsigned short port);

    // Serves until SIGINT or SIGTERM.
    void run();

  private:
    using Clock = std::chrono::steady_clock;

    // A request read from a client and not yet answered.
    struct Waiting {
        std::string text;
        Clock::time_point arrived;
        std::size_t cost; // charged to the client's budget while it waits
    };
    struct Client {
        std::string peer;
        std::deque<Waiting> waiting; // its requests not yet answered, oldest first
        bool inTurns = false;        // it is in the round of turns (it has requests waiting)
        unsigned long answers = 0;   // answers queued so far; the idle watch compares it
        ClientBudget budget;         // what is held for it
        bool closing = false;        // closed by the simulator: no more answers
        Server::timer_ptr idleTimer; // cancelled at the end rather than left to run out
    };
    using Clients =
        std::map<websocketpp::connection_hdl, Client, std::owner_less<websocketpp::connection_hdl>>;

    // Connections: the accept loop, the connection limit and the ends.
    void accept_next();
    void retry_accept(const std::string& why);
    void on_accept(const Server::connection_ptr& con, const boost::system::error_code& ec);
    void forget_ended();
    void on_end(websocketpp::connection_hdl hdl);
    void watch_idle(websocketpp::connection_hdl hdl, unsigned long answersSeen,
                    std::weak_ptr<const void> newestSeen);
    void trim_soon();
    void close_client(websocketpp::connection_hdl hdl, Client& client, const std::string& why);
    void close_unread(websocketpp::connection_hdl hdl, Client& client, const std::string& why);
    void stop();

    // Answers: each within the client's budget.
    bool close_if_over_budget(websocketpp::connection_hdl hdl, Client& client, std::size_t cost);
    websocketpp::lib::error_code queue(websocketpp::connection_hdl hdl, Client& client,
                                       const Server::message_ptr& message);
    void pong(websocketpp::connection_hdl hdl, const std::string& payload);
    void take_request(websocketpp::connection_hdl hdl, std::string request);
    void next_turn();
    void take_turn();
    void on_request(websocketpp::connection_hdl hdl, Client& client, const std::string& request,
                    Clock::time_point started);
    void send(websocketpp::connection_hdl hdl, const RelayReply& reply, Clock::time_point started);
    void log(const RelayReply& reply, const std::string& outcome) const;

    boost::asio::io_service io_;
    Server server_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    boost::asio::signal_set signals_{io_, SIGINT, SIGTERM};
    DeviceTable table_;
    Log log_;
    Limits limits_;
    bool stopping_ = false;
    bool acceptFailing_ = false;
    bool trimPending_ = false;
    unsigned long refused_ = 0; // connections refused at the limit since the last line on it
    std::size_t pending_ = 0;   // delayed answers waiting, over all clients
    std::deque<websocketpp::connection_hdl> turns_; // clients with requests waiting, in turn
    bool turnPosted_ = false;                       // the next turn is in the loop's queue
    Clients clients_;
};

} // namespace relay_sim
