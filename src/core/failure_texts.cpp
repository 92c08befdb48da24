// SPDX-License-Identifier: Apache-2.0
// The lines of a check that ends without the relay's answer, and which system errors are a
// shortage of this host's.
#include "failure_texts.hpp"
#include "check_texts.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

bool is_local_shortage(int errorNumber) {
    // File descriptors, of the process (EMFILE) or of the system (ENFILE); memory, also for a
    // socket's buffers (ENOBUFS). EAGAIN is how the system refuses a thread (std::thread's
    // resource_unavailable_try_again, from pthread_create: RLIMIT_NPROC, threads-max, no memory
    // for its stack). From a socket it means "not yet" and never reaches the check as a
    // failure: Asio waits on it, and on Linux turns a connect's EAGAIN (no routing cache entry
    // left) into ENOBUFS.
    return errorNumber == EMFILE || errorNumber == ENFILE || errorNumber == ENOMEM ||
           errorNumber == ENOBUFS || errorNumber == EAGAIN;
}

std::string local_shortage_text(const std::string& what) {
    return check_texts::kLocalShortage + what;
}

std::string internal_error_text(const std::exception& e, int errorNumber) {
    if (is_local_shortage(errorNumber)) {
        return local_shortage_text(e.what());
    }
    return std::string(check_texts::kInternalError) + e.what();
}

std::string internal_error_text(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
        return local_shortage_text(std::strerror(ENOMEM));
    }
    const auto* systemError = dynamic_cast<const std::system_error*>(&e);
    const bool isSystem =
        systemError != nullptr && (systemError->code().category() == std::generic_category() ||
                                   systemError->code().category() == std::system_category());
    return internal_error_text(e, isSystem ? systemError->code().value() : 0);
}

std::string code_outside_text(int code) {
    return check_texts::kCodeOutsideHead + std::to_string(code) + check_texts::kCodeOutsideTail;
}

std::string timeout_text(int timeoutSeconds) {
    return check_texts::kTimeoutHead + std::to_string(timeoutSeconds) + check_texts::kTimeoutTail;
}

namespace {

// A closed-link text: what happened, the close code, and the reason when there is one.
std::string closed_text(const char* what, int code, const std::string& reason) {
    std::string text = what + std::to_string(code);
    if (!reason.empty()) {
        text += " " + reason;
    }
    return text;
}

} // namespace

std::string relay_closed_text(int code, const std::string& reason) {
    return closed_text(check_texts::kRelayClosed, code, reason);
}

std::string check_closed_text(int code, const std::string& reason) {
    return closed_text(check_texts::kCheckClosed, code, reason);
}

std::string link_lost_text(const std::string& error) {
    return check_texts::kLinkLost + error;
}
