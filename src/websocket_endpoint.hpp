// SPDX-License-Identifier: Apache-2.0
// The WebSocket client of check_vorn: one endpoint per attempt, one connection per endpoint,
// the event loop on a thread of its own.
#pragma once

#include "check_core.hpp"
#include "client_config.hpp"

#include <websocketpp/client.hpp>

#include <boost/system/system_error.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>

// The response hand-off between the response handler and the check run.
extern int receiveResponse;
extern std::mutex mutex_response;
extern std::condition_variable cond_var;

// Ends the process at once with the given status after flushing standard output. The
// event-loop thread may still be running: _exit runs no static destructors under it.
[[noreturn]] inline void end_process_now(int status) {
    std::cout.flush();
    std::fflush(stdout);
    _exit(status);
}

// print_internal_error for what the link throws: Asio's system errors are Boost's, which
// carry the system's error number too.
inline void print_link_failure(const std::exception& e) {
    const auto* boostError = dynamic_cast<const boost::system::system_error*>(&e);
    if (boostError != nullptr &&
        (boostError->code().category() == boost::system::system_category() ||
         boostError->code().category() == boost::system::generic_category())) {
        print_internal_error(e, boostError->code().value());
        return;
    }
    print_internal_error(e);
}

class websocket_endpoint {
  public:
    using client_t = websocketpp::client<check_client_config>;

    int debugMode = 0;

    // The event-loop thread starts with the connection (see connect): until then this thread
    // is the only one touching the client.
    websocket_endpoint() {
        client.clear_access_channels(websocketpp::log::alevel::all);
        client.clear_error_channels(websocketpp::log::elevel::all);
        client.init_asio();
        client.start_perpetual();
        client.set_message_handler(messageHandler());
    }

    websocket_endpoint(const websocket_endpoint&) = delete;
    websocket_endpoint& operator=(const websocket_endpoint&) = delete;

    // Never throws: a failure here ends the check as UNKNOWN with a line, not by terminate.
    ~websocket_endpoint() {
        try {
            Trace("ENDPOINT SOCKET: start clossing function ");
            closeOnLoop(websocketpp::close::status::going_away, "",
                        "ENDPOINT SOCKET: clossing function error: ");
        } catch (const std::exception& e) {
            // The close is the library's to finish or to time out; the join below still waits.
            try {
                Trace(std::string("ENDPOINT SOCKET: clossing function error: ") + e.what());
            } catch (...) {
            }
        }
        try {
            // The loop runs on until the connection has ended (closing handshake or time limit).
            client.stop_perpetual();
            if (ioThread) {
                // The library's close time limit starts only when the loop gets to the close;
                // a loop busy reading a long answer would add its reading to it. Counted from
                // the close request instead, the close lasts the limit at most: then the loop
                // stops after the handler it is in, and the connection goes with the client.
                if (loopEnded.wait_until(closeDeadline) != std::future_status::ready) {
                    client.stop();
                }
                ioThread->join();
            }
        } catch (const std::exception& e) {
            print_link_failure(e);
            end_process_now(3);
        }
    }

    int connect(const std::string& uri) {
        Trace("ENDPOINT SOCKET: start connect function: " + uri);
        // Made here, before the event-loop thread exists, rather than handed to that thread
        // and waited for: one wake-up of each thread less on every check.
        websocketpp::lib::error_code ec;
        client_t::connection_ptr con = client.get_connection(uri, ec);
        if (ec) {
            Trace("ENDPOINT SOCKET: connect function initialization error: " + ec.message());
            return -1;
        }
        con->add_subprotocol("IVRAX-check");
        con->set_message_handler(messageHandler());
        // The opening's outcome ends the request pause early (see send).
        con->set_open_handler([this](websocketpp::connection_hdl) { onOpen(); });
        con->set_fail_handler([this](websocketpp::connection_hdl hdl) {
            noteOpenFailure(hdl);
            awaitRelease(hdl, 0);
        });
        con->set_close_handler([this](websocketpp::connection_hdl hdl) { onLinkEnd(hdl); });
        con->set_ping_handler(
            [this](websocketpp::connection_hdl, const std::string&) { return takePong(); });
        connectionHdl = con->get_handle();
        client.connect(con);
        // Last: nothing after it may throw, or the thread would be left running unjoined.
        loopEnded = loopEnd.get_future();
        ioThread = std::make_shared<std::thread>([this] {
            try {
                client.run();
                loopEnd.set_value();
            } catch (const std::exception& e) {
                // Out of memory in the library, say: a state the scheduler knows, not an abort.
                print_link_failure(e);
                end_process_now(3);
            }
        });
        Trace("ENDPOINT SOCKET: end connect function: ");
        return 0;
    }

