// SPDX-License-Identifier: Apache-2.0
#include "sim_options.hpp"

#include <boost/asio/ip/address.hpp>

#include <getopt.h>
#include <iostream>

namespace relay_sim {

// Turns the command line into an Options value and keeps the help text that --help prints.
// read_command_line takes the options one by one with getopt_long and hands the values that need
// checking to parse_listen and parse_count, which store a result only after every check has
// passed. It returns an exit status when the process should end, or nothing when it should go on.
// The numbers in the text are typed in by hand, so a changed limit in sim_limits.hpp or a changed
// range below must be changed here too.
const char* const kHelpText =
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
        Where to listen. Default: 127.0.0.1:3080. An IPv6 address goes in
        brackets: [::1]:3080.
    --devices FILE
        Read the device table from FILE instead of the built-in one.
    --list
        Print the device table in the file format and exit.
    --quiet
        Write no log lines.
    --max-connections N
        Connections open at once, from 1 to 100000; default 1000. Beyond it, new
        connections are closed as soon as they are accepted.
    --idle-timeout SECONDS
        A connection is closed with status 1008 when in this long it was sent no
        answer and has none pending, or when it has not taken in what was sent
        to it this long ago; from 1 to 86400, default 30. Pings, and requests
        that get no answer (slower than their time limit), do not keep a
        connection open.
    --help
        Print the help text and exit.

DEVICE TABLE
    { "devices": {
        "VRN-DEMO-0001": { "connected": true, "commands": {
            "check_ok":   { "return": 0, "output": "OK - fine\n" },
            "check_slow": { "return": 0, "output": "OK\n", "delay_ms": 3000 } } },
        "VRN-OFFLINE-0002": { "connected": false } } }

