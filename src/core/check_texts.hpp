// SPDX-License-Identifier: Apache-2.0
// The texts of check_vorn that monitoring sites and log parsers match: the result lines, the
// state line, the usage and help text and the debug trace. They stay byte for byte as they
// are, spelling included ("runned", "Creation de la webSocket", "CONNECION", "data is
// receive", "clossing", "Serveur"): scheduler rules, notification filters and log parsers in
// the field compare them whole, and a text that reads better to us would silently break them.
// A new text may be added; one of these is changed only together with every site that
// matches it. The end-to-end and unit tests pin them where they check the output.
#pragma once

namespace check_texts {

// The trace line's head, before every trace text.
inline constexpr char kTracePrefix[] = "DEBUG: ";
// Between the state's name and the message in the state line ("UNKNOWN : ...").
inline constexpr char kStateSeparator[] = " : ";

// The usage line and the help text.
inline constexpr char kUsage[] = "USAGE : check_vorn -G <VORN_SN> -C <COMMAND> [OPTIONS]";
inline constexpr char kHelpSerial[] =
    "\t-G, --vorn=SN              SN is the Serial Number of Vorn";
inline constexpr char kHelpCommand[] =
    "\t-C, --command=COMMAND      COMMAND that is runned on Vorn";
inline constexpr char kHelpArguments[] =
    "\t-A, --arguments=ARGS       ARGS is the parameters of the command";
inline constexpr char kHelpTimeout[] = "\t-t, --timeout=TIMEOUT      TIMEOUT in seconds";
inline constexpr char kHelpHelp[] = "\t-h, --help                 Print this help";
inline constexpr char kMissingTarget[] = "You must specify the Vorn SN OR check to execute";

// The answer's texts: the not-connected text is also what decides on a second attempt.
inline constexpr char kNotConnected[] = "The VORN is not connected to the WebSocket server";
inline constexpr char kBadStatus[] = "CHECK_VORN: Bad status returning by ivraxServer";
inline constexpr char kEmptyStdout[] = "Empty stdout";

// The check run's lines.
inline constexpr char kCannotConnect[] = "could not connect to WebSocket Serveur :";
inline constexpr char kException[] = "WEBSOCKET EXCEPTION: ";
inline constexpr char kTimeoutHead[] = "WEBSOCKET ";
inline constexpr char kTimeoutTail[] =
    " second timeout: the execution of the service lasted too long";

// The check run's trace texts.
inline constexpr char kTraceDebugOn[] = "DEBUG MODE ENABLED";
inline constexpr char kTraceTarget[] = "Test VORN SN & COMMAND EXEC";
inline constexpr char kTraceCreation[] = "Creation de la webSocket";
inline constexpr char kTraceConnection[] = "CONNECION"; // followed directly by the URI
inline constexpr char kTraceAnswered[] = "data is receive";
inline constexpr char kTraceLinkEnded[] = "data link ended";
inline constexpr char kTraceTimeout[] = "data timeout";
inline constexpr char kTraceOutput[] = "OUTPUT";
inline constexpr char kTraceRule[] = "======";
inline constexpr char kTraceCode[] = "Code return:"; // followed directly by the code

// The lines that say why an attempt or the check ended without the relay's answer.
inline constexpr char kRelayClosed[] =
    "WEBSOCKET connection closed by the relay before its answer: ";
inline constexpr char kCheckClosed[] =
    "WEBSOCKET connection closed by check_vorn, the relay's message refused: ";
inline constexpr char kLinkLost[] = "WEBSOCKET connection to the relay lost before its answer: ";
inline constexpr char kCodeOutsideHead[] = "CHECK_VORN: the relay's code ";
inline constexpr char kCodeOutsideTail[] = " lies outside 0..255";
inline constexpr char kNotUtf8[] = " is not valid UTF-8"; // after the option
inline constexpr char kLocalShortage[] = "CHECK_VORN: out of a local resource: ";
inline constexpr char kInternalError[] = "CHECK_VORN: internal error: ";

// The endpoint's lines: all trace texts but the send error, which is written always.
inline constexpr char kStartConnect[] = "ENDPOINT SOCKET: start connect function: ";
inline constexpr char kConnectError[] = "ENDPOINT SOCKET: connect function initialization error: ";
inline constexpr char kEndConnect[] = "ENDPOINT SOCKET: end connect function: ";
inline constexpr char kSend[] = "ENDPOINT SOCKET: send function: ";
inline constexpr char kSendError[] = "ENDPOINT SOCKET: Error sending message: ";
inline constexpr char kCloseError[] = "ENDPOINT SOCKET: Error initiating close: ";
inline constexpr char kStartClosing[] = "ENDPOINT SOCKET: start clossing function ";
inline constexpr char kClosingError[] = "ENDPOINT SOCKET: clossing function error: ";
inline constexpr char kMessage[] = "ENDPOINT SOCKET: on_message function: ";
inline constexpr char kMessageEnd[] = "ENDPOINT SOCKET: on_message function end";

} // namespace check_texts
