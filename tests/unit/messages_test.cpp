// SPDX-License-Identifier: Apache-2.0
#include "check_answer.hpp"
#include "check_request.hpp"
#include "command_line.hpp"
#include "failure_texts.hpp"
#include "kept_texts.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <json/json.h>
#include <json/version.h>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace {

// Checks the JSON request built from CheckSettings, the code and output read from an answer text,
// and the wording of the failure lines. Request tests fill a CheckSettings, pass it to
// build_request, and then parse the result back with parse_strict or compare its bytes with a
// second writer or a literal. Answer texts go through a table, one row to a test, into a single
// body that calls read_answer. The failure tests compare finished lines as a user sees them. Tests
// share nothing but constant strings, so their order is free.
Json::Value parse_strict(const std::string& text) {
    Json::CharReaderBuilder builder;
    // Strict mode refuses comments, repeated names and text after the root value, which the
    // default settings let through, so a request with such a slip fails here.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    // EXPECT and not ASSERT, since ASSERT returns without a value and this function has to give
    // one. After a failed parse the caller goes on with whatever was read, and its own checks may
    // fail as well.
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors))
        << errors << "\n"
        << text;
    return value;
}

// Sets only the serial number and the command, so the other three members show the defaults of
// CheckSettings: empty options, a timeout of 60 and a priority of 5.
TEST(Request, HoldsExactlyTheFiveMembersWithTheirTypes) {
    CheckSettings settings;
    settings.serialNumber = "VRN-1";
    settings.command = "check_ok";
    const Json::Value request = parse_strict(build_request(settings));
    ASSERT_TRUE(request.isObject());
    // The count rules out a sixth member, which the checks by name below would not notice.
    EXPECT_EQ(request.size(), 5u);
    EXPECT_TRUE(request["vorn_sn"].isString());
    EXPECT_EQ(request["vorn_sn"].asString(), "VRN-1");
    EXPECT_EQ(request["command"].asString(), "check_ok");
    // The type has to be checked apart from the value: a missing or null member also reads as ""
    // through asString, so the next line alone would pass without any options.
    EXPECT_TRUE(request["options"].isString());
    EXPECT_EQ(request["options"].asString(), "");
    EXPECT_TRUE(request["timeout"].isInt());
    EXPECT_EQ(request["timeout"].asInt(), 60);
    EXPECT_TRUE(request["priority"].isInt());
    EXPECT_EQ(request["priority"].asInt(), 5);
}

// Sends awkward values through build_request and back through the parser; what comes out must
// equal what went in, with nothing trimmed, cut or replaced.
TEST(Request, CarriesSettingsIntactThroughEscaping) {
    CheckSettings settings;
    settings.serialNumber = "a\"b\\c";
    settings.command = "line1\nline2\ttab\x01";
    // The blanks at both ends show that the arguments are not trimmed on their way.
    settings.arguments = " -w 80 -c 90 ";
    // INT_MIN has no positive counterpart in an int, so a writer that turned the sign before
    // writing the digits would overflow on it.
    settings.timeoutSeconds = INT_MIN;
    // Zero is a value like any other here: taken for "not set", it would come back as the default
    // 5.
    settings.priority = 0;
    const std::string text = build_request(settings);
    // Looks at the text before parsing, because the parsed value is the same whether the byte was
    // escaped or a lenient reader let it through raw.
    EXPECT_EQ(text.find('\x01'), std::string::npos) << "control characters go escaped";
    const Json::Value request = parse_strict(text);
    EXPECT_EQ(request["vorn_sn"].asString(), settings.serialNumber);
    EXPECT_EQ(request["command"].asString(), settings.command);
    EXPECT_EQ(request["options"].asString(), settings.arguments);
    EXPECT_EQ(request["timeout"].asInt(), INT_MIN);
    EXPECT_EQ(request["priority"].asInt(), 0);
}