    // Sends the message as one text message once the connection is open, waiting for the
    // opening at most `openLimit` (the request pause). When the opening completes within the
    // pause, the open handler sends it right there instead of waking this thread to hand the
    // message over again. Two tries; when both fail, the error line and exit status 3.
    void send(std::string message, std::chrono::milliseconds openLimit) {
        Trace("ENDPOINT SOCKET: send function: " + message);
        SendTries tries{message};
        {
            std::unique_lock<std::mutex> lock(linkMutex);
            if (linkState == LinkState::Connecting) {
                armed = &tries;
                linkCond.wait_for(lock, openLimit,
                                  [&] { return tries.made || linkState == LinkState::Released; });
                armed = nullptr;
            }
        }
        if (!tries.made) {
            // Open before we got here, failed, or still opening after the pause: send now,
            // and let the library say why it cannot.
            onLoop([&] {
                sendTwice(tries);
                return 0;
            });
        }
        if (!tries.first || !tries.second) {
            return;
        }
        std::string shortage;
        {
            std::lock_guard<std::mutex> lock(linkMutex);
            shortage = localShortage;
        }
        if (!shortage.empty()) {
            // The library says "Bad Connection" to a send on a connection that never opened,
            // also when it was this host that could not open it.
            std::cout << local_shortage_text(shortage) << std::endl;
        } else {
            std::cout << "ENDPOINT SOCKET: Error sending message: " << tries.first.message()
                      << std::endl;
        }
        end_process_now(3);
    }

    void close(websocketpp::close::status::value code, std::string reason) {
        closeOnLoop(code, reason, "ENDPOINT SOCKET: Error initiating close: ");
    }

    void Trace(std::string text) const {
        if (debugMode == 1) {
            std::cout << "DEBUG: " << text << std::endl;
        }
    }

    // All four are read by the check run while it holds mutex_response.
    std::string getOutput() const { return output; }
    int getReturn() const { return returnCode; }
    // Whether the connection has ended (closed, or lost), and the text that says how. Once it
    // has, no answer can come any more.
    bool linkEnded() const { return ended; }
    std::string getLinkEndText() const { return endText; }

    // Runs on the event-loop thread for every data message of the connection. Nothing may
    // escape into the library: an exception out of a handler ends the process.
    // The first message after the request is the attempt's answer; a later one (a second
    // answer in the same write, stray text) is traced and dropped. The check run reads the
    // answer once woken, while this thread may already be handling the next message, so the
    // answer is written once and never again.
    void on_message(websocketpp::connection_hdl, client_t::message_ptr msg) noexcept {
        bool answered = false;
        {
            std::lock_guard<std::mutex> lock(mutex_response);
            answered = receiveResponse == 1;
        }
        CheckAnswer answer;
        try {
            // Read where the library keeps it: a copy would double the largest message.
            const std::string& text = msg->get_payload();
            if (debugMode == 1) {
                std::cout << "DEBUG: ENDPOINT SOCKET: on_message function: " << text << std::endl;
            }
            if (!answered) {
                answer = read_answer(text);
            }
        } catch (...) {
            answer = CheckAnswer{3, kBadStatusText};
        }
        {
            std::lock_guard<std::mutex> lock(mutex_response);
            // Only this thread sets the flag, but the store is guarded where it is made.
            if (receiveResponse == 0) {
                returnCode = answer.code;
                output.swap(answer.output);
                receiveResponse = 1;
            }
            // Under the lock: the check run's next trace line comes after this one.
            try {
                Trace("ENDPOINT SOCKET: on_message function end");
            } catch (...) {
            }
        }
        // After the unlock: the woken check run does not block on the mutex again at once.
        if (!answered) {
            cond_var.notify_all();
        }
    }

  private:
    enum class LinkState { Connecting, Open, Released };

