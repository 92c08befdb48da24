// SPDX-License-Identifier: Apache-2.0
#include "check_core.hpp"
#include "check_texts.hpp"

#include <algorithm>
#include <array>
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
    if (debug == 1) {
        std::cout << check_texts::kTracePrefix << text << std::endl;
    }
}

void exit_state(std::string state, std::string message, StateTable table) {
    std::cout << state << check_texts::kStateSeparator << message << std::endl;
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
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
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

std::string build_request(const CheckSettings& settings) {
    const auto hasNul = [](const std::string& text) {
        return text.find('\0') != std::string::npos;
    };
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

namespace {

// What JsonCpp 1.9's reader holds, as measured for 100,000 values of each kind: a value's node
// in its array or object takes under 100 bytes; an array or object adds its own map (an empty
// one in an array came to 162 bytes in all); every string and member name is a copy of its
// own, at least 32 bytes with malloc's header.
constexpr std::size_t kNodeBytes = 100;
constexpr std::size_t kContainerBytes = 64;
constexpr std::size_t kStringBytes = 32;
// A number's text passes through a string and a string stream on its way to a double, and a
// number out of range also into the error message: under five times its length, measured.
constexpr std::size_t kNumberCopies = 5;

} // namespace

AnswerShape measure_answer(std::string_view text) {
    AnswerShape shape;
    shape.textBytes = text.size();
    std::size_t depth = 0;
    std::size_t containers = 0;
    std::size_t strings = 0;
    std::size_t stringBytes = 0;
    // The reader keeps, for each object it is inside of, a copy of the longest name it has
    // read there: their sum at its largest.
    std::array<std::size_t, kMaxAnswerDepth + 1> longestName{};
    std::size_t nameBytes = 0;
    std::size_t mostNameBytes = 0;
    std::size_t passing = 0; // the largest passing copy
    const std::size_t n = text.size();
    std::size_t i = 0;
    // Between tokens: white space and the separators of members and elements.
    const auto between = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':';
    };
    const auto separates = [&between](char c) {
        return between(c) || c == '[' || c == ']' || c == '{' || c == '}' || c == '"' || c == '/';
    };
    while (i < n) {
        const char c = text[i];
        if (c == '[' || c == '{') {
            ++shape.values;
            ++containers;
            ++depth;
            if (depth < longestName.size()) {
                longestName[depth] = 0;
            }
            if (depth > shape.depth) {
                shape.depth = depth;
            }
            ++i;
        } else if (c == ']' || c == '}') {
            if (depth > 0) {
                if (depth < longestName.size()) {
                    nameBytes -= longestName[depth];
                }
                --depth;
            }
            ++i;
        } else if (c == '"') {
            ++shape.values;
            // The closing quote is the next one after an even run of backslashes.
            std::size_t close = i;
            for (;;) {
                close = text.find('"', close + 1);
                if (close == std::string_view::npos) {
                    break;
                }
                std::size_t slashes = 0;
                while (text[close - 1 - slashes] == '\\') {
                    ++slashes;
                }
                if (slashes % 2 == 0) {
                    break;
                }
            }
            const std::size_t end = close == std::string_view::npos ? n : close;
            // Its copy is at most as long as its text: an escape never decodes to more.
            const std::size_t length = end - i - 1;
            i = close == std::string_view::npos ? n : close + 1;
            ++strings;
            stringBytes += length;
            std::size_t next = i;
            while (next < n && (text[next] == ' ' || text[next] == '\t' || text[next] == '\n' ||
                                text[next] == '\r')) {
                ++next;
            }
            if (next < n && text[next] == ':' && depth < longestName.size() &&
                length > longestName[depth]) {
                // A member name: the tree's key is made from a passing copy of its own, and the
                // reader keeps its own copy until the object ends.
                nameBytes += length - longestName[depth];
                longestName[depth] = length;
                mostNameBytes = std::max(mostNameBytes, nameBytes);
            }
            passing = std::max(passing, length);
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            const std::size_t close = text.find("*/", i + 2);
            i = close == std::string_view::npos ? n : close + 2;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            const std::size_t close = text.find_first_of("\r\n", i + 2);
            i = close == std::string_view::npos ? n : close + 1;
        } else if (between(c)) {
            ++i;
        } else {
            // A number, a literal, or a stray character that ends the reading: one token.
            ++shape.values;
            const std::size_t start = i;
            for (++i; i < n && !separates(text[i]); ++i) {
            }
            if (c == '-' || (c >= '0' && c <= '9')) {
                passing = std::max(passing, kNumberCopies * (i - start));
            }
        }
    }
    shape.heldBytes = shape.values * kNodeBytes + containers * kContainerBytes +
                      strings * kStringBytes + stringBytes + mostNameBytes + passing;
    return shape;
}

bool answer_is_affordable(const AnswerShape& shape) {
    return shape.values <= kMaxAnswerValues && shape.depth <= kMaxAnswerDepth &&
           shape.heldBytes <= kAnswerTextCopies * shape.textBytes + kAnswerTreeRoom;
}

namespace {

// JSON's number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?. JsonCpp's reader takes more
// ("-" reads as 0), which a broken answer must not turn into a code.
bool is_json_number(std::string_view token) {
    std::size_t i = 0;
    const auto digits = [&token, &i] {
        const std::size_t from = i;
        while (i < token.size() && token[i] >= '0' && token[i] <= '9') {
            ++i;
        }
        return i - from;
    };
    if (i < token.size() && token[i] == '-') {
        ++i;
    }
    const std::size_t integral = i;
    const std::size_t integralDigits = digits();
    if (integralDigits == 0 || (integralDigits > 1 && token[integral] == '0')) {
        return false;
    }
    if (i < token.size() && token[i] == '.') {
        ++i;
        if (digits() == 0) {
            return false;
        }
    }
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
            ++i;
        }
        if (digits() == 0) {
            return false;
        }
    }
    return i == token.size();
}

