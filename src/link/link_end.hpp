// SPDX-License-Identifier: Apache-2.0
// How an attempt's link ended or failed, in the check's words: the decisions between the
// relay's close, the check's own close, a lost link and a local shortage, on the library's
// and the socket's errors.
#pragma once

#include "client_config.hpp"
#include "failure_texts.hpp"

#include <websocketpp/connection.hpp>

#include <boost/system/system_error.hpp>

#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

// A Boost system error's text up to the end of its message. From Boost 1.79 on the text also
// names where it was thrown, the category and the number ("epoll: ... [system:24]"): the line
// keeps to the words, the same on every release.
inline std::string boost_error_words(const boost::system::system_error& e) {
    const std::string what = e.what();
    const std::string message = e.code().message();
    const std::size_t end = what.rfind(message);
    return end == std::string::npos ? what : what.substr(0, end + message.size());
}

// The line for what the link throws, and internal_error_text's for anything else (the check
// run cannot tell them apart where it catches). Asio's system errors are Boost's, which carry
// the system's error number too. A resource of this host that ran out is named in the system's
// words alone, as on every other path the shortage can take: where Asio ran out of it
// ("epoll: ") is the library's inside and says nothing to the one who reads the line.
inline std::string link_failure_text(const std::exception& e) {
    const auto* boostError = dynamic_cast<const boost::system::system_error*>(&e);
    if (boostError == nullptr) {
        return internal_error_text(e);
    }
    const boost::system::error_code& code = boostError->code();
    if (code.category() != boost::system::system_category() &&
        code.category() != boost::system::generic_category()) {
        return internal_error_text(std::runtime_error(boost_error_words(*boostError)));
    }
    if (is_local_shortage(code.value())) {
        return local_shortage_text(code.message());
    }
    return internal_error_text(std::runtime_error(boost_error_words(*boostError)), code.value());
}

// What of this host's ran out when the connection's opening failed, in the system's words
// (the transport passes such an error on as it is); empty for any other failure.
inline std::string local_shortage_of(const websocketpp::connection<CheckClientConfig>& con) {
    const websocketpp::lib::error_code ec = con.get_ec();
    if (ec && ec.category() == std::system_category() && is_local_shortage(ec.value())) {
        return ec.message();
    }
    return {};
}

// The line for the relay's close frame that began the closing handshake, read as the library
// has just answered it: the connection still holds that frame's code and reason, which a
// later close frame would overwrite. The answer echoes them, or says 1000 to a frame without a
// code (whose code counts as 1005, "no status"); an answer of the library's own (1002 to a code
// no peer may send or a reason that is not UTF-8) means it refused the frame, and the check
// closed the connection.
inline std::string relay_close_text(const websocketpp::connection<CheckClientConfig>& con) {
    const websocketpp::close::status::value code = con.get_remote_close_code();
    const std::string& reason = con.get_remote_close_reason();
    const websocketpp::close::status::value answer = con.get_local_close_code();
    const std::string& answerReason = con.get_local_close_reason();
    const bool echoed = answerReason == reason &&
                        (answer == code || (code == websocketpp::close::status::no_status &&
                                            answer == websocketpp::close::status::normal));
    return echoed ? relay_closed_text(code, reason) : check_closed_text(answer, answerReason);
}

// The line for a connection that has ended, whoever ended it.
inline std::string link_end_text(const websocketpp::connection<CheckClientConfig>& con) {
    const websocketpp::lib::error_code ec = con.get_ec();
    if (ec) {
        // The library keeps 1006, which no peer may send, until a close frame comes in. A
        // relay that closes and ends the TCP connection at once leaves the library an
        // error (its close acknowledgement finds no one, and it makes its own close 1006),
        // but the relay's close is what happened.
        if (con.get_remote_close_code() != websocketpp::close::status::abnormal_close) {
            return relay_closed_text(con.get_remote_close_code(), con.get_remote_close_reason());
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
