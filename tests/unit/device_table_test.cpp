// SPDX-License-Identifier: Apache-2.0
#include "device_table.hpp"
#include "relay_answer.hpp"
#include "table_list.hpp"
#include "table_scan.hpp"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <json/json.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// Holds the device table code and the relay answers built on it to exact results: tables are
// parsed from text or loaded from files, listed back, and used to answer requests, and log text is
// escaped and cut. Most tests walk a local array of cases, each pairing an input with a result
// worked out by hand. Where a table must be refused, the parse or load call is followed by a
// recorded failure, so only a DeviceTableError with the expected text passes. The tests share no
// changing state, only two constant texts and two small helpers, and can run in any order.
Json::Value parse(const std::string& text) {
    Json::Value value;
    Json::Reader reader;
    // A failed parse is recorded with the text but does not stop the test, because the ASSERT
    // forms can only be used in functions returning void. The caller then goes on with whatever
    // value the reader left.
    EXPECT_TRUE(reader.parse(text, value)) << text;
    return value;
}

// What is left out matters as much as what is written: "ok" has no delay_ms, SN-A has no
// "connected" and SN-B has no "commands", so the tests can check each default. In the raw string
// \n stays two characters, the JSON escape, and becomes a line end only when parsed.
const char* const kGoodTable = R"({ "devices": {
  "SN-A": { "commands": {
      "ok":   { "return": 0, "output": "OK|p=1\nsecond\n" },
      "slow": { "return": 1, "output": "W", "delay_ms": 2500 } } },
  "SN-B": { "connected": false }
} })";

TEST(DeviceTable, ReadsAGoodTable) {
    const DeviceTable table = parse_device_table(kGoodTable, "t.json");
    // Stops the test here if the count is wrong, before the at() calls below, which throw on a
    // missing key.
    ASSERT_EQ(table.size(), 2u);
    const Device& a = table.at("SN-A");
    EXPECT_TRUE(a.connected);
    EXPECT_EQ(a.commands.at("ok").output, "OK|p=1\nsecond\n");
    EXPECT_EQ(a.commands.at("ok").delayMs, 0);
    EXPECT_EQ(a.commands.at("slow").code, 1);
    EXPECT_EQ(a.commands.at("slow").delayMs, 2500);
    EXPECT_FALSE(table.at("SN-B").connected);
    EXPECT_TRUE(table.at("SN-B").commands.empty());
}

TEST(DeviceTable, ListedTableReadsBackTheSame) {
    const DeviceTable original = default_device_table();
    const DeviceTable again = parse_device_table(format_device_table(original), "list");
    // The loop below visits only the original's entries, so an extra device in the copy would go
    // unseen without this comparison of sizes. The same holds for the commands of each device
    // further down.
    ASSERT_EQ(again.size(), original.size());
    for (const auto& [serial, device] : original) {
        const Device& copy = again.at(serial);
        EXPECT_EQ(copy.connected, device.connected) << serial;
        ASSERT_EQ(copy.commands.size(), device.commands.size()) << serial;
        for (const auto& [name, command] : device.commands) {
            EXPECT_EQ(copy.commands.at(name).code, command.code);
            EXPECT_EQ(copy.commands.at(name).output, command.output);
            EXPECT_EQ(copy.commands.at(name).delayMs, command.delayMs);
        }
    }
}