// The name of the top-level member whose value starts at offset `at`, decoded, or the empty
// text when the value there is none of a top-level member's. Only short names are decoded:
// the names the answer is read by take at most 38 bytes even with every letter escaped.
std::string member_named_before(std::string_view text, std::size_t at) {
    constexpr std::size_t kLongestName = 38;
    std::size_t depth = 0;
    std::string_view lastString; // the last string at the top level of the object
    bool afterString = false;    // only blanks and comments since lastString
    bool afterColon = false;     // only blanks and comments since lastString and a colon
    std::size_t i = 0;
    while (i < at && i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            const std::size_t close = text.find("*/", i + 2);
            i = close == std::string_view::npos ? text.size() : close + 2;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            const std::size_t close = text.find_first_of("\r\n", i + 2);
            i = close == std::string_view::npos ? text.size() : close + 1;
        } else if (c == ':' && afterString) {
            afterString = false;
            afterColon = true;
            ++i;
        } else if (c == '"') {
            std::size_t close = i + 1;
            while (close < text.size() && text[close] != '"') {
                close += text[close] == '\\' ? 2 : 1;
            }
            const std::size_t end = std::min(close + 1, text.size());
            lastString = text.substr(i, end - i);
            afterString = depth == 1;
            afterColon = false;
            i = end;
        } else {
            if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && depth > 0) {
                --depth;
            }
            afterString = false;
            afterColon = false;
            ++i;
        }
    }
    if (i != at || !afterColon || lastString.size() > kLongestName) {
        return std::string();
    }
    Json::Value name;
    Json::Reader reader;
    if (!reader.parse(lastString.data(), lastString.data() + lastString.size(), name, false) ||
        !name.isString()) {
        return std::string();
    }
    return name.asString();
}

// A member of the answer without copying it (get would copy a large one whole).
const Json::Value* member(const Json::Value& object, const char* name) {
    return object.find(name, name + std::strlen(name));
}

} // namespace

CheckAnswer read_answer(std::string_view text) {
    CheckAnswer bad{3, kBadStatusText};
    if (!answer_is_affordable(measure_answer(text))) {
        return bad;
    }
    try {
        Json::Value answer;
        Json::Reader reader;
        // Read in place: the text form of parse copies the whole text first. Comments are
        // skipped, not collected: they never reach the result, and collecting copies each one
        // into the tree.
        // What the reader leaves is read even when it fails, but then only what it read
        // whole: it makes a member before it reads the member's value, and a member whose
        // value it could not read (1e999, NaN, nothing at all) is left null, which would read
        // as 0, OK. A number at the very end of a text that breaks off may have been cut
        // short ("return":1 of "return":12), so it was not read whole either.
        const bool complete = reader.parse(text.data(), text.data() + text.size(), answer, false);
        if (!answer.isObject() && !answer.isNull()) {
            return bad;
        }
        // A value the reader fails on is left as it was, and for a member named twice that
        // is the first value, offsets and all: the member the failure hit was not read whole.
        std::string failedMember;
        if (!complete) {
            const std::vector<Json::Reader::StructuredError> errors = reader.getStructuredErrors();
            if (!errors.empty() && errors.front().offset_start >= 0) {
                failedMember = member_named_before(
                    text, static_cast<std::size_t>(errors.front().offset_start));
            }
        }
        const auto readWhole = [complete, &text, &failedMember](const Json::Value* value,
                                                                const char* name) {
            if (complete) {
                return true;
            }
            if (failedMember == name) {
                return false;
            }
            const auto start = static_cast<std::size_t>(value->getOffsetStart());
            const auto limit = static_cast<std::size_t>(value->getOffsetLimit());
            return value->isInt() && start < limit && limit < text.size() &&
                   is_json_number(text.substr(start, limit - start));
        };
        const Json::Value* statusMember = member(answer, "status");
        if (statusMember != nullptr && !readWhole(statusMember, "status")) {
            return bad;
        }
        const int status = statusMember != nullptr ? statusMember->asInt() : -1;
        if (status == 0) {
            const Json::Value* code = member(answer, "return");
            const Json::Value* output = member(answer, "output");
            // A broken answer without a code whole is no state: only a complete answer may
            // leave "return" out and mean 0.
            if (!complete && (code == nullptr || !readWhole(code, "return"))) {
                return bad;
            }
            CheckAnswer ok;
            ok.code = code != nullptr ? code->asInt() : 0;
            ok.output = output != nullptr ? output->asString() : kEmptyStdoutText;
            return ok;
        }
        if (status == 3) {
            return CheckAnswer{3, kNotConnectedText};
        }
        return bad;
    } catch (const std::exception&) {
        // Unconvertible members, numbers out of range, nesting beyond the reader's limit.
        return bad;
    }
}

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
        return local_shortage_text(std::strerror(ENOMEM));
    }
    const auto* systemError = dynamic_cast<const std::system_error*>(&e);
    const bool isSystem =
        systemError != nullptr && (systemError->code().category() == std::generic_category() ||
                                   systemError->code().category() == std::system_category());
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
