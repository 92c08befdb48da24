// SPDX-License-Identifier: Apache-2.0
// The WebSocket client of check_vorn: one endpoint per attempt, one connection per endpoint,
// the event loop on a thread of its own.
#pragma once

#include "check_answer.hpp"
#include "check_texts.hpp"
#include "client_config.hpp"
#include "failure_texts.hpp"
#include "link_end.hpp"
#include "loop_thread.hpp"
#include "pong_budget.hpp"

#include <websocketpp/client.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

// The response hand-off between the response handler and the check run.
extern int receiveResponse;
extern std::mutex mutex_response;
extern std::condition_variable cond_var;

class websocket_endpoint {
  public:
    using Client = websocketpp::client<CheckClientConfig>;

    int debugMode = 0;

    // What became of the request: sent, or not, with the line that says why.
    struct SendResult {
        bool sent = true;
        std::string failure;
    };

    // The event-loop thread starts with the connection (see connect): until then this thread
    // is the only one touching the client.
    websocket_endpoint() {
        client.clear_access_channels(websocketpp::log::alevel::all);
        client.clear_error_channels(websocketpp::log::elevel::all);
        client.init_asio();
        client.start_perpetual();
        client.set_message_handler(message_handler());
    }

    websocket_endpoint(const websocket_endpoint&) = delete;
    websocket_endpoint& operator=(const websocket_endpoint&) = delete;

    // Closes with 1001 and joins the event-loop thread, within the close limit counted from
    // the first close request. Never throws. The library's own close time limit starts only
    // when the loop gets to the close, after whatever handler it is in (a long answer, a
    // stream of pings); counted from the close request instead, the close lasts kCloseLimit
    // at most: then the loop is stopped, and the connection goes with the client.
    ~websocket_endpoint() {
        trace_quietly(check_texts::kStartClosing);
        request_close(websocketpp::close::status::going_away, "", check_texts::kClosingError);
        loop_.end_by(closeDeadline_);
    }

    int connect(const std::string& uri) {
        Trace(check_texts::kStartConnect + uri);
        // Made here, before the event-loop thread exists, rather than handed to that thread
        // and waited for: one wake-up of each thread less on every check.
        websocketpp::lib::error_code ec;
        Client::connection_ptr con = client.get_connection(uri, ec);
        if (ec) {
            Trace(check_texts::kConnectError + ec.message());
            return -1;
        }
        con->add_subprotocol("IVRAX-check");
        con->set_message_handler(message_handler());
        // The opening's outcome ends the request pause early (see send).
        con->set_open_handler([this](websocketpp::connection_hdl) { on_open(); });
        con->set_fail_handler([this](websocketpp::connection_hdl hdl) { on_open_failed(hdl); });
        con->set_close_handler([this](websocketpp::connection_hdl hdl) { on_link_end(hdl); });
        con->set_ping_handler(
            [this](websocketpp::connection_hdl, const std::string&) { return pongs_.take(); });
        // The connection owns the watch, so it never outlives the connection it points to.
        con->set_timer_watch([this, watched = con.get()] { on_timer_set(*watched); });
        connectionHdl = con->get_handle();
        client.connect(con);
        // Last: nothing after it may throw, or the thread would be left running unjoined. A
        // handler that throws ends the attempt as on a link that ended, with the failure's line.
        loop_.start([this](const std::exception* e) noexcept {
            end_link([e] {
                return e != nullptr ? link_failure_text(*e)
                                    : internal_error_text(std::runtime_error("unknown"));
            });
        });
        Trace(check_texts::kEndConnect);
        return 0;
    }

    // Sends the message as one text message once the connection is open, waiting for the
    // opening at most `openLimit` (the request pause). When the opening completes within the
    // pause, the open handler sends it right there instead of waking this thread to hand the
    // message over again. Two tries; when both fail, the line that says why: the check run
    // ends on it.
    [[nodiscard]] SendResult send(std::string message, std::chrono::milliseconds openLimit) {
        Trace(check_texts::kSend + message);
        // Shared with the loop thread's open handler, which may still hold it after the pause.
        const auto request = std::make_shared<Request>(std::move(message));
        bool openingFailed = false;
        {
            std::unique_lock<std::mutex> lock(linkMutex_);
            if (linkState_ == LinkState::Connecting) {
                pending_ = request;
                linkCond_.wait_for(lock, openLimit, [&] {
                    return request->made || linkState_ == LinkState::Failed;
                });
                pending_.reset();
            }
            openingFailed = !request->made && linkState_ == LinkState::Failed;
        }
        if (openingFailed) {
            // The library answers a send on a connection whose opening failed with "Bad
            // Connection" once it has let the connection go, and with "invalid state" while
            // its last handlers still hold it: the answer it settles on, without waiting for
            // its handlers.
            request->first =
                websocketpp::error::make_error_code(websocketpp::error::bad_connection);
            request->second = request->first;
        } else if (!request->made) {
            // Open before we got here, or still opening after the pause: send now, and let
            // the library say why it cannot.
            loop_.call([this, request] {
                std::lock_guard<std::mutex> lock(linkMutex_);
                send_twice(*request);
                return 0;
            });
        }
        std::lock_guard<std::mutex> lock(linkMutex_);
        if (!request->first || !request->second) {
            return {};
        }
        if (!localShortage_.empty()) {
            // The library says "Bad Connection" to a send on a connection that never opened,
            // also when it was this host that could not open it.
            return {false, local_shortage_text(localShortage_)};
        }
        return {false, check_texts::kSendError + request->first.message()};
    }

