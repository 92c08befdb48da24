// SPDX-License-Identifier: Apache-2.0
// The monitoring states and their exit codes, the trace switch, and the usage and help text.
#pragma once

#include <map>
#include <string>

// Process-wide trace switch; tracing is on exactly when it equals 1.
extern int debug;

using StateTable = std::map<std::string, int>;

// "OK" 0, "WARNING" 1, "CRITICAL" 2, "UNKNOWN" 3.
StateTable make_state_table();

// Writes "DEBUG: <text>" and a flushed newline on standard output when debug is 1.
void Trace(std::string text);

// The state line, "<state> : <message>", that an early end of the check writes.
std::string state_line(const std::string& state, const std::string& message);

void print_usage();
void print_help();