// --list writes JsonCpp's styled layout: tabs, " : " and a line break before an object that
// is not empty, members in byte order, names and strings escaped as JsonCpp writes them.
TEST(DeviceTable, ListingKeepsItsLayoutByteForByte) {
    // Chosen so that each layout rule shows once: an empty object stays on its line, "e" comes
    // before "x\y" though it is added later, and a delay of 0 is left out while 7 is written.
    // "connected" is written even when it is true.
    DeviceTable table;
    table["A"].connected = false;
    table["B"].commands["x\\y"] = {-5, "\xc3\xa9\n\"\x01", 7};
    table["B"].commands["e"] = {2, "", 0};
    EXPECT_EQ(format_device_table(table), "{\n"
                                          "\t\"devices\" : \n"
                                          "\t{\n"
                                          "\t\t\"A\" : \n"
                                          "\t\t{\n"
                                          "\t\t\t\"commands\" : {},\n"
                                          "\t\t\t\"connected\" : false\n"
                                          "\t\t},\n"
                                          "\t\t\"B\" : \n"
                                          "\t\t{\n"
                                          "\t\t\t\"commands\" : \n"
                                          "\t\t\t{\n"
                                          "\t\t\t\t\"e\" : \n"
                                          "\t\t\t\t{\n"
                                          "\t\t\t\t\t\"output\" : \"\",\n"
                                          "\t\t\t\t\t\"return\" : 2\n"
                                          "\t\t\t\t},\n"
                                          "\t\t\t\t\"x\\\\y\" : \n"
                                          "\t\t\t\t{\n"
                                          "\t\t\t\t\t\"delay_ms\" : 7,\n"
                                          "\t\t\t\t\t\"output\" : \"\\u00e9\\n\\\"\\u0001\",\n"
                                          "\t\t\t\t\t\"return\" : -5\n"
                                          "\t\t\t\t}\n"
                                          "\t\t\t},\n"
                                          "\t\t\t\"connected\" : true\n"
                                          "\t\t}\n"
                                          "\t}\n"
                                          "}\n");
    // With no devices the "devices" member is still written, as an empty object on the same line.
    EXPECT_EQ(format_device_table({}), "{\n\t\"devices\" : {}\n}\n");
}

TEST(DeviceTable, DefaultTableShowsEveryState) {
    // One flag for each return code from 0 to 3, all starting as false.
    bool seen[4] = {};
    bool offline = false;
    for (const auto& [serial, device] : default_device_table()) {
        offline = offline || !device.connected;
        for (const auto& [name, command] : device.commands) {
            // The range check keeps the index inside the four flags, as a table may hold any
            // integer as a code, such as -5. Commands of a device that is not connected do not
            // count, since a request for it is answered with status 3 whatever the command.
            if (device.connected && command.code >= 0 && command.code <= 3) {
                seen[command.code] = true;
            }
        }
    }
    EXPECT_TRUE(seen[0] && seen[1] && seen[2] && seen[3]);
    EXPECT_TRUE(offline);
}

TEST(DeviceTable, BadTablesNameThePlace) {
    struct Case {
        const char* text;
        const char* place;
    };
    for (const Case& c : {
             Case{"", "t.json: not valid JSON: Line 1, Column 1"},
             Case{"{\"devices\": {\n \"S\": {,}}}", "t.json: not valid JSON: Line 2, Column 8"},
             Case{"[]", "t.json: top level: expected an object"},
             Case{R"({"devices": [], "x": 1})", "t.json: top level[\"x\"]: unknown member"},
             Case{R"({"devices": []})", "t.json: devices: expected an object"},
             Case{R"({"devices": {"S": 1}})", "t.json: devices[\"S\"]: expected an object"},
             Case{R"({"devices": {"S": {"connected": "yes"}}})",
                  "t.json: devices[\"S\"].connected: expected true or false"},
             Case{R"({"devices": {"S": {"commands": {"c": {"output": "o"}}}}})",
                  "t.json: devices[\"S\"].commands[\"c\"].return: expected an integer"},
             Case{R"({"devices": {"S": {"commands": {"c": {"return": 0, "output": 5}}}}})",
                  "t.json: devices[\"S\"].commands[\"c\"].output: expected a string"},
             Case{R"({"devices": {"S": {"commands": {"c": {"return": 0, "output": "",
                    "delay_ms": -1}}}}})",
                  "t.json: devices[\"S\"].commands[\"c\"].delay_ms: expected a whole number"},
             Case{R"({"devices": {"S": {"comands": {}}}})",
                  "t.json: devices[\"S\"][\"comands\"]: unknown member"},
         }) {
        try {
            parse_device_table(c.text, "t.json");
            // Reached only when the call before it returns. An exception of another type is not
            // caught here and fails the test as well.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const DeviceTableError& e) {
            // Finding the place at position 0 makes this a prefix test, so the message may go on
            // after it, as the JSON errors do.
            EXPECT_EQ(std::string(e.what()).rfind(c.place, 0), 0u) << e.what();
        }
    }
}

