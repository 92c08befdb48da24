// SPDX-License-Identifier: Apache-2.0
// The monitoring states and their exit codes, the trace switch, and the usage and help text.
#include "check_states.hpp"
#include "check_texts.hpp"

#include <iostream>

// Builds the state table and state line as values for the caller, and writes trace, usage and help
// text to standard output; the switch below starts at 0, which keeps Trace silent.
int debug = 0;

StateTable make_state_table() {
    StateTable table;
    table.insert({"OK", 0});
    table.insert({"WARNING", 1});
    table.insert({"CRITICAL", 2});
    table.insert({"UNKNOWN", 3});
    return table;
}

// The caller builds and passes the text even when tracing is off; only the write is skipped.
void Trace(std::string text) {
    if (debug == 1) {
        std::cout << check_texts::kTracePrefix << text << std::endl;
    }
}

std::string state_line(const std::string& state, const std::string& message) {
    return state + check_texts::kStateSeparator + message;
}

void print_usage() {
    std::cout << check_texts::kUsage << std::endl;
}

void print_help() {
    print_usage();
    std::cout << "\n";
    std::cout << check_texts::kHelpSerial << std::endl;
    std::cout << check_texts::kHelpCommand << std::endl;
    std::cout << check_texts::kHelpArguments << std::endl;
    // Leaves a blank line before the -h entry; the std::endl after that entry flushes both.
    std::cout << check_texts::kHelpTimeout << "\n"
              << "\n";
    std::cout << check_texts::kHelpHelp << std::endl;
}
