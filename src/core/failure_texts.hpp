// SPDX-License-Identifier: Apache-2.0
// The lines of a check that ends without the relay's answer, and which system errors are a
// shortage of this host's.
#pragma once

#include <exception>
#include <string>

// Whether a system error says that this host ran out of something the check needs (file
// descriptors, memory, threads), rather than that the relay failed it. The one list of such
// errors: the transport keeps them from the socket, and every failure line names them.
bool is_local_shortage(int errorNumber);

// The line for a local resource that ran out: "CHECK_VORN: out of a local resource: " and
// what ran out, in the system's words ("Too many open files").
std::string local_shortage_text(const std::string& what);

// The line for a failure the check run has no path for: a local shortage (memory, a system
// error that is one) as local_shortage_text, anything else as "CHECK_VORN: internal error: "
// and the exception's text.
std::string internal_error_text(const std::exception& e);
// The same for an error the caller has already found to be a system error of that number.
std::string internal_error_text(const std::exception& e, int errorNumber);

// The first line of the output when the relay's code cannot be an exit status:
// "CHECK_VORN: the relay's code <code> lies outside 0..255".
std::string code_outside_text(int code);

// The text of an attempt whose answer wait ran out.
std::string timeout_text(int timeoutSeconds);

// The texts of an attempt whose connection ended after the request and before the answer:
// the relay closed it with a close frame (its code, and its reason when it gave one); the
// check closed it, refusing what the relay sent (the code and reason it sent); or it ended
// without a closing handshake (the error that ended it).
std::string relay_closed_text(int code, const std::string& reason);
std::string check_closed_text(int code, const std::string& reason);
std::string link_lost_text(const std::string& error);
