// SPDX-License-Identifier: Apache-2.0
#include "check_core.hpp"
#include "check_texts.hpp"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <getopt.h>
#include <iostream>
#include <json/json.h>
#include <new>
#include <system_error>

// Turns command-line words into settings, settings into the JSON request text, and failures into
// the lines a check prints. parse_command_line fills a CheckSettings and an outcome;
// setting_not_utf8 has to pass those settings before build_request puts them into JSON. The text
// functions further down join fixed pieces from check_texts with a number or a reason. Shared
// state is the debug flag, which Trace reads on every call, and getopt's global variables, so two
// threads must not parse at once.
int debug = 0;

const char* const kNotConnectedText = check_texts::kNotConnected;
const char* const kBadStatusText = check_texts::kBadStatus;
const char* const kEmptyStdoutText = check_texts::kEmptyStdout;

StateTable make_state_table() {
    StateTable table;
    table.insert({"OK", 0});
    table.insert({"WARNING", 1});
    table.insert({"CRITICAL", 2});
    table.insert({"UNKNOWN", 3});
    return table;
}

void Trace(std::string text) {
    // Trace lines go to standard output, between the check's own lines. The flush of std::endl
    // gets each one out even if the process ends abruptly afterwards.
    if (debug == 1) {
        std::cout << check_texts::kTracePrefix << text << std::endl;
    }
}

void exit_state(std::string state, std::string message, StateTable table) {
    std::cout << state << check_texts::kStateSeparator << message << std::endl;
    // The subscript gives 0, the code of OK, for a name the table lacks, so the state must be one
    // of the four in make_state_table.
    std::exit(table[state]);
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
    std::cout << check_texts::kHelpTimeout << "\n"
              << "\n";
    std::cout << check_texts::kHelpHelp << std::endl;
}

// Reads leading blanks, one optional sign and then digits, and stops at the first other character:
// "12abc" gives 12, and text without digits gives 0. A value beyond int's range becomes the
// nearest limit.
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
            // One below INT_MIN marks the overflow. A further digit takes it to about ten times
            // that, which long long holds easily, and the test then resets it, so a digit string
            // of any length cannot overflow.
            value = static_cast<long long>(INT_MIN) - 1; // saturated; keep reading digits
        }
    }
    if (negative) {
        return value < INT_MIN ? INT_MIN : static_cast<int>(value);
    }
    // "2147483648" accumulates to exactly INT_MIN, which is in range only with a minus sign. The
    // negation is done in long long, where it fits, and the result is cut to INT_MAX.
    return -value > INT_MAX ? INT_MAX : static_cast<int>(-value);
}

namespace {

// Each long name returns its short letter, so one switch serves both forms. -p and -D have no long
// form. The all-null entry ends the table for getopt_long.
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
    // "--time" fails at the name comparison and "--timeoutx" at the character after it;
    // "--timeout" and "--timeout=5" pass. That character is read only once the whole name has
    // matched, so the index stays inside the word.
    return std::strncmp(word, "--", 2) == 0 && std::strncmp(word + 2, name, length) == 0 &&
           (word[2 + length] == '\0' || word[2 + length] == '=');
}

} // namespace

// When an option is repeated the last one wins, and words that are no options are ignored. On a
// usage error the result still holds what was read up to there, so the caller must look at the
// outcome first.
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
        // getopt's signature wants non-const pointers, but it reorders only the pointers and
        // leaves the characters alone.
        args.push_back(const_cast<char*>(argv[i]));
    }
    args.push_back(nullptr);

    optind = 0; // full re-initialisation of GNU getopt, so the function can be called again
    opterr = 1;
    CheckSettings& settings = result.settings;
    for (;;) {
        // getopt_long sets this only for a long option. Without the reset on each pass, a short
        // option after a long one would be checked against the earlier name.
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
            // For "--timeout 5" at positions 1 and 2, optind is 3 and optarg is args[2], so the
            // word is args[1]. For "--timeout=5" at position 1, optind is 2 and optarg points into
            // the word itself, so the word is again args[1].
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
            // Only counted here: parsing goes on, and the caller prints the usage once per
            // request.
            ++result.usageRequests;
            break;
        default:
            // An unknown option or a missing argument ends here; getopt_long has already written
            // the reason to standard error, because opterr is 1.
            result.outcome = ParseOutcome::UsageError;
            return result;
        }
    }
    // An option given with an empty value counts as missing too. Empty arguments are accepted.
    if (settings.serialNumber.empty() || settings.command.empty()) {
        result.outcome = ParseOutcome::MissingTarget;
    }
    return result;
}

