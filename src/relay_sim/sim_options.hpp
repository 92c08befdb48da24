// SPDX-License-Identifier: Apache-2.0
// The simulator's command line: where to listen, which device table to serve, and the
// limits an admin may set.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace relay_sim {

// The limits an admin may set on the command line; the fixed ones are in sim_limits.hpp.
struct Limits {
    std::size_t maxConnections = 1000; // open at once, counted from the TCP accept
    long idleSeconds = 30;             // a connection with no request for this long is closed
};

struct Options {
    std::string address = "127.0.0.1";
    unsigned short port = 3080;
    std::string devicesFile; // empty: the built-in table
    bool list = false;
    bool quiet = false;
    Limits limits;
};

// The text of --help; the man page's OPTIONS and LIMITS say the same in its own markup.
extern const char* const kHelpText;

// Reads the command line into `options`. Returns the exit status when the simulator ends
// here: 0 after --help, 1 for a bad command line (with a line on standard error); nothing
// when it goes on.
std::optional<int> read_command_line(int argc, char** argv, Options& options);

} // namespace relay_sim
