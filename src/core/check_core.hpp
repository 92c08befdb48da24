// SPDX-License-Identifier: Apache-2.0
// The parts of check_vorn that need no network: monitoring states and trace,
// the command line, the check request and the check answer.
#pragma once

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

struct CheckAnswer {
    int code = 3;
    std::string output;
};

// What reading an answer's text into JsonCpp's tree would cost, counted on the text alone.
struct AnswerShape {
    // Values and member names: each becomes a node of the tree (about a hundred bytes, more
    // for an empty array or object), whatever its text takes.
    std::size_t values = 0;
    // The deepest nesting of arrays and objects: reading and freeing the tree recurse once a
    // level, on the event-loop thread's stack.
    std::size_t depth = 0;
    // The most JsonCpp's reader and the output read from its tree may hold beyond the text, at
    // their peak: the tree's nodes, a copy of every string, the reader's copies of the member
    // names it is inside of, and the largest passing copy (a name on its way into the tree, a
    // string on its way into a value, a number's text in the reader's number conversion).
    std::size_t heldBytes = 0;
    // The length of the text.
    std::size_t textBytes = 0;
};

// Counts the tokens that can make a node (every string, every opening bracket, every run of
// other characters outside strings and comments), the nesting and the bytes held, in one pass
// without allocating. It never counts fewer nodes or bytes than JsonCpp's reader can make of
// the text: a token the reader refuses ends the reading.
AnswerShape measure_answer(std::string_view text);

// An answer is an object of three members, and a relay may add members of its own. 100000
// values is far beyond any answer, yet its tree stays near 10 MiB (see read_answer).
constexpr std::size_t kMaxAnswerValues = 100000;
// Reading and freeing a level take a few hundred bytes of stack; 1000 levels stay far inside
// the event-loop thread's 8 MiB. No answer needs more than two.
constexpr std::size_t kMaxAnswerDepth = 1000;

// The check holds the message and the tree, so the memory bound of three times the largest
// message plus 16 MiB leaves the reader two copies of the text, and 10 MiB of the room for
// the nodes of a small text; the program itself, its two threads and the WebSocket library's
// buffers take the rest (2.6 MiB of peak memory for a small answer, measured).
constexpr std::size_t kAnswerTextCopies = 2;
constexpr std::size_t kAnswerTreeRoom = std::size_t{10} << 20;

// Whether an answer of that shape is read at all: within the values and the depth above, and
// heldBytes within kAnswerTextCopies texts and kAnswerTreeRoom.
bool answer_is_affordable(const AnswerShape& shape);

// Reads a check answer. Never throws: whatever cannot be read is a bad-status answer, and so
// is an answer beyond kMaxAnswerValues or kMaxAnswerDepth, which is refused before JsonCpp
// builds anything of it. A text that JsonCpp cannot read whole gives a state only when its
// status 0 and an integer code were read whole (a number at the very end of the text was not):
// a code that could not be read is never taken for 0.
CheckAnswer read_answer(std::string_view text);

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