// Runs 8 texts with 5 numbers each, 40 requests in all. The texts include invalid UTF-8 and a NUL
// in the middle; that last one is given its length of 10, as a plain literal would end at the NUL.
TEST(Request, MatchesJsonCppsStyledWriterByteForByte) {
    // build_request writes the layout itself and leaves only the quoting to JsonCpp.
    const std::string texts[] = {"",
                                 "VRN-0042",
                                 "a\"b\\c/d",
                                 "\b\f\n\r\t\x01\x1f\x7f",
                                 "caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xae",
                                 "bad \xff\xfe \xc3 \xe2\x82 \xed\xa0\x80 end",
                                 "</script>&<>'",
                                 std::string("nul\0inside", 10)};
    const int numbers[] = {0, -1, 60, INT_MAX, INT_MIN};
    for (const std::string& text : texts) {
        for (const int number : numbers) {
            CheckSettings settings;
            settings.serialNumber = text;
            // The added letters keep the three strings different even for the empty text, which
            // gives "", "c" and "a", so two members written in each other's place would show.
            settings.command = "c" + text;
            settings.arguments = text + "a";
            settings.timeoutSeconds = number;
            // The priority differs from the timeout except at 0, so swapped numbers show too: 60
            // gives -30, -1 gives 0 and INT_MIN gives 1073741824.
            settings.priority = number / -2; // INT_MIN too, without overflow
            EXPECT_EQ(build_request(settings), build_styled_request(settings))
                << "text: " << text << ", number: " << number;
        }
    }
}

// Holds the layout to a literal: names in alphabetical order, a tab before each, blanks around the
// colon and a newline at the end. The comparison of the two writers would still pass if both
// changed in the same way; this one would not.
TEST(Request, IsTheStyledText) {
    CheckSettings settings;
    settings.serialNumber = "S";
    settings.command = "c";
    settings.timeoutSeconds = -5;
    EXPECT_EQ(build_request(settings), "{\n"
                                       "\t\"command\" : \"c\",\n"
                                       "\t\"options\" : \"\",\n"
                                       "\t\"priority\" : 5,\n"
                                       "\t\"timeout\" : -5,\n"
                                       "\t\"vorn_sn\" : \"S\"\n"
                                       "}\n");
}

// One row of the table. In whole JSON with status 0 the code comes from "return" and the text from
// "output", or they are 0 and "Empty stdout" where those members are absent.
struct AnswerCase {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits or underscores.
    const char* name;
    // A std::string, so that rows can build their text: 100000 nested brackets, or a number of
    // exactly kMaxNumberBytes, where "1." takes 2 bytes and zeros the rest.
    std::string text;
    // The code as the answer gives it, not limited to the four states: 256 comes through
    // unchanged. A value beyond int, such as 2147483648, makes the whole answer bad.
    int code;
    // An empty output stays empty and is not replaced by the default. Null reads as "" and 42 as
    // "42", while an array or object makes the answer bad.
    std::string output;
};

class AnswerTest : public ::testing::TestWithParam<AnswerCase> {};

// Nothing here catches an exception, so bad text has to come back as code 3 with a message; a
// throw from read_answer fails the row.
TEST_P(AnswerTest, ReadsCodeAndOutput) {
    const AnswerCase& c = GetParam();
    const CheckAnswer answer = read_answer(c.text);
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.output, c.output);
}

// The answer's kept texts from the tests' own table, not from src/core/check_texts.hpp, which
// says why they stay byte for byte.
const std::string& kBad = kept_texts::badStatus;
const std::string& kNotConnected = kept_texts::notConnected;
const std::string& kEmpty = kept_texts::emptyStdout;