// The table is held to JSON's grammar, stricter than the JSON reader's strict mode: raw
// control bytes in strings and numbers in forms JSON has not are refused with the place.
TEST(DeviceTable, TextsThatAreNotJsonAreRefusedWhereTheyStop) {
    struct Case {
        std::string text;
        std::string message; // after "t.json: not valid JSON: "
    };
    const std::string command = "{\"devices\": {\"S\": {\"commands\": {\"c\": {\n";
    for (const Case& c : {
             Case{"{\"devices\": {\"S\x01\": {}}}",
                  "Line 1, Column 16: raw control character 0x01 (a string holds one only "
                  "escaped, as \\u0001)"},
             Case{"{\"devices\": {\"S\t\": {}}}",
                  "Line 1, Column 16: raw control character 0x09 (a string holds one only "
                  "escaped, as \\u0009)"},
             Case{command + "\"output\": \"two\nlines\", \"return\": 0}}}}}",
                  "Line 2, Column 15: raw control character 0x0a (a string holds one only "
                  "escaped, as \\u000a)"},
             Case{command + "\"return\": 01, \"output\": \"\"}}}}}",
                  "Line 2, Column 12: unexpected '1'"},
             Case{command + "\"return\": -, \"output\": \"\"}}}}}",
                  "Line 2, Column 12: unexpected ','"},
             Case{command + "\"return\": 1., \"output\": \"\"}}}}}",
                  "Line 2, Column 13: unexpected ','"},
             Case{"{\"devices\": {", "Line 1, Column 14: unexpected end of the text"},
             Case{"", "Line 1, Column 1: unexpected end of the text"},
             // Lines end at \r, \r\n and \n.
             Case{"[\r\r\n1,\r\n]", "Line 4, Column 1: unexpected ']'"},
             Case{"{\"devices\": {} /* c */}", "Line 1, Column 16: unexpected '/'"},
             Case{"{\"devices\": {}}\xff", "Line 1, Column 16: unexpected byte 0xff"},
         }) {
        try {
            parse_device_table(c.text, "t.json");
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const DeviceTableError& e) {
            // The whole message is compared, not just its start, so any change in wording or
            // position shows.
            EXPECT_EQ(std::string(e.what()), "t.json: not valid JSON: " + c.message);
        }
    }
}

TEST(DeviceTable, UnreadableFilesAreRefusedAtOnceWithTheReason) {
    // An array and not a pointer to a literal, because mkdtemp writes the name it picks over the
    // six X characters.
    char folder[] = "/tmp/vorn-table-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string large = std::string(folder) + "/large.json";
    {
        // Valid JSON one byte past the limit: refused for its size, not parsed.
        std::ofstream out(large);
        // Spaces after the value are allowed in JSON, so the size is the only ground for refusal.
        // The stream closes at the end of this block, which hands all its bytes to the system
        // before the file is loaded.
        out << "{\"devices\": {}}" << std::string(kMaxDeviceTableBytes, ' ');
    }
    const std::string fifo = std::string(folder) + "/fifo";
    // Nothing ever opens this pipe for writing, so a plain blocking open for reading would hang
    // the test. Mode 0600 lets the owner read it, so permissions cannot be the reason for the
    // refusal.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string message;
    };
    // Each path fails for its own reason: it is missing, it never ends, it is a directory, opening
    // it could block, or it is too large. The loader has to tell them apart without reading
    // /dev/zero to an end it does not have.
    for (const Case& c : {
             Case{"/nonexistent/devices.json",
                  "/nonexistent/devices.json: cannot be read: No such file or directory"},
             Case{"/dev/zero", "/dev/zero: cannot be read: not a regular file"},
             Case{folder, std::string(folder) + ": cannot be read: not a regular file"},
             Case{fifo, fifo + ": cannot be read: not a regular file"},
             Case{large, large + ": cannot be read: larger than 8 MiB"},
         }) {
        try {
            load_device_table(c.path);
            ADD_FAILURE() << "accepted: " << c.path;
        } catch (const DeviceTableError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // Both files go first, since rmdir removes only an empty directory.
    std::remove(large.c_str());
    std::remove(fifo.c_str());
    rmdir(folder);
}

// Files in /proc report a size of 0; this one holds a number, which is valid JSON but no
// table. Read only as far as the stated size, it would be an empty file instead.
TEST(DeviceTable, FileLongerThanItsStatedSizeIsReadWhole) {
    const std::string path = "/proc/sys/kernel/pid_max";
    try {
        load_device_table(path);
        ADD_FAILURE() << "accepted: " << path;
    } catch (const DeviceTableError& e) {
        const std::string message = e.what();
        EXPECT_EQ(message.rfind(path + ": not valid JSON: ", 0), 0u) << message;
        // This complaint can only come after a value was read and found to be of the wrong kind,
        // which shows that the digits of the file arrived.
        EXPECT_NE(message.find("must be either an array or an object"), std::string::npos)
            << message;
        // The kind of value must be the only objection; a syntax error beside it would mean the
        // number itself was not read properly.
        EXPECT_EQ(message.find("Syntax error"), std::string::npos) << message;
    }
}

TEST(DeviceTable, NestingPastTheReadersLimitIsAnErrorNotAnAbort) {
    // The brackets are never closed, but the nesting limit is met long before the end of the text.
    // JsonCpp throws its own exception there, and it has to come out as a DeviceTableError, the
    // only type caught below.
    const std::string nested = "{\"devices\": " + std::string(5000, '[');
    try {
        parse_device_table(nested, "t.json");
        ADD_FAILURE() << "accepted";
    } catch (const DeviceTableError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("t.json: not valid JSON: ", 0), 0u) << e.what();
    }
}

