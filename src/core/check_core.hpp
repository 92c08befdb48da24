// SPDX-License-Identifier: Apache-2.0
// The parts of check_vorn that need no network: monitoring states and trace,
// the command line, the check request and the check answer.
#pragma once

#include "check_answer.hpp"

#include <cstddef>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Process-wide trace switch; tracing is on exactly when it equals 1.
extern int debug;

using StateTable = std::map<std::string, int>;

// "OK" 0, "WARNING" 1, "CRITICAL" 2, "UNKNOWN" 3.
StateTable make_state_table();

// Writes "DEBUG: <text>" and a flushed newline on standard output when debug is 1.
void Trace(std::string text);

// Writes "<state> : <message>" and ends the process with the table's code for the state
// (0 for a name the table lacks).
[[noreturn]] void exit_state(std::string state, std::string message, StateTable table);

void print_usage();
void print_help();

struct CheckSettings {
    std::string serialNumber;
    std::string command;
    std::string arguments;
    int timeoutSeconds = 60;
    int priority = 5;
    std::string serverHost = "127.0.0.1";
    std::string serverPort = "3080";
};

enum class ParseOutcome {
    NoArguments,   // nothing but the program name
    UsageError,    // invalid option, unknown long form or missing option argument
    MissingTarget, // serial number or command missing or empty
    Run,           // settings complete: run the check
};

struct ParsedCommandLine {
    ParseOutcome outcome = ParseOutcome::Run;
    CheckSettings settings;
    bool debug = false;
    // Number of -h / --help seen before the options ended or were refused; each one
    // writes the usage line.
    int usageRequests = 0;
};

// Reads the command line with getopt_long ("G:C:A:t:p:hD" and the long forms of the help
// text). getopt's own diagnostic for a bad option goes to standard error; nothing else is
// written. argv is not modified.
ParsedCommandLine parse_command_line(int argc, const char* const* argv);

// atoi's reading (leading blanks, a sign, digits up to the first other character, 0 for no
// digits), saturating at the int limits instead of overflowing.
int to_int_saturated(const char* text);

// Whether the text is UTF-8 as RFC 3629 has it: no overlong form, no surrogate, nothing
// above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The option ("-G", "-C" or "-A") of the first text setting that is not valid UTF-8, or
// nullptr. The request goes as a WebSocket text message, which must be UTF-8, and JsonCpp's
// quoting would turn other bytes into characters nobody wrote: such a setting is refused.
const char* setting_not_utf8(const CheckSettings& settings);

// The styled JSON text of the check request: vorn_sn, command, options, timeout, priority.
std::string build_request(const CheckSettings& settings);
// The same text made the long way, through a Json::Value and toStyledString: the reference
// that build_request must match byte for byte.
std::string build_styled_request(const CheckSettings& settings);

extern const char* const kNotConnectedText;
extern const char* const kBadStatusText;
extern const char* const kEmptyStdoutText;

// Whether a system error says that this host ran out of something the check needs (file
// descriptors, memory, threads), rather than that the relay failed it.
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
// Writes internal_error_text(e) and a newline on standard output.
void print_internal_error(const std::exception& e);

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
