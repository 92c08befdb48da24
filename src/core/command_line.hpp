// SPDX-License-Identifier: Apache-2.0
// The command line: the options read into the check's settings, and atoi's numbers saturated.
#pragma once

#include <string>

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