// A printf format as well as JSON: its %s, %s and %d must stay in step with the arguments that
// request() passes. The line break inside it is plain white space to the JSON reader.
const char* const kRequest = R"({"vorn_sn":"%s","command":"%s","options":"","timeout":%d,
                                 "priority":5})";

// Serial and command go in unescaped, so they must not hold quotes or backslashes, and a result
// over 511 characters would be cut. The default of 60 seconds is well above the longest delay in
// kGoodTable, 2.5 seconds.
std::string request(const char* serial, const char* command, int timeout = 60) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, kRequest, serial, command, timeout);
    return buffer;
}

TEST(RelayAnswers, FollowTheTable) {
    const DeviceTable table = parse_device_table(kGoodTable, "t.json");
    struct Case {
        std::string request;
        bool answer;
        int status;
        int code;
        std::string output; // checked when the status is 0
    };
    // The "slow" command waits 2500 ms: a timeout of 3 seconds leaves room for the answer, while 2
    // seconds does not, so nothing is to be sent although the reply is still filled in. A device
    // that is offline or not in the table gives status 3; an unknown command, a missing member or
    // a timeout given as a string gives status 1.
    for (const Case& c : {
             Case{request("SN-A", "ok"), true, 0, 0, "OK|p=1\nsecond\n"},
             Case{request("SN-A", "slow", 3), true, 0, 1, "W"},
             Case{request("SN-A", "slow", 2), false, 0, 1, "W"},
             Case{request("SN-B", "ok"), true, 3, 3, ""},
             Case{request("SN-Z", "ok"), true, 3, 3, ""},
             Case{request("SN-A", "nope"), true, 1, 3, ""},
             Case{"not json", true, 1, 3, ""},
             Case{R"({"vorn_sn":"SN-A","command":"ok"})", true, 1, 3, ""},
             Case{R"({"vorn_sn":"SN-A","command":"ok","options":"","timeout":"60","priority":5})",
                  true, 1, 3, ""},
             // Past JsonCpp's nesting limit, which throws inside the reader.
             Case{std::string(4096, '['), true, 1, 3, ""},
             Case{R"({"vorn_sn":)" + std::string(4096, '['), true, 1, 3, ""},
         }) {
        const RelayReply reply = answer_request(table, c.request);
        EXPECT_EQ(reply.answer, c.answer) << c.request;
        EXPECT_EQ(reply.status, c.status) << c.request;
        // The text is parsed in every case, so even a reply that is not to be sent must hold valid
        // JSON with the same status.
        const Json::Value answer = parse(reply.text);
        EXPECT_EQ(answer["status"].asInt(), c.status) << c.request;
        // The code and output columns are compared only for status 0, where the answer carries the
        // command's own result.
        if (c.status == 0) {
            EXPECT_EQ(answer["return"].asInt(), c.code);
            EXPECT_EQ(answer["output"].asString(), c.output);
        }
    }
}