INSTANTIATE_TEST_SUITE_P(
    StatusTable, AnswerTest,
    ::testing::Values(
        AnswerCase{"Ok", R"({"status":0,"return":2,"output":"x"})", 2, "x"},
        AnswerCase{"Defaults", R"({"status":0})", 0, kEmpty},
        AnswerCase{"EmptyOutputIsPresent", R"({"status":0,"return":7,"output":""})", 7, ""},
        AnswerCase{"CodeOutsideTheStates", R"({"status":0,"return":256,"output":"o"})", 256, "o"},
        AnswerCase{"Multiline",
                   "{\n \"output\": \"a|p=1\\nb\\n\",\n \"x\": [1],\n"
                   " \"return\": 1, \"status\": 0 }",
                   1, "a|p=1\nb\n"},
        AnswerCase{"WithComments", "// relay\n{\"status\":0, /* c */ \"return\" /**/ :1} //", 1,
                   kEmpty},
        AnswerCase{"RawControlsInAString", "{\"status\":0,\"output\":\"a\tb\x01\"}", 0, "a\tb\x01"},
        AnswerCase{"EscapedNames", R"({"\u0073tatus":0,"r\u0065turn":1,"output":"x"})", 1, "x"},
        AnswerCase{"NullOutputIsEmpty", R"({"status":0,"output":null})", 0, ""},
        AnswerCase{"NumberOutputIsItsText", R"({"status":0,"output":42})", 0, "42"},
        AnswerCase{"NullCodeIsZero", R"({"status":0,"return":null,"output":"x"})", 0, "x"},
        AnswerCase{"FractionalCodeIsTruncated", R"({"status":0,"return":2.5,"output":"x"})", 2,
                   "x"},
        AnswerCase{"LastOccurrenceDecides", R"({"status":0,"return":1,"return":2})", 2, kEmpty},
        AnswerCase{"NotConnected", R"({"status":3,"return":0,"output":"ignored"})", 3,
                   kNotConnected},
        AnswerCase{"NotConnectedUnreadableRest", R"({"status":3,"return":"x","output":[]})", 3,
                   kNotConnected},
        AnswerCase{"Status1", R"({"status":1,"return":0,"output":"o"})", 3, kBad},
        AnswerCase{"Status42", R"({"status":42})", 3, kBad},
        AnswerCase{"StatusMinus1", R"({"status":-1})", 3, kBad},
        AnswerCase{"NoStatus", R"({"return":0,"output":"o"})", 3, kBad},
        AnswerCase{"EmptyObject", "{}", 3, kBad}, AnswerCase{"EmptyText", "", 3, kBad},
        AnswerCase{"NotJson", "hello", 3, kBad}, AnswerCase{"Array", R"([{"status":0}])", 3, kBad},
        AnswerCase{"Number", "0", 3, kBad},
        AnswerCase{"StatusAsText", R"({"status":"0"})", 3, kBad},
        AnswerCase{"StatusAsArray", R"({"status":[0]})", 3, kBad},
        AnswerCase{"StatusTooLarge", R"({"status":4294967296})", 3, kBad},
        AnswerCase{"ReturnAsText", R"({"status":0,"return":"2","output":"x"})", 3, kBad},
        AnswerCase{"ReturnTooLarge", R"({"status":0,"return":2147483648})", 3, kBad},
        AnswerCase{"ReturnTooSmall", R"({"status":0,"return":-2147483649})", 3, kBad},
        AnswerCase{"ReturnBeyondInt", R"({"status":0,"return":1e10})", 3, kBad},
        AnswerCase{"OutputAsArray", R"({"status":0,"output":["x"]})", 3, kBad},
        AnswerCase{"OutputAsObject", R"({"status":0,"output":{"a":1}})", 3, kBad},
        AnswerCase{"DeepNesting", std::string(100000, '[') + std::string(100000, ']'), 3, kBad},
        AnswerCase{"DeepNestingElsewhere",
                   R"({"status":0,"x":)" + std::string(100000, '[') + std::string(100000, ']') +
                       R"(,"return":1,"output":"x"})",
                   1, "x"},
        // Where the text stops being JSON, a member counts only when its value and the ',' or
        // '}' after it came before: junk after a number, a lone sign, a second value.
        AnswerCase{"JunkAfterTheCodeLast",
                   R"({"status":0,"output":"CRITICAL - disk full","return":0x2})", 3, kBad},
        AnswerCase{"JunkAfterTheCodeFirst",
                   R"({"status":0,"return":0x2,"output":"CRITICAL - disk full"})", 3, kBad},
        AnswerCase{"UnderscoreInTheCode", R"({"status":0,"return":1_0,"output":"x"})", 3, kBad},
        AnswerCase{"TwoNumbersAsTheCode", R"({"status":0,"return":0 2,"output":"x"})", 3, kBad},
        AnswerCase{"LoneMinusAsTheCode", R"({"status":0,"return":-,"output":"CRITICAL"})", 3, kBad},
        AnswerCase{"LoneMinusAsTheStatus", R"({"status":-,"return":2,"output":"x"})", 3, kBad},
        AnswerCase{"LeadingZero", R"({"status":0,"return":02,"output":"x"})", 3, kBad},
        AnswerCase{"RepeatedCodeBreaksOff", R"({"status":0,"return":2,"output":"x","return")", 3,
                   kBad},
        AnswerCase{"RepeatedStatusBreaksOff", R"({"status":0,"return":2,"output":"x","status":0)",
                   3, kBad},
        AnswerCase{"NaNAsTheCode", R"({"status":0,"output":"CRITICAL","return":NaN})", 3, kBad},
        AnswerCase{"BadEscapeInALaterName", R"({"status":0,"return":1,"\q":0,"output":"x"})", 1,
                   kEmpty},
        AnswerCase{"LoneHighSurrogateBeforeTheStatus",
                   R"({"note":"\ud800x","status":0,"return":1})", 3, kBad},
        AnswerCase{"HighSurrogateWithAnyEscapeAfterIt",
                   R"({"status":0,"return":1,"output":"\ud800\u0041"})", 1, "\xf0\x90\x81\x81"},
        // An answer that breaks off gives a state when its status and code were read whole,
        // with the output's string when that ended.
        AnswerCase{"BrokenOffAfterMembers", R"({"status":0,"return":2,"output":"x")", 2, "x"},
        AnswerCase{"BrokenOffInsideOutput", R"({"status":0,"return":2,"output":"x)", 2, kEmpty},
        AnswerCase{"BrokenOffWithoutCode", R"({"status":0,"output":"CRITICAL - disk full")", 3,
                   kBad},
        AnswerCase{"BrokenOffInsideTheCode", R"({"status":0,"output":"x","return":1)", 3, kBad},
        AnswerCase{"BrokenOffAfterTheCodesBlank", "{\"status\":0,\"output\":\"x\",\"return\":2 ", 3,
                   kBad},
        AnswerCase{"BrokenWithATrueCode", R"({"status":0,"return":true,"output":"x")", 3, kBad},
        AnswerCase{"BrokenWithANullCode", R"({"status":0,"return":null,"output":"x")", 3, kBad},
        AnswerCase{"BrokenWithAFractionalCode", R"({"status":0,"return":2.5,"output":"x")", 3,
                   kBad},
        AnswerCase{"BrokenWithAnIntegralReal", R"({"status":0,"return":2.0,"output":"x")", 2, "x"},
        AnswerCase{"JunkAfterTheWholeAnswer", R"({"status":0,"return":2,"output":"x"} x)", 2, "x"},
        AnswerCase{"JunkAfterAnAnswerWithoutCode", R"({"status":0,"output":"x"} x)", 3, kBad},
        AnswerCase{"UnendedCommentAfterTheAnswer", R"({"status":0} /* x)", 3, kBad},
        AnswerCase{"LongNumberIsNotRead",
                   R"({"status":0,"output":"x","return":1.)" + std::string(kMaxNumberBytes, '0') +
                       "}",
                   3, kBad},
        AnswerCase{"NumberAtTheLimitIsRead",
                   R"({"status":0,"output":"x","return":1.)" +
                       std::string(kMaxNumberBytes - 2, '0') + "}",
                   1, "x"}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

// What this build's JsonCpp refuses: on 1.9.5 a number beyond double's range is no number, and
// the text stops being an answer there; later releases read it as an infinity, which only a
// member that is not read may hold.
TEST(Answer, ANumberBeyondDoubleIsRefusedOrInfinite) {
    const bool refused = JSONCPP_VERSION_HEXA < 0x01090600;
    const CheckAnswer before = read_answer(R"({"note":1e999,"status":0,"return":1})");
    EXPECT_EQ(before.code, refused ? 3 : 1);
    EXPECT_EQ(before.output, refused ? kBad : kEmpty);
    const CheckAnswer after = read_answer(R"({"status":0,"return":1,"note":-1e999})");
    EXPECT_EQ(after.code, 1);
    EXPECT_EQ(after.output, kEmpty);
    EXPECT_EQ(read_answer(R"({"status":0,"output":"x","return":1e999})").output, kBad);
}

// The expected lines contain the C library's own error texts, such as "Too many open files", so
// they depend on its wording and language.
TEST(Failures, EveryUnknownSaysWhy) {
    EXPECT_EQ(code_outside_text(256), "CHECK_VORN: the relay's code 256 lies outside 0..255");
    EXPECT_EQ(code_outside_text(-1), "CHECK_VORN: the relay's code -1 lies outside 0..255");
    // (the exception, the line)
    const std::pair<std::exception_ptr, std::string> cases[] = {
        {std::make_exception_ptr(std::bad_alloc()),
         "CHECK_VORN: out of a local resource: Cannot allocate memory"},
        {std::make_exception_ptr(std::system_error(EMFILE, std::system_category(), "socket")),
         "CHECK_VORN: out of a local resource: socket: Too many open files"},
        {std::make_exception_ptr(std::system_error(EAGAIN, std::generic_category(), "thread")),
         "CHECK_VORN: out of a local resource: thread: Resource temporarily unavailable"},
        {std::make_exception_ptr(std::system_error(EINVAL, std::generic_category(), "x")),
         "CHECK_VORN: internal error: x: Invalid argument"},
        {std::make_exception_ptr(std::runtime_error("odd")), "CHECK_VORN: internal error: odd"},
    };
    for (const auto& c : cases) {
        try {
            // The table keeps exception pointers because a rethrow preserves the real type. Copies
            // held as std::exception would lose the error code that tells EMFILE, a shortage, from
            // EINVAL, an internal error.
            std::rethrow_exception(c.first);
        } catch (const std::exception& e) {
            EXPECT_EQ(internal_error_text(e), c.second);
        }
    }
}

// What this host ran out of, as opposed to what the relay or the network did: a table by hand.
TEST(Failures, OnlyTheHostsOwnShortagesAreLocal) {
    // EAGAIN belongs here because starting a thread fails with it when the system has no room for
    // more.
    for (const int shortage : {EMFILE, ENFILE, ENOMEM, ENOBUFS, EAGAIN}) {
        EXPECT_TRUE(is_local_shortage(shortage)) << std::strerror(shortage);
    }
    // 0 stands for no error and must not count as a shortage.
    for (const int other : {0, ECONNREFUSED, ECONNRESET, ETIMEDOUT, EADDRNOTAVAIL, EPIPE, EINVAL}) {
        EXPECT_FALSE(is_local_shortage(other)) << std::strerror(other);
    }
}

// Each way for the link to end has its own wording, so the line tells whether the relay closed it,
// the check did, or it broke without a close.
TEST(LinkEnd, TextsSayHowTheLinkEnded) {
    EXPECT_EQ(relay_closed_text(1011, "overloaded"),
              "WEBSOCKET connection closed by the relay before its answer: 1011 overloaded");
    // Without a reason the line stops at the code, with no blank after it. WebSocket reserves 1005
    // for a close that carried no status, so no reason can come with it.
    EXPECT_EQ(relay_closed_text(1005, ""),
              "WEBSOCKET connection closed by the relay before its answer: 1005");
    EXPECT_EQ(check_closed_text(1009, "A message was too large"),
              "WEBSOCKET connection closed by check_vorn, the relay's message refused: 1009 A "
              "message was too large");
    // A lost link has no close code, so the line carries only the error's text.
    EXPECT_EQ(link_lost_text("End of File"),
              "WEBSOCKET connection to the relay lost before its answer: End of File");
}

} // namespace
