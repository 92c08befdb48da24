// SPDX-License-Identifier: Apache-2.0
// vorn-relay-sim: a relay server for trying check_vorn without a device. It answers each check
// request from a table of devices and commands.
#include "device_table.hpp"

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/frame.hpp>
#include <websocketpp/server.hpp>
#include <websocketpp/utf8_validator.hpp>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <deque>
#include <getopt.h>
#include <iostream>
#include <malloc.h>
#include <map>
#include <memory>
#include <string>

namespace {

using server_t = websocketpp::server<websocketpp::config::asio>;
using message_t = websocketpp::config::asio::message_type;

const char* const kHelp =
    R"(NAME
    vorn-relay-sim - a relay server simulator for check_vorn

SYNOPSIS
    vorn-relay-sim [--listen ADDRESS:PORT] [--devices FILE] [--quiet]
                   [--max-connections N] [--idle-timeout SECONDS]
    vorn-relay-sim --list [--devices FILE]
    vorn-relay-sim --help

DESCRIPTION
    Listens for WebSocket connections (subprotocol IVRAX-check, selected when the
    client asks for it) and answers each check request from a table of devices:
    a known, connected device runs the command and answers with its state code
    and output text; a device that is unknown or not connected is answered with
    status 3 (not connected); an unknown command or a malformed request is
    answered with status 1. A command slower than the request's "timeout" is
    not answered, as a real relay cuts it off.

OPTIONS
    --listen ADDRESS:PORT
        Where to listen. Default 127.0.0.1:3080. IPv6 as [::1]:3080.
    --devices FILE
        Read the device table from FILE (JSON) instead of the built-in one.
    --list
        Print the device table in the file format and exit.
    --quiet
        No log lines.
    --max-connections N
        Connections open at once, from 1 to 100000; default 1000. Beyond it
        new connections are closed as soon as they are accepted.
    --idle-timeout SECONDS
        A connection is closed with 1008 when in this long it was sent no
        answer and has none pending, or when it has not taken in what was
        sent to it this long ago; default 30. Pings and requests that get
        no answer do not keep a connection open.
    --help
        This text.

DEVICE TABLE
    { "devices": {
        "VRN-DEMO-0001": { "connected": true, "commands": {
            "check_ok":   { "return": 0, "output": "OK - fine\n" },
            "check_slow": { "return": 0, "output": "OK\n", "delay_ms": 3000 } } },
        "VRN-OFFLINE-0002": { "connected": false } } }

    "connected" defaults to true, "commands" to none, "delay_ms" to 0.

LIMITS
    Anyone on the host can connect, so what a client can make the simulator
    hold is bounded, and no request, frame or connection stops it:
    - only RFC 6455 (version 13) openings are accepted; others get
      426 Upgrade Required with Sec-WebSocket-Version: 13;
    - a plain HTTP request may carry no body (413);
    - a request larger than 64 KiB closes its connection (1009);
    - a request that is not a check request is answered with status 1;
    - at most --max-connections connections are open at once;
    - a connection is closed after --idle-timeout seconds without an
      answer, or with what was sent to it still unread (see above);
    - the opening and the closing handshake each get 5 seconds;
    - at most 1000 delayed answers wait at once; a request beyond that is
      answered at once with status 1 (busy);
    - everything held for one client (answers and pongs not yet written,
      each counted with 384 bytes of bookkeeping, its delayed answers and
      its close) is at most 1 MiB, or one answer of any size when nothing
      else is held; a client past it is closed (1008), is
      no longer read, and is dropped when the closing handshake's 5 s end;
    - so one connection holds at most about 1.1 MiB (also a request of up
      to 64 KiB on its way in, and its buffers), and the simulator at most
      about 1.1 GiB at the default 1000 connections, plus its device table;
    - when accepting fails (out of file descriptors), the next try comes
      200 ms later, with one log line, instead of a busy loop;
    - a device table file must be a regular file of at most 8 MiB.

LOG
    One line per request on standard error: time, serial number, command,
    status, code and the time taken until the answer (or "no answer").
    Connections refused or closed for a fault get a line too. Values from
    clients are escaped: bytes outside printable ASCII, space included, as
    \xHH, and \\, \n, \r, \t.

EXIT STATUS
    0 stopped by SIGINT or SIGTERM, or --list/--help done; 1 bad command line
    or cannot listen; 2 the device table file cannot be read or is invalid.
)";