TEST(RelayAnswers, BusyReplyKeepsTheRequestForTheLog) {
    const DeviceTable table = parse_device_table(kGoodTable, "t.json");
    // Built from the reply the request would have had, which is where the serial number and the
    // command come from.
    const RelayReply busy = busy_reply(answer_request(table, request("SN-A", "slow")));
    EXPECT_TRUE(busy.answer);
    // The replaced reply had a delay of 2500 ms; a busy one must not keep it, or it would itself
    // be one more answer pending.
    EXPECT_EQ(busy.delayMs, 0);
    // The extra parentheses keep the commas inside the braces and template arguments from being
    // taken as separators of the macro's arguments.
    EXPECT_EQ((std::pair{busy.serialNumber, busy.command}),
              (std::pair<std::string, std::string>{"SN-A", "slow"}));
    EXPECT_EQ(parse(busy.text)["status"].asInt(), 1);
    // Whose slots are taken is said: the simulator's, or the connection's own share.
    EXPECT_EQ(parse(busy.text)["output"].asString(), "relay: busy, too many answers pending");
    const RelayReply share =
        busy_reply(answer_request(table, request("SN-A", "slow")), BusyFor::Client);
    EXPECT_EQ(
        (std::pair{parse(share.text)["status"].asInt(), parse(share.text)["output"].asString()}),
        (std::pair<int, std::string>{1,
                                     "relay: busy, too many answers pending for this connection"}));
}

TEST(DeviceTable, JsonValuesAreCountedAsTheLimitCountsThem) {
    // Counted by hand: whatever a string holds is one value, an empty array or object is
    // one, every item and member value is one more.
    struct Case {
        std::string text;
        std::size_t values;
    };
    // In [1, [2, 3], {}] the outer array, the 1, the inner array, the 2, the 3 and the empty
    // object make 6. Member names are not counted, and brackets, commas and escaped quotes inside
    // strings must not be either, so {"a:,[": "b,]:", "c": ["\"]", ","]} is 5: the object, a
    // string, an array and its two strings.
    for (const Case& c : {
             Case{"0", 1},
             Case{"[]", 1},
             Case{"[ \n]", 1},
             Case{"{}", 1},
             Case{"[[]]", 2},
             Case{"[1, [2, 3], {}]", 6},
             Case{R"({"a": [{"b": []}, null]})", 5},
             Case{R"("[,:{\"\\")", 1},
             Case{R"({"a:,[": "b,]:", "c": ["\"]", ","]})", 5},
             Case{R"({"devices": {"d1": {}, "d2": {"commands": {}}}})", 5},
         }) {
        // The two checks together fix the exact count: the text fits a limit equal to its count
        // and no longer fits one that is lower by 1.
        EXPECT_TRUE(json_values_within(c.text, c.values)) << c.text;
        EXPECT_FALSE(json_values_within(c.text, c.values - 1)) << c.text;
    }
}