    // Runs `work` on the event-loop thread and returns its result (or rethrows its exception).
    // The library reads a connection's state on its own thread without a lock, so every call
    // that touches the connection is made there rather than from the main thread. The loop
    // must be free: the caller holds no lock that a handler takes.
    template <typename Work> auto onLoop(Work work) -> decltype(work()) {
        if (!ioThread) {
            return work(); // no loop thread yet: this thread is the only one
        }
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        client.get_io_service().post([&task] { task(); });
        return result.get();
    }

    // One request and what the library said to its two tries.
    struct SendTries {
        explicit SendTries(const std::string& request) : message(request) {}
        const std::string& message;
        bool made = false;
        websocketpp::lib::error_code first;
        websocketpp::lib::error_code second;
    };

    // On the event-loop thread, where the request actually goes out. Only a message that
    // arrives after this point may end the attempt's wait: one that came along with the
    // opening reply (a greeting, a stale answer) has already been handled by now.
    void sendTwice(SendTries& tries) {
        {
            std::lock_guard<std::mutex> clear(mutex_response);
            receiveResponse = 0;
        }
        client.send(connectionHdl, tries.message, websocketpp::frame::opcode::text, tries.first);
        if (tries.first) {
            client.send(connectionHdl, tries.message, websocketpp::frame::opcode::text,
                        tries.second);
        }
        tries.made = true;
    }

    // on_message bound to this endpoint, for the client and for its connection.
    client_t::message_handler messageHandler() {
        return [this](websocketpp::connection_hdl hdl, client_t::message_ptr msg) {
            on_message(hdl, msg);
        };
    }

    void onOpen() {
        {
            // Nobody waits for this state as such: the waiting send wakes when its request
            // has gone out, below.
            std::lock_guard<std::mutex> lock(linkMutex);
            linkState = LinkState::Open;
        }
        // Queued rather than sent here: the library reads what came along with the opening
        // reply (a close frame, say) right after this handler, and that goes first.
        client.get_io_service().post([this] {
            bool sent = false;
            {
                std::lock_guard<std::mutex> lock(linkMutex);
                if (armed != nullptr) {
                    sendTwice(*armed);
                    sent = true;
                }
            }
            if (sent) {
                linkCond.notify_all();
            }
        });
    }

    // Runs on the event-loop thread when the open connection has ended, whoever ended it. The
    // check run's answer wait ends on it: no answer can come on an ended connection.
    void onLinkEnd(websocketpp::connection_hdl hdl) noexcept {
        try {
            websocketpp::lib::error_code ec;
            const client_t::connection_ptr con = client.get_con_from_hdl(hdl, ec);
            std::string text = ec ? link_lost_text(ec.message()) : linkEndText(*con);
            {
                std::lock_guard<std::mutex> lock(mutex_response);
                endText.swap(text);
                ended = true;
            }
            cond_var.notify_all();
        } catch (...) {
            // Out of memory for the text: the answer wait runs out instead.
        }
    }

    static std::string linkEndText(const client_t::connection_type& con) {
        const websocketpp::lib::error_code ec = con.get_ec();
        if (ec) {
            // The library keeps 1006, which no peer may send, until a close frame comes in. A
            // relay that closes and ends the TCP connection at once leaves the library an
            // error (its close acknowledgement finds no one, and it makes its own close 1006),
            // but the relay's close is what happened.
            if (con.get_remote_close_code() != websocketpp::close::status::abnormal_close) {
                return relay_closed_text(con.get_remote_close_code(),
                                         con.get_remote_close_reason());
            }
            // A failure of the socket reaches the library as "Underlying Transport Error";
            // the socket's own error says which.
            if (ec == websocketpp::transport::error::make_error_code(
                          websocketpp::transport::error::pass_through) &&
                con.get_transport_ec()) {
                return link_lost_text(con.get_transport_ec().message());
            }
            return link_lost_text(ec.message());
        }
        // A close acknowledged echoes the relay's code and reason; a close that the library
        // started itself (a message too large, not UTF-8, a broken frame) carries its own.
        if (con.get_local_close_code() != con.get_remote_close_code() ||
            con.get_local_close_reason() != con.get_remote_close_reason()) {
            return check_closed_text(con.get_local_close_code(), con.get_local_close_reason());
        }
        return relay_closed_text(con.get_remote_close_code(), con.get_remote_close_reason());
    }

