// SPDX-License-Identifier: Apache-2.0
#include "check_core.hpp"

#include <climits>
#include <gtest/gtest.h>
#include <json/json.h>
#include <string>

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
                                 std::string("nul\0inside", 11)};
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

} // namespace