TEST(DeviceTable, UnknownMembersAreFoundBeforeTheJsonIsRead) {
    // The place of the first member, in the text's order, that no table has where it stands.
    struct Case {
        const char* text;
        const char* place; // empty: none found by the scan
    };
    // Whether a name is known depends on its depth. In {"devices": {"connected": {"bogus": 1}}}
    // the name "connected" stands where serial numbers go and is accepted, and "bogus" stands
    // where a device's members go and is reported. The scan also works on text that breaks off, so
    // the last case yields "x" although its JSON never ends.
    for (const Case& c : {
             Case{R"({"devices": {}})", ""},
             Case{R"({"x": 1, "devices": {}})", R"(top level["x"])"},
             Case{R"({"devices": {"connected": {"bogus": 1}}})",
                  R"(devices["connected"]["bogus"])"},
             Case{R"({"devices": {"S": {"connected": true, "commands": {}}}})", ""},
             Case{R"({"devices": {"S": {"commands": {"c": {"return": 0, "output": "",
                    "delay_ms": 1}}}}})",
                  ""},
             Case{R"({"devices": {"S": {"commands": {"c": {"return": 0, "outptu": ""}}}}})",
                  R"(devices["S"].commands["c"]["outptu"])"},
             // Serial numbers and command names are free, whatever they look like.
             Case{R"({"devices": {"devices": {"commands": {"return": {"output": 1}}}}})", ""},
             // Values and nested objects that no table has are the reader's to refuse.
             Case{R"({"devices": {"S": {"commands": {"c": {"output": {"x": 1}}}}}})", ""},
             Case{R"({"devices": [{"x": 1}]})", ""},
             // Names in strings that are values, escapes in names: left to the values' check.
             Case{R"({"devices": {"S": {"connected": "\"x\": 1"}}})", ""},
             Case{R"({"devic\u0065s": {"S": {"x": 1}}})", ""},
             Case{R"({"devices": {"S\"": {"x": 1}}})", ""},
             // Found before a fault further on, which the JSON reader would report first.
             Case{R"({"devices": {}, "x": 1, )", R"(top level["x"])"},
         }) {
        EXPECT_EQ(first_unknown_member(c.text), c.place) << c.text;
    }
}

// An error quotes a name of the table as a short excerpt, escaped: a serial number of
// megabytes, or one holding a line end or an escape sequence, stays one short line.
TEST(DeviceTable, ErrorsQuoteAShortEscapedExcerptOfANameWholeOrCut) {
    const std::string longName(100000, 'N');
    // The length in brackets is that of the whole name in raw bytes, not of the part left out.
    const std::string cut = std::string(kLogExcerptBytes, 'N') + "...(100000 bytes)";
    struct Case {
        std::string text;
        std::string error;
    };
    for (const Case& c : {
             Case{R"({"devices": {")" + longName + R"(": {"connected": "yes"}}})",
                  "t.json: devices[\"" + cut + "\"].connected: expected true or false"},
             Case{R"({"devices": {"S": {"commands": {")" + longName + R"(": 1}}}})",
                  "t.json: devices[\"S\"].commands[\"" + cut +
                      "\"]: expected an object with \"return\" and \"output\""},
             Case{R"({"devices": {"S": {")" + longName + R"(": 1}}})",
                  "t.json: devices[\"S\"][\"" + cut + "\"]: unknown member"},
             Case{R"({"devices": {")" + longName + R"(": {"x": 1}}})",
                  "t.json: devices[\"" + cut + "\"][\"x\"]: unknown member"},
             Case{R"({"devices": {"a\u001b[2J\nb c": {"x\u0000": 1}}})",
                  R"(t.json: devices["a\x1b[2J\nb c"]["x\x00"]: unknown member)"},
             Case{R"({"devices": {"a\u001bb": {}, "a\u001bb": {}}})",
                  "t.json: not valid JSON: Line 1, Column 30   Duplicate key: 'a\\x1bb'"},
             Case{std::string(R"({"devices": {")")
                      .append(longName)
                      .append(R"(": {}, ")")
                      .append(longName)
                      .append(R"(": {}}})"),
                  "t.json: not valid JSON: Line 1, Column 100022   Duplicate key: '" + cut + "'"},
         }) {
        try {
            parse_device_table(c.text, "t.json");
            // Cut to 80 bytes so that a failure does not print a name of 100000.
            ADD_FAILURE() << "accepted: " << c.text.substr(0, 80);
        } catch (const DeviceTableError& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error);
            // The check above looks only at the start, so this one makes sure that no later part
            // of the message repeats the name in full.
            EXPECT_LT(std::string(e.what()).size(), 300u) << std::string(e.what()).substr(0, 300);
        }
    }
}

