// SPDX-License-Identifier: Apache-2.0
// The command line: the options read into the check's settings, and atoi's numbers saturated.
#include "command_line.hpp"

#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <vector>

int to_int_saturated(const char* text) {
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = (*p == '-');
        ++p;
    }
    // Accumulate as a negative number so that INT_MIN is reachable without overflow.
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 - (*p - '0');
        if (value < static_cast<long long>(INT_MIN)) {
            value = static_cast<long long>(INT_MIN) - 1; // saturated; keep reading digits
        }
    }
    if (negative) {
        return value < INT_MIN ? INT_MIN : static_cast<int>(value);
    }
    return -value > INT_MAX ? INT_MAX : static_cast<int>(-value);
}

namespace {

const option kLongOptions[] = {
    {"vorn", required_argument, nullptr, 'G'},
    {"command", required_argument, nullptr, 'C'},
    {"arguments", required_argument, nullptr, 'A'},
    {"timeout", required_argument, nullptr, 't'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// getopt_long takes any unambiguous abbreviation of a long option ("--time" for
// "--timeout"); only the full names are options of this program.
bool long_form_is_exact(const char* word, const char* name) {
    const size_t length = std::strlen(name);
    return std::strncmp(word, "--", 2) == 0 && std::strncmp(word + 2, name, length) == 0 &&
           (word[2 + length] == '\0' || word[2 + length] == '=');
}

} // namespace

ParsedCommandLine parse_command_line(int argc, const char* const* argv) {
    ParsedCommandLine result;
    if (argc <= 1) {
        result.outcome = ParseOutcome::NoArguments;
        return result;
    }
    // getopt permutes its argument vector; work on a copy of the pointers.
    std::vector<char*> args;
    args.reserve(static_cast<size_t>(argc) + 1);
    for (int i = 0; i < argc; ++i) {
        args.push_back(const_cast<char*>(argv[i]));
    }
    args.push_back(nullptr);

    optind = 0; // full re-initialisation of GNU getopt, so the function can be called again
    opterr = 1;
    CheckSettings& settings = result.settings;
    for (;;) {
        int longIndex = -1;
        const int opt = getopt_long(argc, args.data(), "G:C:A:t:p:hD", kLongOptions, &longIndex);
        if (opt == -1) {
            break;
        }
        if (longIndex >= 0) {
            // The word that named the option: the one before the argument when the argument
            // was a word of its own.
            const bool separateArgument =
                optarg != nullptr && optind >= 2 && optarg == args[static_cast<size_t>(optind) - 1];
            const char* word = args[static_cast<size_t>(optind) - (separateArgument ? 2 : 1)];
            if (!long_form_is_exact(word, kLongOptions[longIndex].name)) {
                std::fprintf(stderr, "%s: unrecognized option '%s'\n", argv[0], word);
                result.outcome = ParseOutcome::UsageError;
                return result;
            }
        }
        switch (opt) {
        case 'G':
            settings.serialNumber = optarg;
            break;
        case 'C':
            settings.command = optarg;
            break;
        case 'A':
            settings.arguments = optarg;
            break;
        case 't':
            settings.timeoutSeconds = to_int_saturated(optarg);
            break;
        case 'p':
            settings.priority = to_int_saturated(optarg);
            break;
        case 'D':
            result.debug = true;
            break;
        case 'h':
            ++result.usageRequests;
            break;
        default:
            result.outcome = ParseOutcome::UsageError;
            return result;
        }
    }
    if (settings.serialNumber.empty() || settings.command.empty()) {
        result.outcome = ParseOutcome::MissingTarget;
    }
    return result;
}