    // Returns once the library has taken the close request (or refused it): the same wait
    // with the trace and without it.
    void close(websocketpp::close::status::value code, std::string reason) {
        request_close(code, std::move(reason), check_texts::kCloseError);
    }

    // One write per line: the event-loop thread traces too, and a line is never cut by the
    // other thread's.
    void Trace(std::string text) const {
        if (debugMode == 1) {
            std::cout << (check_texts::kTracePrefix + text + "\n") << std::flush;
        }
    }

    // All four are read by the check run while it holds mutex_response.
    std::string getOutput() const { return answer_.output; }
    int getReturn() const { return answer_.code; }
    // Whether the connection has ended (the relay's close frame came, it closed, it was lost,
    // or its loop failed), and the text that says how. Once it has, no answer can come any
    // more.
    bool link_ended() const { return ended_; }
    std::string get_link_end_text() const { return endText_; }

    // Runs on the event-loop thread for every data message of the connection. Nothing may
    // escape into the library: an exception out of a handler ends the process.
    // The first message after the request is the attempt's answer; a later one (a second
    // answer in the same write, stray text) is traced and dropped. The check run reads the
    // answer once woken, while this thread may already be handling the next message, so the
    // answer is written once and never again.
    void on_message(websocketpp::connection_hdl, Client::message_ptr msg) noexcept {
        bool answered = false;
        {
            std::lock_guard<std::mutex> lock(mutex_response);
            answered = receiveResponse == 1;
        }
        CheckAnswer received;
        try {
            // Read where the library keeps it: a copy would double the largest message.
            const std::string& text = msg->get_payload();
            if (debugMode == 1) {
                std::cout << check_texts::kTracePrefix << check_texts::kMessage << text
                          << std::endl;
            }
            if (!answered) {
                received = read_answer(text);
            }
        } catch (...) {
            received = CheckAnswer{3, check_texts::kBadStatus};
        }
        {
            std::lock_guard<std::mutex> lock(mutex_response);
            // Only this thread sets the flag, but the store is guarded where it is made.
            if (receiveResponse == 0) {
                answer_ = std::move(received);
                receiveResponse = 1;
            }
            // Under the lock: the check run's next trace line comes after this one.
            trace_quietly(check_texts::kMessageEnd);
        }
        // After the unlock: the woken check run does not block on the mutex again at once.
        if (!answered) {
            cond_var.notify_all();
        }
    }

  private:
    enum class LinkState { Connecting, Open, Failed };

    // The request and what the library said to its two tries; under linkMutex_.
    struct Request {
        explicit Request(std::string text) : message(std::move(text)) {}
        const std::string message;
        bool made = false;
        websocketpp::lib::error_code first;
        websocketpp::lib::error_code second;
    };

    // On the event-loop thread, where the request actually goes out, under linkMutex_. Only a
    // message that arrives after this point may end the attempt's wait: one that came along
    // with the opening reply (a greeting, a stale answer) has already been handled by now.
    void send_twice(Request& request) {
        {
            std::lock_guard<std::mutex> clear(mutex_response);
            receiveResponse = 0;
        }
        client.send(connectionHdl, request.message, websocketpp::frame::opcode::text,
                    request.first);
        if (request.first) {
            client.send(connectionHdl, request.message, websocketpp::frame::opcode::text,
                        request.second);
        }
        request.made = true;
    }

    // on_message bound to this endpoint, for the client and for its connection.
    Client::message_handler message_handler() {
        return [this](websocketpp::connection_hdl hdl, Client::message_ptr msg) {
            on_message(hdl, msg);
        };
    }

    void on_open() {
        {
            // Nobody waits for this state as such: the waiting send wakes when its request
            // has gone out, below.
            std::lock_guard<std::mutex> lock(linkMutex_);
            linkState_ = LinkState::Open;
        }
        // Queued rather than sent here: the library reads what came along with the opening
        // reply (a close frame, say) right after this handler, and that goes first.
        client.get_io_service().post([this] {
            bool sent = false;
            {
                std::lock_guard<std::mutex> lock(linkMutex_);
                if (pending_) {
                    send_twice(*pending_);
                    sent = true;
                }
            }
            if (sent) {
                linkCond_.notify_all();
            }
        });
    }