    "connected" defaults to true, "commands" to none, "delay_ms" to 0.

LIMITS
    Anyone on the host can connect to the simulator, so what a client can make
    it hold is bounded, and no request, frame or connection stops it:
    - only RFC 6455 openings (version 13) are accepted; others, such as the
      draft-76 form without a version, get 426 Upgrade Required with
      Sec-WebSocket-Version: 13;
    - a plain HTTP request may carry no body (413): an opening has none;
    - a request larger than 64 KiB closes its connection (status 1009);
    - a request that is not a check request is answered with status 1;
    - at most --max-connections connections are open at once;
    - a connection is closed after --idle-timeout seconds without an answer, or
      with what was sent to it still unread; the opening and the closing
      handshake get 5 seconds each;
    - at most 1000 delayed answers wait at once, and at most 100 of them for one
      connection, so that a client that floods requests for a slow command
      leaves the other slots to the other clients; a request beyond either limit
      is answered at once with status 1 (busy);
    - everything held for one client is at most 1 MiB: its answers and pongs not
      yet written and its requests not yet answered (each counted with 384 bytes
      for the bookkeeping around it), its delayed answers and its close; one
      answer of any size is sent when nothing else is held, so that a large
      output from the device table still goes out. A client past it is closed
      (status 1008), is read no further, and is dropped when the closing
      handshake's 5 seconds are over;
    - so one connection makes the simulator hold at most about 1.1 MiB (with a
      request of up to 64 KiB on its way in and the connection's buffers), or,
      when it asks for an answer larger than 1 MiB and does not read it, that
      answer too (up to about 9.1 MiB for the largest output a table can hold);
      the whole simulator at most about 1.1 GiB at the default 1000
      connections, plus its device table and such answers. Measured: 1000
      clients flooding pings without reading took it to 430 to 734 MiB, 100
      clients sending requests without reading to 84 MiB, 20 clients that each
      asked once for an 8 MiB answer to 211 MiB; after each, it was back under
      20 MiB within seconds;
    - when a connection cannot be accepted (out of file descriptors), the next
      try comes 200 ms later, with one log line, instead of a busy loop;
    - a device table file must be a regular file of at most 8 MiB holding at
      most 100000 JSON values (the top level, each member's value and each array
      item count one: about 20000 commands); a file past either limit is refused
      before its JSON is read. A table at these limits costs the simulator at
      most 64 MiB to read and serve, to list, or to refuse for an error in it.
      Measured: 52 MiB at most, for a serial number of 8 MiB; 45 MiB for 33332
      commands that fill the file.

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

namespace {

// A whole number from `least` to `most`, digits only.
bool parse_count(const char* text, long least, long most, long& out) {
    const std::string digits(text);
    // The empty check is needed because the digit search finds nothing wrong in "" and std::stol
    // would throw on it. Nine digits at most (999999999) fit even a 32-bit long, so std::stol
    // cannot overflow. Leading zeros count towards the nine.
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const long value = std::stol(digits);
    // Both ends are allowed: with 1 to 86400, "0" is refused and "86400" passes.
    if (value < least || value > most) {
        return false;
    }
    // Written only on success, so a refused value leaves the caller's number as it was.
    out = value;
    return true;
}

// Splits the text into address and port, checks each, and changes options only when both hold:
// "[::1]:3080" gives the address "::1" and the port 3080.
bool parse_listen(const std::string& text, Options& options) {
    // The last colon is the separator, since an IPv6 address has colons of its own. "::1:3080"
    // without brackets therefore also splits into "::1" and 3080.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size()) {
        return false;
    }
    std::string host = text.substr(0, colon);
    // The size test comes first because front() and back() must not be called on an empty host, as
    // in ":3080". The brackets go because make_address wants the bare address.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    boost::system::error_code ec;
    // Called only for its verdict, with an error code instead of an exception. No name is looked
    // up, so "localhost" is refused, as is an empty host.
    boost::asio::ip::make_address(host, ec);
    if (ec) {
        return false;
    }
    const std::string portText = text.substr(colon + 1);
    // Digits only, because std::stoul would accept a sign and wrap "-1" to a huge number. Five
    // digits at most keep it from overflowing.
    if (portText.find_first_not_of("0123456789") != std::string::npos || portText.size() > 5) {
        return false;
    }
    const unsigned long port = std::stoul(portText);
    // Five digits still allow 99999, so the range is checked as well; after this the cast to
    // unsigned short loses nothing. Port 0 is refused because the system would pick a port itself.
    if (port == 0 || port > 65535) {
        return false;
    }
    options.address = host;
    options.port = static_cast<unsigned short>(port);
    return true;
}

} // namespace

// Options are stored as they are read: the last of a repeated option wins, and an error leaves the
// earlier ones set. getopt_long keeps its position in globals, so a second call in the same
// process would not start from the first argument again.
std::optional<int> read_command_line(int argc, char** argv, Options& options) {
    // Starting at 1000 keeps these values clear of every character code, among them the '?' that
    // getopt_long returns for an error.
    enum {
        ListenOption = 1000,
        DevicesOption,
        ListOption,
        QuietOption,
        HelpOption,
        MaxConnectionsOption,
        IdleOption
    };
    // A null third field makes getopt_long return the fourth, and the all-zero entry ends the
    // table. Unambiguous short forms work too: "--max" is --max-connections, while "--lis" fits
    // both --listen and --list and is refused.
    const option longOptions[] = {
        {"listen", required_argument, nullptr, ListenOption},
        {"max-connections", required_argument, nullptr, MaxConnectionsOption},
        {"idle-timeout", required_argument, nullptr, IdleOption},
        {"devices", required_argument, nullptr, DevicesOption},
        {"list", no_argument, nullptr, ListOption},
        {"quiet", no_argument, nullptr, QuietOption},
        {"help", no_argument, nullptr, HelpOption},
        {nullptr, 0, nullptr, 0},
    };
    for (;;) {
        const int opt = getopt_long(argc, argv, "", longOptions, nullptr);
        if (opt == -1) {
            break;
        }
        switch (opt) {
        case ListenOption:
            if (!parse_listen(optarg, options)) {
                std::cerr << "vorn-relay-sim: --listen wants ADDRESS:PORT, such as 127.0.0.1:3080, "
                             "not '"
                          << optarg << "'" << std::endl;
                return 1;
            }
            break;
        case MaxConnectionsOption: {
            // parse_count needs a long to write to; the result is at least 1, so the cast below
            // cannot turn a negative number into a huge limit.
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
        case IdleOption:
            // Stored directly, so a refusal keeps the default. The upper bound also keeps the idle
            // watch's conversion to milliseconds small: 86400 * 1000 = 86400000 fits a 32-bit
            // long.
            if (!parse_count(optarg, 1, 86400, options.limits.idleSeconds)) {
                std::cerr << "vorn-relay-sim: --idle-timeout wants seconds from 1 to 86400, not '"
                          << optarg << "'" << std::endl;
                return 1;
            }
            break;
        case DevicesOption:
            // Only the name is taken here; the file is not opened, so an unreadable one goes
            // unnoticed at this point.
            options.devicesFile = optarg;
            break;
        case ListOption:
            // Only noted, so that --devices counts whether it comes before or after --list.
            options.list = true;
            break;
        case QuietOption:
            options.quiet = true;
            break;
        case HelpOption:
            // Help goes to standard output, unlike the errors, and ends the reading at once:
            // arguments after --help are not looked at.
            std::cout << kHelpText;
            return 0;
        default:
            // getopt_long has already printed what was wrong, an unknown option or a missing
            // value, so only the hint is added.
            std::cerr << "Try 'vorn-relay-sim --help'." << std::endl;
            return 1;
        }
    }
    // getopt_long leaves optind at the first argument that is not an option, and none is accepted.
    if (optind < argc) {
        std::cerr << "vorn-relay-sim: unexpected argument '" << argv[optind] << "'" << std::endl;
        return 1;
    }

    // Empty rather than 0, since 0 already means that --help is done and the process should end.
    return std::nullopt;
}

} // namespace relay_sim