// Walks the text one sequence at a time, choosing the length from the lead byte. Empty text is
// valid, and so is a NUL byte.
bool is_valid_utf8(std::string_view text) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = byte(i);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // The length of the sequence and the range of its second byte, which rules out the
        // overlong forms, the surrogates and what lies above U+10FFFF; the others are
        // 0x80..0xBF.
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // E0 9F BF would spell U+07FF, which fits in two bytes, so after E0 the second byte
            // starts at A0. ED 9F BF is U+D7FF, the last code point before the surrogates.
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            // F0 8F BF BF would spell U+FFFF, which fits in three bytes; F4 8F BF BF is U+10FFFF,
            // the highest code point.
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            // Reached by a continuation byte without a lead, by C0 and C1, which could only start
            // overlong forms, and by F5 and above.
            return false;
        }
        // The length test comes first so that the second byte is read only if it exists: E2 82 at
        // the end of the text has two bytes left of three and is refused.
        if (text.size() - i < length || byte(i + 1) < low || byte(i + 1) > high) {
            return false;
        }
        for (std::size_t k = 2; k < length; ++k) {
            if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

// Returns the first offending option's name, a string literal the caller need not free, or null
// when all three texts are valid.
const char* setting_not_utf8(const CheckSettings& settings) {
    if (!is_valid_utf8(settings.serialNumber)) {
        return "-G";
    }
    if (!is_valid_utf8(settings.command)) {
        return "-C";
    }
    if (!is_valid_utf8(settings.arguments)) {
        return "-A";
    }
    return nullptr;
}

std::string build_styled_request(const CheckSettings& settings) {
    Json::Value request;
    request["vorn_sn"] = settings.serialNumber;
    request["command"] = settings.command;
    request["options"] = settings.arguments;
    request["timeout"] = settings.timeoutSeconds;
    request["priority"] = settings.priority;
    return request.toStyledString();
}

// Both ways of building must give the same bytes, so a new member has to be added here, at its
// place in name order, and in build_styled_request as well.
std::string build_request(const CheckSettings& settings) {
    const auto hasNul = [](const std::string& text) {
        return text.find('\0') != std::string::npos;
    };
    // Settings from parse_command_line are copied from C strings and cannot hold a NUL; this
    // branch serves settings filled in some other way.
    if (hasNul(settings.serialNumber) || hasNul(settings.command) || hasNul(settings.arguments)) {
        return build_styled_request(settings); // JsonCpp's quoting stops at a NUL
    }
    // toStyledString's layout for an object of five scalars, members in name order, with
    // JsonCpp's own quoting: the same bytes for a sixth of the work (no settings object,
    // no stream, no tree).
    std::string text = "{\n\t\"command\" : ";
    text += Json::valueToQuotedString(settings.command.c_str());
    text += ",\n\t\"options\" : ";
    text += Json::valueToQuotedString(settings.arguments.c_str());
    text += ",\n\t\"priority\" : ";
    text += std::to_string(settings.priority);
    text += ",\n\t\"timeout\" : ";
    text += std::to_string(settings.timeoutSeconds);
    text += ",\n\t\"vorn_sn\" : ";
    text += Json::valueToQuotedString(settings.serialNumber.c_str());
    text += "\n}\n";
    return text;
}

// EAGAIN is among them because it is what starting a thread reports when a limit on threads is
// reached.
bool is_local_shortage(int errorNumber) {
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
        // The exception's own text need not mention memory in plain words, so the system's message
        // for ENOMEM stands in for it.
        return local_shortage_text(std::strerror(ENOMEM));
    }
    const auto* systemError = dynamic_cast<const std::system_error*>(&e);
    const bool isSystem =
        systemError != nullptr && (systemError->code().category() == std::generic_category() ||
                                   systemError->code().category() == std::system_category());
    // An error number means an errno value only in these two categories; in another, the same
    // number could stand for something else. Zero matches no shortage, so such errors get the
    // internal-error text.
    return internal_error_text(e, isSystem ? systemError->code().value() : 0);
}

void print_internal_error(const std::exception& e) {
    std::cout << internal_error_text(e) << std::endl;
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
    // Nothing is put between the two parts, so any separator must already be at the end of the
    // fixed text.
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
