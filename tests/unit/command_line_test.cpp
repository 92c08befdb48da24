// SPDX-License-Identifier: Apache-2.0
#include "command_line.hpp"

#include <climits>
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Runs parse_command_line on hand-written words and compares the ParsedCommandLine it returns: the
// outcome, the settings, the debug switch and the count of usage requests. Two tables drive the
// parameterized tests, one for lines that may run and one for lines that are refused, and the
// plain tests at the end cover what the tables have no column for. Both the tables and this helper
// put a program name in front of the words, because the parser is given a count and an array
// shaped like those of main. The array has no null pointer after its last word, so the count is
// what bounds it.
ParsedCommandLine parse(std::initializer_list<const char*> words) {
    std::vector<const char*> argv{"check_vorn"};
    argv.insert(argv.end(), words);
    return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

// One command line and the settings it must give. Host and port have no column, since no row sets
// them.
struct SettingsCase {
    const char* name;
    std::vector<const char*> words;
    std::string serialNumber;
    std::string command;
    std::string arguments;
    int timeoutSeconds;
    int priority;
};

class SettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsTest, ReadsTheSettings) {
    const SettingsCase& c = GetParam();
    // Built here and not through parse(), which takes an initializer_list and so cannot be given
    // the vector a row holds.
    std::vector<const char*> argv{"check_vorn"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    const ParsedCommandLine parsed = parse_command_line(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(parsed.outcome, ParseOutcome::Run);
    EXPECT_EQ(parsed.settings.serialNumber, c.serialNumber);
    EXPECT_EQ(parsed.settings.command, c.command);
    EXPECT_EQ(parsed.settings.arguments, c.arguments);
    EXPECT_EQ(parsed.settings.timeoutSeconds, c.timeoutSeconds);
    EXPECT_EQ(parsed.settings.priority, c.priority);
    // Whatever else a row sets, the server stays at its defaults.
    EXPECT_EQ(parsed.settings.serverHost, "127.0.0.1");
    EXPECT_EQ(parsed.settings.serverPort, "3080");
}

// A row that gives no -t or -p expects the defaults 60 and 5. An option that takes an argument
// takes the next word even if it begins with a dash: "-t", "-5" gives -5. Numbers are read as far
// as they go, so "15s" gives 15 and "abc" gives 0, and values outside int stop at INT_MAX or
// INT_MIN. After "--" nothing is read as an option, so the "-t", "9" there leaves the timeout at
// 60. GoogleTest builds test names from the first field, which must therefore be unique and made
// of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Forms, SettingsTest,
    ::testing::Values(
        SettingsCase{"Defaults", {"-G", "SN1", "-C", "cmd"}, "SN1", "cmd", "", 60, 5},
        SettingsCase{
            "Attached", {"-GSN1", "-Ccmd", "-Aa b", "-t15", "-p2"}, "SN1", "cmd", "a b", 15, 2},
        SettingsCase{"LastWins",
                     {"-G", "A", "-G", "B", "-C", "x", "-t", "1", "-t", "2"},
                     "B",
                     "x",
                     "",
                     2,
                     5},
        SettingsCase{"AfterAStrayWord", {"stray", "-G", "S", "-C", "c"}, "S", "c", "", 60, 5},
        SettingsCase{"DashDashEnds", {"-G", "S", "-C", "c", "--", "-t", "9"}, "S", "c", "", 60, 5},
        SettingsCase{"ArgumentBeginsWithDash",
                     {"-G", "-x", "-C", "c", "-A", "-w 5"},
                     "-x",
                     "c",
                     "-w 5",
                     60,
                     5},
        SettingsCase{"LongForms",
                     {"--vorn=S", "--command", "c", "--arguments=-a 1", "--timeout", "7"},
                     "S",
                     "c",
                     "-a 1",
                     7,
                     5},
        SettingsCase{"LongEmptyArgumentsStay",
                     {"--vorn", "S", "--command=c", "--arguments="},
                     "S",
                     "c",
                     "",
                     60,
                     5},
        SettingsCase{
            "Unconverted", {"-G", "S", "-C", "c", "-t", "abc", "-p", "15s"}, "S", "c", "", 0, 15},
        SettingsCase{
            "Signs", {"-G", "S", "-C", "c", "-t", "-5", "-p", "  +3"}, "S", "c", "", -5, 3},
        SettingsCase{"Saturated",
                     {"-G", "S", "-C", "c", "-t", "99999999999999999999", "-p", "-2147483649"},
                     "S",
                     "c",
                     "",
                     INT_MAX,
                     INT_MIN},
        SettingsCase{"Limits",
                     {"-G", "S", "-C", "c", "-t", "2147483647", "-p", "-2147483648"},
                     "S",
                     "c",
                     "",
                     INT_MAX,
                     INT_MIN},
        SettingsCase{"QuotesAndUtf8",
                     {"-G", "a\"b\\c", "-C", "d\xC3\xA9j\xC3\xA0"},
                     "a\"b\\c",
                     "d\xC3\xA9j\xC3\xA0",
                     "",
                     60,
                     5}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return info.param.name; });

// A command line and the outcome it must give; settings are not compared, so a row says nothing of
// them.
struct OutcomeCase {
    const char* name;
    std::vector<const char*> words;
    ParseOutcome outcome;
};

class OutcomeTest : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(OutcomeTest, RefusesWhatCannotRun) {
    const OutcomeCase& c = GetParam();
    std::vector<const char*> argv{"check_vorn"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(parse_command_line(static_cast<int>(argv.size()), argv.data()).outcome, c.outcome);
}

// UsageError stands for words the parser cannot read, MissingTarget for readable words that leave
// the serial number or the command empty. In SerialSwallowsDashC, -G takes "-C" as its argument,
// "x" is left as a stray word and no command is set. Long forms must be spelt in full: "--comm=c"
// is refused although it could only mean --command here.
INSTANTIATE_TEST_SUITE_P(
    Refusals, OutcomeTest,
    ::testing::Values(
        OutcomeCase{"NoWords", {}, ParseOutcome::NoArguments},
        OutcomeCase{"InvalidLetter", {"-G", "S", "-C", "c", "-x"}, ParseOutcome::UsageError},
        OutcomeCase{"MissingArgument", {"-C", "c", "-G"}, ParseOutcome::UsageError},
        OutcomeCase{"MissingLongArgument", {"-G", "S", "--command"}, ParseOutcome::UsageError},
        OutcomeCase{
            "UnknownLongForm", {"-G", "S", "-C", "c", "--verbose"}, ParseOutcome::UsageError},
        OutcomeCase{"AbbreviatedLongForm", {"--vorn=S", "--comm=c"}, ParseOutcome::UsageError},
        OutcomeCase{"AbbreviatedWithSeparateArgument",
                    {"--vorn=S", "--com", "c"},
                    ParseOutcome::UsageError},
        OutcomeCase{"LongFormForPriorityDoesNotExist",
                    {"-G", "S", "-C", "c", "--priority=1"},
                    ParseOutcome::UsageError},
        OutcomeCase{"HelpAlone", {"-h"}, ParseOutcome::MissingTarget},
        OutcomeCase{"EmptySerial", {"-G", "", "-C", "c"}, ParseOutcome::MissingTarget},
        OutcomeCase{"EmptyLongSerial", {"--vorn=", "-C", "c"}, ParseOutcome::MissingTarget},
        OutcomeCase{"SerialSwallowsDashC", {"-G", "-C", "x"}, ParseOutcome::MissingTarget},
        OutcomeCase{"NoCommand", {"-D", "-G", "S"}, ParseOutcome::MissingTarget}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; });

TEST(CommandLine, SwitchesAndUsageRequests) {
    const ParsedCommandLine plain = parse({"-G", "S", "-C", "c"});
    EXPECT_FALSE(plain.debug);
    EXPECT_EQ(plain.usageRequests, 0);

    // Asking for usage does not stop the parse or change the outcome: -h and --help add up to 2,
    // and the line may still run.
    const ParsedCommandLine both = parse({"-h", "-G", "S", "--help", "-D", "-C", "c"});
    EXPECT_EQ(both.outcome, ParseOutcome::Run);
    EXPECT_TRUE(both.debug);
    EXPECT_EQ(both.usageRequests, 2);

    // Options read before a refused one have had their effect; later ones are not read.
    const ParsedCommandLine refused = parse({"-h", "-x", "-h"});
    EXPECT_EQ(refused.outcome, ParseOutcome::UsageError);
    EXPECT_EQ(refused.usageRequests, 1);
}

TEST(CommandLine, LeavesTheCallersWordsAlone) {
    // The stray word stands before the options on purpose: a parser that gathers stray words at
    // the end of the array, as GNU getopt does by default, would move it.
    std::vector<const char*> argv{"check_vorn", "stray", "-G", "S", "-C", "c"};
    // The copy is the point: the words as they were before the call.
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
    const std::vector<const char*> before = argv;
    parse_command_line(static_cast<int>(argv.size()), argv.data());
    // The elements are pointers, so this compares addresses and their order, not the characters
    // they point to.
    EXPECT_EQ(argv, before);
}

} // namespace
