// SPDX-License-Identifier: Apache-2.0
#include "check_core.hpp"

#include <cerrno>
#include <climits>
#include <gtest/gtest.h>
#include <json/json.h>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace {

Json::Value parse_strict(const std::string& text) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors))
        << errors << "\n"
        << text;
    return value;
}

TEST(Request, HoldsExactlyTheFiveMembersWithTheirTypes) {
    CheckSettings settings;
    settings.serialNumber = "VRN-1";
    settings.command = "check_ok";
    const Json::Value request = parse_strict(build_request(settings));
    ASSERT_TRUE(request.isObject());
    EXPECT_EQ(request.size(), 5u);
    EXPECT_TRUE(request["vorn_sn"].isString());
    EXPECT_EQ(request["vorn_sn"].asString(), "VRN-1");
    EXPECT_EQ(request["command"].asString(), "check_ok");
    EXPECT_TRUE(request["options"].isString());
    EXPECT_EQ(request["options"].asString(), "");
    EXPECT_TRUE(request["timeout"].isInt());
    EXPECT_EQ(request["timeout"].asInt(), 60);
    EXPECT_TRUE(request["priority"].isInt());
    EXPECT_EQ(request["priority"].asInt(), 5);
}

TEST(Request, CarriesSettingsIntactThroughEscaping) {
    CheckSettings settings;
    settings.serialNumber = "a\"b\\c";
    settings.command = "line1\nline2\ttab\x01";
    settings.arguments = " -w 80 -c 90 ";
    settings.timeoutSeconds = INT_MIN;
    settings.priority = 0;
    const std::string text = build_request(settings);
    EXPECT_EQ(text.find('\x01'), std::string::npos) << "control characters go escaped";
    const Json::Value request = parse_strict(text);
    EXPECT_EQ(request["vorn_sn"].asString(), settings.serialNumber);
    EXPECT_EQ(request["command"].asString(), settings.command);
    EXPECT_EQ(request["options"].asString(), settings.arguments);
    EXPECT_EQ(request["timeout"].asInt(), INT_MIN);
    EXPECT_EQ(request["priority"].asInt(), 0);
}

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
            settings.command = "c" + text;
            settings.arguments = text + "a";
            settings.timeoutSeconds = number;
            settings.priority = number / -2; // INT_MIN too, without overflow
            EXPECT_EQ(build_request(settings), build_styled_request(settings))
                << "text: " << text << ", number: " << number;
        }
    }
}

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

struct AnswerCase {
    const char* name;
    std::string text;
    int code;
    std::string output;
};

class AnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerTest, ReadsCodeAndOutput) {
    const AnswerCase& c = GetParam();
    const CheckAnswer answer = read_answer(c.text);
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.output, c.output);
}

// Written out, not taken from src/check_texts.hpp, which says why they stay byte for byte.
const std::string kBad = "CHECK_VORN: Bad status returning by ivraxServer";
const std::string kNotConnected = "The VORN is not connected to the WebSocket server";