    // Decides on the event-loop thread whether a ping gets the library's pong. The library
    // queues a pong for every ping, and a relay that pings without reading makes the queue
    // grow without limit. The library counts only payload bytes as unsent (an empty ping's
    // pong counts nothing), so it is the number of pongs that is held.
    bool takePong() noexcept {
        if (pongsLeft == 0) {
            return false;
        }
        --pongsLeft;
        return true;
    }

    void release() {
        {
            std::lock_guard<std::mutex> lock(linkMutex);
            linkState = LinkState::Released;
        }
        linkCond.notify_all();
    }

    // A close refused by the library only makes a trace line. Without the trace there is
    // nothing to wait for: the close is queued on the loop and this thread goes on.
    void closeOnLoop(websocketpp::close::status::value code, const std::string& reason,
                     const char* errorTrace) {
        if (!closeRequested) {
            closeRequested = true;
            closeDeadline = std::chrono::steady_clock::now() + kCloseLimit;
        }
        auto work = [this, code, reason] {
            websocketpp::lib::error_code error;
            client.close(connectionHdl, code, reason, error);
            return error;
        };
        if (debugMode != 1) {
            client.get_io_service().post([work] { work(); });
            return;
        }
        const websocketpp::lib::error_code ec = onLoop(work);
        if (ec) {
            Trace(errorTrace + ec.message());
        }
    }

    // Runs on the event-loop thread when the opening failed: keeps the system's words for a
    // local resource that ran out (the transport passes such an error on as it is).
    void noteOpenFailure(websocketpp::connection_hdl hdl) noexcept {
        try {
            websocketpp::lib::error_code ec;
            const client_t::connection_ptr con = client.get_con_from_hdl(hdl, ec);
            if (ec || !con->get_ec() || con->get_ec().category() != std::system_category() ||
                !is_local_shortage(con->get_ec().value())) {
                return;
            }
            std::string text = con->get_ec().message();
            std::lock_guard<std::mutex> lock(linkMutex);
            localShortage.swap(text);
        } catch (...) {
            // Out of memory for the text: the library's own words go out instead.
        }
    }

    // Runs on the event-loop thread after the opening failed. The failed connection is still
    // held by handlers queued behind this one; a send is answered "Bad Connection" only once
    // they have run, so the pause ends when the handle no longer resolves to a connection.
    void awaitRelease(websocketpp::connection_hdl hdl, int rounds) {
        if (hdl.expired() || rounds >= kMaxReleaseRounds) {
            release();
            return;
        }
        client.get_io_service().post([this, hdl, rounds] { awaitRelease(hdl, rounds + 1); });
    }

    static constexpr int kMaxReleaseRounds = 1000;

    // The library's time limit for the closing handshake, counted from the first close
    // request.
    static constexpr std::chrono::milliseconds kCloseLimit{
        check_client_config::timeout_close_handshake};

    // Pongs one connection sends at most: a relay that pings once a second is answered for
    // over an hour, and a relay that never reads holds at most about 4096 x 400 bytes of
    // queued pongs (a pong's frame, its payload of up to 125 bytes and the library's message).
    static constexpr unsigned kMaxPongs = 4096;

    client_t client;
    std::shared_ptr<std::thread> ioThread;
    std::promise<void> loopEnd; // set by the event-loop thread when its loop has ended
    std::future<void> loopEnded;
    bool closeRequested = false; // the main thread's alone
    std::chrono::steady_clock::time_point closeDeadline;
    websocketpp::connection_hdl connectionHdl;
    std::string output;
    int returnCode = 254;
    bool ended = false;             // under mutex_response
    std::string endText;            // under mutex_response
    unsigned pongsLeft = kMaxPongs; // the event-loop thread's alone

    // Lock order: linkMutex before mutex_response (the open handler's send clears the flag);
    // never the other way round.
    std::mutex linkMutex;
    std::condition_variable linkCond;
    LinkState linkState = LinkState::Connecting;
    SendTries* armed = nullptr; // the request the open handler is to send
    std::string localShortage;  // what of this host's ran out when the opening failed
};