// What a client can make the simulator hold, and for how long.
struct Limits {
    std::size_t maxConnections = 1000; // open at once, counted from the TCP accept
    long idleSeconds = 30;             // a connection with no request for this long is closed
};

struct Options {
    std::string address = "127.0.0.1";
    unsigned short port = 3080;
    std::string devicesFile;
    bool list = false;
    bool quiet = false;
    Limits limits;
};

// A whole number from `least` to `most`, digits only.
bool parse_count(const char* text, long least, long most, long& out) {
    const std::string digits(text);
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const long value = std::stol(digits);
    if (value < least || value > most) {
        return false;
    }
    out = value;
    return true;
}

bool parse_listen(const std::string& text, Options& options) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size()) {
        return false;
    }
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    if (ec) {
        return false;
    }
    const std::string portText = text.substr(colon + 1);
    if (portText.find_first_not_of("0123456789") != std::string::npos || portText.size() > 5) {
        return false;
    }
    const unsigned long port = std::stoul(portText);
    if (port == 0 || port > 65535) {
        return false;
    }
    options.address = host;
    options.port = static_cast<unsigned short>(port);
    return true;
}

std::string now_text() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

// A check request is a few hundred bytes; anything larger is refused by the library (1009).
constexpr std::size_t kMaxRequestBytes = std::size_t{64} * 1024;
// An opening is a GET with headers only. The library would otherwise read a body of up to
// 32 MB into memory for every plain HTTP request, only to refuse the request afterwards.
constexpr std::size_t kMaxHttpBodyBytes = 0;
// Delayed answers waiting for their time at once, over all connections.
constexpr std::size_t kMaxPendingReplies = 1000;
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