TEST(DeviceTable, TablesPastTheValueLimitAreRefusedBeforeTheyAreRead) {
    // The top level and "devices" are two values, each tiny device ("dN":{}) one more.
    const auto tinyDevices = [](std::size_t values) {
        std::string text = R"({"devices":{"d0":{})";
        // The text starts with three values: the top level, "devices" and d0. For a limit of
        // 100000 the loop adds d1 to d99997, which gives 99998 devices and 100000 values. Writing
        // i + 2 < values avoids a subtraction that would wrap round for small unsigned counts.
        for (std::size_t i = 1; i + 2 < values; ++i) {
            text += ",\"d" + std::to_string(i) + "\":{}";
        }
        return text + "}}";
    };
    // Exactly at the limit the table must still be read, and the next call adds a single device,
    // so the two together fix the limit to the value.
    EXPECT_EQ(parse_device_table(tinyDevices(kMaxDeviceTableValues), "t.json").size(),
              kMaxDeviceTableValues - 2);
    try {
        parse_device_table(tinyDevices(kMaxDeviceTableValues + 1), "t.json");
        ADD_FAILURE() << "a table past the limit was read";
    } catch (const DeviceTableError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("t.json: more than 100000 JSON values", 0), 0u)
            << e.what();
    }
}

TEST(LogField, ClientTextCannotBreakOrForgeALine) {
    struct Case {
        std::string in;
        std::string out;
    };
    // A space is escaped too, since a client's "x command=y" would otherwise look like a second
    // field in the log line. The text with a NUL is given its length of 5, as it would end at the
    // NUL without it. Backslashes are doubled, so that a typed \n can be told from an escaped line
    // end.
    for (const Case& c : {
             Case{"VRN-0042", "VRN-0042"},
             Case{"a\nb\rc\td", "a\\nb\\rc\\td"},
             Case{"x command=y", "x\\x20command=y"},
             Case{"\x1b[31mred", "\\x1b[31mred"},
             Case{std::string("nul\0z", 5), "nul\\x00z"},
             Case{"back\\slash", "back\\\\slash"},
             Case{"\x7f\xc3\xa9", "\\x7f\\xc3\\xa9"},
             Case{"", ""},
         }) {
        EXPECT_EQ(escape_log_field(c.in), c.out);
    }
    // With true as the second argument spaces stay as they are, for messages in plain words, but
    // line ends are still escaped.
    EXPECT_EQ(escape_log_field("no request\n in 1 s", true), "no request\\n in 1 s");
}

// A value of up to kLogExcerptBytes is quoted whole; a longer one by its first bytes and its
// length, escaped all the same.
TEST(LogField, LongValuesAreCutToAnEscapedExcerpt) {
    // The escape byte, the three characters after it and the line end are 5 bytes, so the head is
    // exactly kLogExcerptBytes long.
    const std::string head = "\x1b[2J\n" + std::string(kLogExcerptBytes - 5, 'a');
    // Escaped, those 5 bytes become 9 characters, and still nothing is cut: the limit counts the
    // bytes of the value, not the characters written.
    const std::string escapedHead = "\\x1b[2J\\n" + std::string(kLogExcerptBytes - 5, 'a');
    struct Case {
        std::string in;
        std::string out;
    };
    // 8 << 20 is 8388608, and with the 64 bytes of the head the length shown is 8388672. In the
    // last case 63 x and a two-byte character make 65 bytes; the cut falls inside the character,
    // so only its first byte is shown, as \xc3.
    for (const Case& c : {
             Case{"VRN-0042", "VRN-0042"},
             Case{std::string(kLogExcerptBytes, 'x'), std::string(kLogExcerptBytes, 'x')},
             Case{std::string(kLogExcerptBytes + 1, 'x'),
                  std::string(kLogExcerptBytes, 'x') + "...(65 bytes)"},
             Case{head, escapedHead},
             Case{head + std::string(8 << 20, '\n'), escapedHead + "...(8388672 bytes)"},
             Case{std::string(kLogExcerptBytes - 1, 'x') + "\xc3\xa9",
                  std::string(kLogExcerptBytes - 1, 'x') + "\\xc3...(65 bytes)"},
         }) {
        EXPECT_EQ(log_excerpt(c.in), c.out);
    }
    // The flag that keeps spaces works here as it does for escape_log_field, and without it a
    // space is escaped.
    EXPECT_EQ(log_excerpt("a b", true), "a b");
    EXPECT_EQ(log_excerpt("a b"), "a\\x20b");
}

} // namespace