INSTANTIATE_TEST_SUITE_P(
    StatusTable, AnswerTest,
    ::testing::Values(
        AnswerCase{"Ok", R"({"status":0,"return":2,"output":"x"})", 2, "x"},
        AnswerCase{"Defaults", R"({"status":0})", 0, "Empty stdout"},
        AnswerCase{"EmptyOutputIsPresent", R"({"status":0,"return":7,"output":""})", 7, ""},
        AnswerCase{"CodeOutsideTheStates", R"({"status":0,"return":256,"output":"o"})", 256, "o"},
        AnswerCase{"Multiline",
                   "{\n \"output\": \"a|p=1\\nb\\n\",\n \"x\": [1],\n"
                   " \"return\": 1, \"status\": 0 }",
                   1, "a|p=1\nb\n"},
        AnswerCase{"WithComments", "// relay\n{\"status\":0, /* c */ \"return\":1}", 1,
                   "Empty stdout"},
        AnswerCase{"NullOutputIsEmpty", R"({"status":0,"output":null})", 0, ""},
        AnswerCase{"NumberOutputIsItsText", R"({"status":0,"output":42})", 0, "42"},
        AnswerCase{"NotConnected", R"({"status":3,"return":0,"output":"ignored"})", 3,
                   kNotConnected},
        AnswerCase{"NotConnectedUnreadableRest", R"({"status":3,"return":"x","output":[]})", 3,
                   kNotConnected},
        AnswerCase{"Status1", R"({"status":1,"return":0,"output":"o"})", 3, kBad},
        AnswerCase{"Status2", R"({"status":2})", 3, kBad},
        AnswerCase{"StatusMinus1", R"({"status":-1})", 3, kBad},
        AnswerCase{"Status42", R"({"status":42})", 3, kBad},
        AnswerCase{"NoStatus", R"({"return":0,"output":"o"})", 3, kBad},
        AnswerCase{"EmptyObject", "{}", 3, kBad}, AnswerCase{"EmptyText", "", 3, kBad},
        AnswerCase{"NotJson", "hello", 3, kBad},
        AnswerCase{"BrokenOffAfterMembers", R"({"status":0,"return":2,"output":"x")", 2, "x"},
        // The reader has already made the member when the text breaks off: it reads as null.
        AnswerCase{"BrokenOffInsideOutput", R"({"status":0,"return":2,"output":"x)", 2, ""},
        // A broken answer gives a state only with a code read whole: a member the reader made
        // but could not fill, and a number the text may have cut short, are no code.
        AnswerCase{"CodeBeyondDouble",
                   R"({"status":0,"output":"CRITICAL - disk full","return":1e999})", 3, kBad},
        AnswerCase{"CodeNaN", R"({"status":0,"output":"CRITICAL","return":NaN})", 3, kBad},
        AnswerCase{"CodeMinusInfinity", R"({"status":0,"output":"C","return":-Infinity})", 3, kBad},
        AnswerCase{"EndsAfterTheCodesColon", R"({"status":0,"output":"CRITICAL","return":)", 3,
                   kBad},
        AnswerCase{"EndsBeforeAnyCode", R"({"status":0,"output":"CRITICAL - disk full")", 3, kBad},
        AnswerCase{"EndsInsideTheCode", R"({"status":0,"output":"x","return":1)", 3, kBad},
        AnswerCase{"EndsInsideAFraction", R"({"status":0,"output":"x","return":1.)", 3, kBad},
        AnswerCase{"EndsInsideAMinus", R"({"status":0,"output":"x","return":-)", 3, kBad},
        AnswerCase{"EndsInsideTheStatus", R"({"return":2,"output":"x","status":0)", 3, kBad},
        AnswerCase{"BrokenWithATextCode", R"({"status":0,"return":"2","output":"x")", 3, kBad},
        AnswerCase{"BrokenWithATrueCode", R"({"status":0,"return":true,"output":"x")", 3, kBad},
        AnswerCase{"BrokenWithANullCode", R"({"status":0,"return":null,"output":"x")", 3, kBad},
        AnswerCase{"CodeWholeThenBroken", R"({"status":0,"return":2,"output":"abc")", 2, "abc"},
        AnswerCase{"CodeWholeBeforeABlank", "{\"status\":0,\"output\":\"x\",\"return\":2 ", 2, "x"},
        AnswerCase{"LoneMinusThenBroken", R"({"status":0,"output":"x","return":- 2)", 3, kBad},
        AnswerCase{"LeadingZeroThenBroken", R"({"status":0,"output":"x","return":02 )", 3, kBad},
        AnswerCase{"ExponentThenBroken", R"({"status":0,"output":"x","return":2e0 )", 2, "x"},
        AnswerCase{"IntegralRealThenBroken", R"({"status":0,"return":2.0,"output":"x")", 2, "x"},
        AnswerCase{"CodeWholeThenGarbage", R"({"status":0,"output":"x","return":1 2})", 1, "x"},
        // The last of a member named twice is the one that counts: when the reader fails on
        // it, the first one's value is left, and it is no code read whole.
        AnswerCase{"SecondCodeBeyondDouble",
                   R"({"status":0,"output":"CRITICAL","return":0,"return":1e999})", 3, kBad},
        AnswerCase{"SecondCodeABadEscape", R"({"status":0,"return":0,"return":"\uZZZZ"})", 3, kBad},
        AnswerCase{"SecondStatusCutShort", R"({"status":0,"return":2,"output":"x","status":20e-)",
                   3, kBad},
        AnswerCase{"NestedMemberBeyondDouble",
                   R"({"status":0,"return":2,"output":"x","x":{"return":1e999}})", 2, "x"},
        // A complete answer keeps its reading: null is 0, and the code may end the object.
        AnswerCase{"NullCodeInACompleteAnswer", R"({"status":0,"return":null,"output":"x"})", 0,
                   "x"},
        AnswerCase{"CodeLastInACompleteAnswer", R"({"status":0,"output":"x","return":1})", 1, "x"},
        AnswerCase{"Array", R"([{"status":0}])", 3, kBad}, AnswerCase{"Number", "0", 3, kBad},
        AnswerCase{"String", R"("status")", 3, kBad}, AnswerCase{"True", "true", 3, kBad},
        AnswerCase{"StatusAsText", R"({"status":"0"})", 3, kBad},
        AnswerCase{"StatusAsArray", R"({"status":[0]})", 3, kBad},
        AnswerCase{"StatusTooLarge", R"({"status":4294967296})", 3, kBad},
        AnswerCase{"ReturnAsText", R"({"status":0,"return":"2","output":"x"})", 3, kBad},
        AnswerCase{"ReturnTooLarge", R"({"status":0,"return":2147483648})", 3, kBad},
        AnswerCase{"ReturnTooSmall", R"({"status":0,"return":-2147483649})", 3, kBad},
        AnswerCase{"OutputAsArray", R"({"status":0,"output":["x"]})", 3, kBad},
        AnswerCase{"OutputAsObject", R"({"status":0,"output":{"a":1}})", 3, kBad},
        AnswerCase{"DeepNesting", std::string(100000, '[') + std::string(100000, ']'), 3, kBad},
        AnswerCase{"DeepNestingInObject",
                   R"({"status":0,"output":)" + std::string(5000, '[') + std::string(5000, ']') +
                       "}",
                   3, kBad}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

struct ShapeCase {
    const char* name;
    std::string text;
    std::size_t values;
    std::size_t depth;
};

class AnswerShapeTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(AnswerShapeTest, CountsWhatTheTreeWouldHold) {
    const ShapeCase& c = GetParam();
    const AnswerShape shape = measure_answer(c.text);
    EXPECT_EQ(shape.values, c.values);
    EXPECT_EQ(shape.depth, c.depth);
}

INSTANTIATE_TEST_SUITE_P(
    ShapeTable, AnswerShapeTest,
    ::testing::Values(ShapeCase{"Empty", "", 0, 0}, ShapeCase{"Blanks", " \t\r\n,:", 0, 0},
                      // The object, three names and three values.
                      ShapeCase{"Answer", R"({"status":0,"return":2,"output":"x"})", 7, 1},
                      ShapeCase{"Literals", "[true, false, null, -1.5e3]", 5, 1},
                      ShapeCase{"EmptyContainers", "[[],{},[[]]]", 5, 3},
                      // Brackets, commas and colons inside a string are the string's.
                      ShapeCase{"StructureInAString", R"(["[{,:}]"])", 2, 1},
                      ShapeCase{"EscapedQuotes", R"(["a\"b", "c\\", "d\\\"e"])", 4, 1},
                      ShapeCase{"UnendedString", R"({"output":"x)", 3, 1},
                      ShapeCase{"UnendedEscape", "[\"\\", 2, 1},
                      // Comments make no node: the reader skips them.
                      ShapeCase{"Comments", "// [1,2,3]\n{/* \"a\" [ */\"s\":0}", 3, 1},
                      ShapeCase{"UnendedComment", "[1 /* 2, 3", 2, 1},
                      ShapeCase{"LineCommentToTheEnd", "[1 // 2, 3", 2, 1},
                      ShapeCase{"LoneSlash", "[1 / 2]", 4, 1},
                      // A run of other characters is one token, however the reader splits it.
                      ShapeCase{"Garbage", "hello world", 2, 0},
                      ShapeCase{"ClosingBeforeOpening", "]]}[", 1, 1},
                      ShapeCase{"Nesting", std::string(1000, '[') + std::string(1000, ']'), 1000,
                                1000},
                      ShapeCase{"UnclosedNesting", std::string(1001, '{'), 1001, 1001},
                      ShapeCase{"NestingAfterNesting", "[[[]],[[[]]]]", 6, 4}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) { return info.param.name; });

TEST(AnswerShape, TheBoundsAreInclusive) {
    EXPECT_TRUE(answer_is_affordable(AnswerShape{kMaxAnswerValues, kMaxAnswerDepth}));
    EXPECT_FALSE(answer_is_affordable(AnswerShape{kMaxAnswerValues + 1, 1}));
    EXPECT_FALSE(answer_is_affordable(AnswerShape{7, kMaxAnswerDepth + 1}));
}

// An answer beyond the bounds is refused whole, however readable its members are.
TEST(AnswerShape, AnAnswerBeyondTheBoundsIsABadStatus) {
    const std::string head = R"({"status":0,"return":1,"output":"x","pad":[)";
    // The object, three names, three values, the name "pad" and its array: 9, then the numbers.
    std::string within = head;
    for (std::size_t i = 10; i < kMaxAnswerValues; ++i) {
        within += "0,";
    }
    within += "0]}";
    ASSERT_EQ(measure_answer(within).values, kMaxAnswerValues);
    EXPECT_EQ(read_answer(within).code, 1);
    EXPECT_EQ(read_answer(within).output, "x");
    const std::string beyond = head + "0," + within.substr(head.size());
    ASSERT_EQ(measure_answer(beyond).values, kMaxAnswerValues + 1);
    EXPECT_EQ(read_answer(beyond).code, 3);
    EXPECT_EQ(read_answer(beyond).output, kBad);

    const std::string deep = R"({"status":0,"return":1,"output":"x","pad":)" +
                             std::string(kMaxAnswerDepth, '[') + std::string(kMaxAnswerDepth, ']') +
                             "}";
    ASSERT_EQ(measure_answer(deep).depth, kMaxAnswerDepth + 1);
    EXPECT_EQ(read_answer(deep).output, kBad);
}

TEST(AnswerShape, CountsTheBytesTheReaderHolds) {
    // By hand, from the costs the reader was measured at: 100 bytes a value, 64 more a
    // container, 32 a string and its length, a name's length once more for the reader's copy,
    // and the largest passing copy (a string's length, five times a number's).
    EXPECT_EQ(measure_answer(R"({"ab":"xyz"})").heldBytes, 3 * 100 + 64 + 2 * 32 + 5 + 2 + 3);
    EXPECT_EQ(measure_answer("[12345]").heldBytes, 2 * 100 + 64 + 5 * 5);
    EXPECT_EQ(measure_answer(R"(["a\u0000b" : 1])").heldBytes, 3 * 100 + 64 + 32 + 2 * 8 + 8);
    EXPECT_EQ(measure_answer("[true, x]").heldBytes, 3 * 100 + 64);
    EXPECT_EQ(measure_answer("{}").textBytes, 2u);
}

// Every shape within the memory bound: two copies of the text beside it, and the room for the
// nodes. A long output is read; a long name, a long number, or names that the reader holds
// twice while it reads what is inside them, are not.
TEST(AnswerShape, AnAnswerThatWouldHoldMoreThanTheBoundIsABadStatus) {
    // Below about 10 MiB a text's copies fit in the room for the nodes: the names are long.
    const std::size_t n = std::size_t{4} << 20;
    const std::size_t big = std::size_t{24} << 20;
    const std::string head = R"({"status":0,"return":1,"output":"x","pad":)";
    std::string escapes;
    for (std::size_t i = 0; i < big / 6; ++i) {
        escapes += "\\u0000";
    }
    std::string emptyObjects = "[";
    for (std::size_t i = 0; i < 80000; ++i) {
        emptyObjects += "{},";
    }
    emptyObjects += "{}]";
    const struct {
        const char* name;
        std::string pad;
        bool read;
    } cases[] = {
        {"long string", "\"" + std::string(big, 's') + "\"", true},
        {"string of escapes", "\"" + escapes + "\"", true},
        {"long name", "{\"" + std::string(big, 'n') + "\":0}", false},
        {"many names",
         "{\"" + std::string(big / 2, 'a') + "\":0,\"" + std::string(big / 2, 'b') + "\":0}", true},
        {"two nested names",
         "{\"" + std::string(big / 2, 'a') + "\":{\"" + std::string(big / 2, 'b') + "\":0}}",
         false},
        {"long number", "1" + std::string(n, '0'), false},
        {"long fraction", "0." + std::string(n, '0') + "1", false},
        {"empty objects", emptyObjects, false},
    };
    for (const auto& c : cases) {
        const std::string text = head + c.pad + "}";
        EXPECT_EQ(answer_is_affordable(measure_answer(text)), c.read) << c.name;
        EXPECT_EQ(read_answer(text).code, c.read ? 1 : 3) << c.name;
    }
}

TEST(Failures, EveryUnknownSaysWhy) {
    EXPECT_EQ(code_outside_text(256), "CHECK_VORN: the relay's code 256 lies outside 0..255");
    EXPECT_EQ(code_outside_text(-1), "CHECK_VORN: the relay's code -1 lies outside 0..255");
    // (the exception, the line)
    const std::pair<std::exception_ptr, std::string> cases[] = {
        {std::make_exception_ptr(std::bad_alloc()),
         "CHECK_VORN: out of a local resource: Cannot allocate memory\n"},
        {std::make_exception_ptr(std::system_error(EMFILE, std::system_category(), "socket")),
         "CHECK_VORN: out of a local resource: socket: Too many open files\n"},
        {std::make_exception_ptr(std::system_error(EAGAIN, std::generic_category(), "thread")),
         "CHECK_VORN: out of a local resource: thread: Resource temporarily unavailable\n"},
        {std::make_exception_ptr(std::system_error(EINVAL, std::generic_category(), "x")),
         "CHECK_VORN: internal error: x: Invalid argument\n"},
        {std::make_exception_ptr(std::runtime_error("odd")), "CHECK_VORN: internal error: odd\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        try {
            std::rethrow_exception(c.first);
        } catch (const std::exception& e) {
            print_internal_error(e);
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.second);
    }
}

TEST(LinkEnd, TextsSayHowTheLinkEnded) {
    EXPECT_EQ(relay_closed_text(1011, "overloaded"),
              "WEBSOCKET connection closed by the relay before its answer: 1011 overloaded");
    EXPECT_EQ(relay_closed_text(1005, ""),
              "WEBSOCKET connection closed by the relay before its answer: 1005");
    EXPECT_EQ(check_closed_text(1009, "A message was too large"),
              "WEBSOCKET connection closed by check_vorn, the relay's message refused: 1009 A "
              "message was too large");
    EXPECT_EQ(link_lost_text("End of File"),
              "WEBSOCKET connection to the relay lost before its answer: End of File");
}

} // namespace