class RelaySimulator {
  public:
    RelaySimulator(DeviceTable table, bool quiet, Limits limits)
        : table_(std::move(table)), quiet_(quiet), limits_(limits) {
        server_.clear_access_channels(websocketpp::log::alevel::all);
        server_.clear_error_channels(websocketpp::log::elevel::all);
        server_.init_asio(&io_);
        server_.set_max_message_size(kMaxRequestBytes);
        server_.set_max_http_body_size(kMaxHttpBodyBytes);
        server_.set_validate_handler([this](websocketpp::connection_hdl hdl) {
            const server_t::connection_ptr con = server_.get_con_from_hdl(hdl);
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
        server_.set_open_handler(
            [this](websocketpp::connection_hdl hdl) { watch_idle(hdl, 0, {}); });
        server_.set_close_handler([this](websocketpp::connection_hdl hdl) { on_end(hdl); });
        server_.set_fail_handler([this](websocketpp::connection_hdl hdl) { on_end(hdl); });
        server_.set_message_handler(
            [this](websocketpp::connection_hdl hdl, server_t::message_ptr msg) {
                on_request(hdl, msg->get_payload());
            });
    }

    void listen(const std::string& address, unsigned short port) {
        const boost::asio::ip::tcp::endpoint where(boost::asio::ip::make_address(address), port);
        acceptor_.open(where.protocol());
        acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
        acceptor_.bind(where);
        acceptor_.listen(boost::asio::socket_base::max_listen_connections);
        accept_next();
    }

    void run() {
        // Nothing a client sends may end the simulator: a handler that throws is logged and
        // the loop goes on with the next one.
        for (;;) {
            try {
                server_.run();
                return;
            } catch (const std::exception& e) {
                note(std::string("error in a handler, going on: ") + e.what());
            }
        }
    }

  private:
    // A message the simulator queued for a client: the library drops it once written.
    struct Queued {
        std::weak_ptr<message_t> message;
        std::size_t cost;
    };

    struct Client {
        std::string peer;
        unsigned long answers = 0;     // answers queued so far; the idle watch compares it
        std::size_t pending = 0;       // delayed answers not sent yet
        std::size_t pendingCost = 0;   // what they hold
        std::deque<Queued> queued;     // answers and pongs not yet written, oldest first
        std::size_t queuedCost = 0;    // what they hold
        std::size_t mostHeld = 0;      // the most held at once, for the trim at the end
        bool closing = false;          // closed by the simulator: no more answers
        server_t::timer_ptr idleTimer; // cancelled at the end rather than left to run out

        // Everything held for the client now. The library writes a client's messages in
        // the order they were queued, so the written ones are at the front.
        std::size_t held() {
            while (!queued.empty() && queued.front().message.expired()) {
                queuedCost -= queued.front().cost;
                queued.pop_front();
            }
            return queuedCost + pendingCost + kCloseFrameCost;
        }
    };

    // The accept loop is ours rather than the library's: the library retries a failed accept
    // at once, which turns into a busy loop when the process runs out of file descriptors.
    void accept_next() {
        const server_t::connection_ptr con = server_.get_connection();
        if (!con) {
            retry_accept("cannot create a connection");
            return;
        }
        acceptor_.async_accept(
            con->get_raw_socket(),
            [this, con](const boost::system::error_code& ec) { on_accept(con, ec); });
    }

    void retry_accept(const std::string& why) {
        if (!acceptFailing_) {
            note("cannot accept connections: " + why + "; trying again every " +
                 std::to_string(kAcceptRetryMs) + " ms");
            acceptFailing_ = true;
        }
        server_.set_timer(kAcceptRetryMs, [this](const websocketpp::lib::error_code& ec) {
            if (!ec && acceptor_.is_open()) {
                accept_next();
            }
        });
    }

    void on_accept(const server_t::connection_ptr& con, const boost::system::error_code& ec) {
        if (ec == boost::asio::error::operation_aborted || !acceptor_.is_open()) {
            return; // stopped listening
        }
        if (ec) {
            retry_accept(ec.message());
            return;
        }
        if (acceptFailing_) {
            note("accepting connections again");
            acceptFailing_ = false;
        }
        forget_ended();
        if (clients_.size() >= limits_.maxConnections) {
            if (refused_++ == 0) {
                note("at the limit of " + std::to_string(limits_.maxConnections) +
                     " open connections: refusing new ones");
            }
            boost::system::error_code ignored;
            con->get_raw_socket().close(ignored);
        } else {
            if (refused_ > 0) {
                note("below the connection limit again; " + std::to_string(refused_) +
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

    // A connection that ended without the close or fail handler (a plain HTTP request) is
    // seen here, by its handle no longer leading to a connection.
    void forget_ended() {
        for (auto it = clients_.begin(); it != clients_.end();) {
            it = it->first.expired() ? clients_.erase(it) : std::next(it);
        }
    }

    void on_end(websocketpp::connection_hdl hdl) {
        const auto client = clients_.find(hdl);
        websocketpp::lib::error_code ec;
        const server_t::connection_ptr con = server_.get_con_from_hdl(hdl, ec);
        if (client != clients_.end() && con) {
            // Closes for a fault (a request too large, a protocol error, no request in time)
            // get a line; the ordinary ends do not.
            const auto code = con->get_local_close_code();
            if (code != websocketpp::close::status::normal &&
                code != websocketpp::close::status::going_away &&
                code != websocketpp::close::status::no_status &&
                code != websocketpp::close::status::abnormal_close) {
                note(client->second.peer + " closed: " + std::to_string(code) + " " +
                     escape_log_field(con->get_local_close_reason(), true));
            } else if (code == websocketpp::close::status::abnormal_close && con->get_ec()) {
                note(client->second.peer + " dropped: " + con->get_ec().message());
            }
        }
        if (client != clients_.end()) {
            if (client->second.idleTimer) {
                client->second.idleTimer->cancel();
            }
            if (client->second.mostHeld > kTrimAfterBytes) {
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

    // Every idle period a client must have been queued an answer (or have one pending), and
    // must have taken in what was queued for it by the end of the period before. Pings,
    // requests that get no answer and anything else a client sends do not count: otherwise
    // a client could hold its connection, and up to its 1 MiB, for ever.
    void watch_idle(websocketpp::connection_hdl hdl, unsigned long answersSeen,
                    std::weak_ptr<message_t> newestSeen) {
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
                if (c.answers == answersSeen && c.pending == 0) {
                    close_client(hdl, c, "no answered request within " + period);
                    return;
                }
                c.held();
                watch_idle(hdl, c.answers,
                           c.queued.empty() ? std::weak_ptr<message_t>() : c.queued.back().message);
            });
    }

    // What a client leaves behind is thousands of small blocks amid the heap; glibc gives
    // such memory back to the system only when asked. Asked once shortly after, when the
    // library has let go of the connection, however many clients ended meanwhile.
    void trim_soon() {
        if (trimPending_) {
            return;
        }
        trimPending_ = true;
        server_.set_timer(kTrimDelayMs, [this](const websocketpp::lib::error_code&) {
            trimPending_ = false;
            malloc_trim(0);
        });
    }

    void close_client(websocketpp::connection_hdl hdl, Client& client, const std::string& why) {
        client.closing = true;
        websocketpp::lib::error_code ignored;
        server_.close(hdl, websocketpp::close::status::policy_violation, why, ignored);
    }

    // A client that does not read never gets to the close frame queued behind its answers:
    // what it sends from here on is left unread, and the library ends the connection when
    // the closing handshake's 5 s have passed. Reading on would only cost time that other
    // clients wait for.
    void close_unread(websocketpp::connection_hdl hdl, Client& client, const std::string& why) {
        close_client(hdl, client, why);
        websocketpp::lib::error_code ec;
        const server_t::connection_ptr con = server_.get_con_from_hdl(hdl, ec);
        if (con) {
            con->pause_reading();
        }
    }

    // Closes a client that cannot take `cost` more within its 1 MiB; false when closed.
    // A client with nothing held gets its answer however large: a device table may hold
    // outputs above 1 MiB, and a client that reads must be able to receive them.
    bool room_for(websocketpp::connection_hdl hdl, Client& client, std::size_t cost) {
        const std::size_t before = client.held();
        const std::size_t after = before + cost;
        if (after <= kMaxQueuedBytes || before == kCloseFrameCost) {
            client.mostHeld = std::max(client.mostHeld, after);
            return true;
        }
        close_unread(hdl, client, "over 1 MiB queued: not reading");
        return false;
    }

    // A frame made ready for the wire here, rather than by the library, so that the message
    // the simulator keeps a weak_ptr to is the one in the send queue: it expires once
    // written. Frames from a server are not masked.
    static server_t::message_ptr wire_message(websocketpp::frame::opcode::value op,
                                              const std::string& payload) {
        const auto message =
            std::make_shared<message_t>(message_t::con_msg_man_ptr(), op, payload.size());
        message->set_payload(payload);
        message->set_header(websocketpp::frame::prepare_header(
            websocketpp::frame::basic_header(op, payload.size(), true, false),
            websocketpp::frame::extended_header(payload.size())));
        message->set_prepared(true);
        return message;
    }

    // Queues a message for the client within its 1 MiB.
    websocketpp::lib::error_code queue(websocketpp::connection_hdl hdl, Client& client,
                                       const server_t::message_ptr& message) {
        const std::size_t cost =
            message->get_header().size() + message->get_payload().size() + kQueuedMessageCost;
        if (client.closing || !room_for(hdl, client, cost)) {
            return websocketpp::error::make_error_code(websocketpp::error::invalid_state);
        }
        websocketpp::lib::error_code ec;
        const server_t::connection_ptr con = server_.get_con_from_hdl(hdl, ec);
        if (ec) {
            return ec;
        }
        ec = con->send(message);
        if (!ec) {
            client.queued.push_back({message, cost});
            client.queuedCost += cost;
        }
        return ec;
    }

    void pong(websocketpp::connection_hdl hdl, const std::string& payload) {
        const auto client = clients_.find(hdl);
        if (client != clients_.end()) {
            queue(hdl, client->second, wire_message(websocketpp::frame::opcode::pong, payload));
        }
    }

    void stop() {
        stopping_ = true;
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        forget_ended();
        for (const auto& entry : clients_) {
            websocketpp::lib::error_code ec;
            server_.close(entry.first, websocketpp::close::status::going_away, "relay stopping",
                          ec);
        }
        if (clients_.empty()) {
            server_.stop();
            return;
        }
        // Clients get a moment to answer the close; then the loop ends regardless.
        server_.set_timer(2000, [this](const websocketpp::lib::error_code&) { server_.stop(); });
    }

    void on_request(websocketpp::connection_hdl hdl, const std::string& request) {
        const auto client = clients_.find(hdl);
        if (client == clients_.end() || client->second.closing) {
            return;
        }
        const auto started = std::chrono::steady_clock::now();
        RelayReply reply = answer_request(table_, request);
        if (!reply.answer) {
            log(reply, "no answer: slower than the request's timeout");
            return;
        }
        if (reply.delayMs > 0 && pending_ >= kMaxPendingReplies) {
            reply = busy_reply(reply);
        }
        if (reply.delayMs == 0) {
            send(hdl, reply, started);
            return;
        }
        // A delayed answer is held for the client until its time: it counts toward its 1 MiB.
        const std::size_t cost = reply.text.size() + kQueuedMessageCost;
        if (!room_for(hdl, client->second, cost)) {
            log(reply, "not sent: the client does not read");
            return;
        }
        ++pending_;
        ++client->second.pending;
        client->second.pendingCost += cost;
        server_.set_timer(reply.delayMs,
                          [this, hdl, reply, started, cost](const websocketpp::lib::error_code&) {
                              --pending_;
                              const auto client = clients_.find(hdl);
                              if (client != clients_.end()) {
                                  --client->second.pending;
                                  client->second.pendingCost -= cost;
                              }
                              send(hdl, reply, started);
                          });
    }

    void send(websocketpp::connection_hdl hdl, const RelayReply& reply,
              std::chrono::steady_clock::time_point started) {
        const auto client = clients_.find(hdl);
        websocketpp::lib::error_code ec;
        std::string outcome;
        if (client == clients_.end()) {
            outcome = "not sent: the connection has ended";
        } else if (!websocketpp::utf8_validator::validate(reply.text)) {
            outcome = "not sent: not valid UTF-8";
        } else {
            const bool wasClosing = client->second.closing;
            ec = queue(hdl, client->second,
                       wire_message(websocketpp::frame::opcode::text, reply.text));
            if (!ec) {
                ++client->second.answers;
                const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - started);
                outcome = "answered in " + std::to_string(took.count()) + " ms";
            } else if (!wasClosing && client->second.closing) {
                outcome = "not sent: the client does not read";
            } else {
                outcome = "not sent: " + ec.message();
            }
        }
        log(reply, outcome);
    }

    void log(const RelayReply& reply, const std::string& outcome) const {
        note("sn=" + escape_log_field(reply.serialNumber) + " command=" +
             escape_log_field(reply.command) + " status=" + std::to_string(reply.status) +
             " code=" + std::to_string(reply.code) + " " + outcome);
    }

    void note(const std::string& text) const {
        if (!quiet_) {
            std::cerr << now_text() << " " << text << std::endl;
        }
    }

    boost::asio::io_service io_;
    server_t server_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    boost::asio::signal_set signals_{io_, SIGINT, SIGTERM};
    DeviceTable table_;
    bool quiet_;
    Limits limits_;
    bool stopping_ = false;
    bool acceptFailing_ = false;
    bool trimPending_ = false;
    unsigned long refused_ = 0;
    std::size_t pending_ = 0;
    std::map<websocketpp::connection_hdl, Client, std::owner_less<websocketpp::connection_hdl>>
        clients_;
};

} // namespace

int main(int argc, char** argv) {
    Options options;
    enum { kListen = 1000, kDevices, kList, kQuiet, kHelpOption, kMaxConnections, kIdle };
    const option longOptions[] = {
        {"listen", required_argument, nullptr, kListen},
        {"max-connections", required_argument, nullptr, kMaxConnections},
        {"idle-timeout", required_argument, nullptr, kIdle},
        {"devices", required_argument, nullptr, kDevices},
        {"list", no_argument, nullptr, kList},
        {"quiet", no_argument, nullptr, kQuiet},
        {"help", no_argument, nullptr, kHelpOption},
        {nullptr, 0, nullptr, 0},
    };
    for (;;) {
        const int opt = getopt_long(argc, argv, "", longOptions, nullptr);
        if (opt == -1) {
            break;
        }
        switch (opt) {
        case kListen:
            if (!parse_listen(optarg, options)) {
                std::cerr << "vorn-relay-sim: --listen wants ADDRESS:PORT, such as 127.0.0.1:3080, "
                             "not '"
                          << optarg << "'" << std::endl;
                return 1;
            }
            break;
        case kMaxConnections: {
            long count = 0;
            if (!parse_count(optarg, 1, 100000, count)) {
                std::cerr << "vorn-relay-sim: --max-connections wants a number from 1 to 100000, "
                             "not '"
                          << optarg << "'" << std::endl;
                return 1;
            }
            options.limits.maxConnections = static_cast<std::size_t>(count);
            break;
        }
        case kIdle:
            if (!parse_count(optarg, 1, 86400, options.limits.idleSeconds)) {
                std::cerr << "vorn-relay-sim: --idle-timeout wants seconds from 1 to 86400, not '"
                          << optarg << "'" << std::endl;
                return 1;
            }
            break;
        case kDevices:
            options.devicesFile = optarg;
            break;
        case kList:
            options.list = true;
            break;
        case kQuiet:
            options.quiet = true;
            break;
        case kHelpOption:
            std::cout << kHelp;
            return 0;
        default:
            std::cerr << "Try 'vorn-relay-sim --help'." << std::endl;
            return 1;
        }
    }
    if (optind < argc) {
        std::cerr << "vorn-relay-sim: unexpected argument '" << argv[optind] << "'" << std::endl;
        return 1;
    }

    DeviceTable table;
    try {
        table = options.devicesFile.empty() ? default_device_table()
                                            : load_device_table(options.devicesFile);
    } catch (const DeviceTableError& e) {
        std::cerr << "vorn-relay-sim: device table " << e.what() << std::endl;
        return 2;
    }
    if (options.list) {
        std::cout << format_device_table(table);
        return 0;
    }

    RelaySimulator simulator(std::move(table), options.quiet, options.limits);
    try {
        simulator.listen(options.address, options.port);
    } catch (const std::exception& e) {
        std::cerr << "vorn-relay-sim: cannot listen on " << options.address << ":" << options.port
                  << ": " << e.what() << std::endl;
        return 1;
    }
    if (!options.quiet) {
        std::cerr << now_text() << " listening on " << options.address << ":" << options.port
                  << std::endl;
    }
    try {
        simulator.run();
    } catch (const std::exception& e) {
        std::cerr << "vorn-relay-sim: stopped by an error: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