    // Runs on the event-loop thread when the opening failed: the request pause ends, and the
    // system's words are kept for a local resource that ran out (the transport passes such an
    // error on as it is).
    void on_open_failed(websocketpp::connection_hdl hdl) noexcept {
        std::string shortage;
        try {
            websocketpp::lib::error_code ec;
            const Client::connection_ptr con = client.get_con_from_hdl(hdl, ec);
            if (!ec) {
                shortage = local_shortage_of(*con);
            }
        } catch (...) {
            // Out of memory for the text: the library's own words go out instead.
        }
        {
            std::lock_guard<std::mutex> lock(linkMutex_);
            linkState_ = LinkState::Failed;
            localShortage_.swap(shortage);
        }
        linkCond_.notify_all();
    }

    // Runs on the event-loop thread when the open connection has ended, whoever ended it. The
    // check run's answer wait ends on it: no answer can come on an ended connection.
    void on_link_end(websocketpp::connection_hdl hdl) noexcept {
        end_link([this, &hdl] {
            websocketpp::lib::error_code ec;
            const Client::connection_ptr con = client.get_con_from_hdl(hdl, ec);
            return ec ? link_lost_text(ec.message()) : link_end_text(*con);
        });
    }

    // Runs on the event-loop thread for every timer the library sets on the connection; the
    // first one in the closing state is the closing handshake's, set as the close began (see
    // WatchedTransportConnection). When the relay's close frame began it, the link has ended
    // for the attempt there and then: the library takes no message after a close frame, and a
    // relay that keeps the TCP connection open must not hold the answer wait. The closing
    // handshake still runs to its end, within its own time limit, while the check run goes on.
    void on_timer_set(const Client::connection_type& con) noexcept {
        if (closeBegun_ || con.get_state() != websocketpp::session::state::closing) {
            return;
        }
        closeBegun_ = true;
        // No close frame of the relay's yet: the check's own close, or one the library began on
        // a message it refused. The close handler says how the link ended, once it has.
        if (con.get_remote_close_code() == websocketpp::close::status::abnormal_close) {
            return;
        }
        end_link([&con] { return relay_close_text(con); });
    }

    // Marks the link ended with the text that `describe` makes, unless it has ended before,
    // and wakes the check run's answer wait.
    template <typename Describe> void end_link(Describe describe) noexcept {
        try {
            std::string text = describe();
            {
                std::lock_guard<std::mutex> lock(mutex_response);
                if (ended_) {
                    return;
                }
                endText_.swap(text);
                ended_ = true;
            }
            cond_var.notify_all();
        } catch (...) {
            // Out of memory for the text: the answer wait runs out instead.
        }
    }

    // Asks the library on the event-loop thread to close the connection, and traces a refusal.
    // The close limit counts from the first request, whatever the loop is busy with.
    void request_close(websocketpp::close::status::value code, std::string reason,
                       const char* errorTrace) noexcept {
        if (!closeRequested_) {
            closeRequested_ = true;
            closeDeadline_ = std::chrono::steady_clock::now() + kCloseLimit;
        }
        try {
            const websocketpp::lib::error_code ec = loop_.call([this, code, reason] {
                websocketpp::lib::error_code error;
                client.close(connectionHdl, code, reason, error);
                return error;
            });
            if (ec) {
                Trace(errorTrace + ec.message());
            }
        } catch (...) {
            // No memory to hand the close over: the loop is stopped at the close limit.
        }
    }

    // A trace line that cannot fail where nothing may throw: a line lost for want of memory.
    void trace_quietly(const char* text) const noexcept {
        try {
            Trace(text);
        } catch (...) {
        }
    }

    // The library's time limit for the closing handshake, counted from the first close
    // request: the close of an attempt ends within it whatever the relay does.
    static constexpr std::chrono::milliseconds kCloseLimit{
        CheckClientConfig::timeout_close_handshake};

    Client client;
    LoopThread<Client> loop_{client};
    bool closeRequested_ = false; // the main thread's alone
    std::chrono::steady_clock::time_point closeDeadline_;
    websocketpp::connection_hdl connectionHdl;
    // The attempt's answer, under mutex_response: set once, by the first message after the
    // request, and read only after that (receiveResponse says so). Until then it holds
    // CheckAnswer's own UNKNOWN, which nobody reads.
    CheckAnswer answer_;
    bool ended_ = false;      // under mutex_response
    std::string endText_;     // under mutex_response
    PongBudget pongs_;        // the event-loop thread's alone
    bool closeBegun_ = false; // the event-loop thread's alone

    // Lock order: linkMutex_ before mutex_response (the open handler's send clears the flag);
    // never the other way round.
    std::mutex linkMutex_;
    std::condition_variable linkCond_;
    LinkState linkState_ = LinkState::Connecting; // under linkMutex_
    std::shared_ptr<Request> pending_;            // the request the open handler is to send
    std::string localShortage_; // what of this host's ran out when the opening failed
};
