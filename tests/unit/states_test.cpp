// SPDX-License-Identifier: Apache-2.0
#include "check_states.hpp"
#include "failure_texts.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

// Checks when Trace prints, which line and status go with a state's name, and how the timeout text
// carries its number. Trace depends on the global debug, so the fixture sets it back to 0 after
// each test, even a failed one.
class TraceTest : public ::testing::Test {
  protected:
    void TearDown() override { debug = 0; }
};

TEST_F(TraceTest, WritesOnlyWhenDebugIsExactlyOne) {
    struct Case {
        int debugValue;
        std::string text;
        std::string expected;
    };
    for (const Case& c : {Case{0, "x", ""}, Case{2, "x", ""}, Case{-1, "x", ""},
                          Case{1, "x", "DEBUG: x\n"}, Case{1, "", "DEBUG: \n"}}) {
        debug = c.debugValue;
        ::testing::internal::CaptureStdout();
        Trace(c.text);
        // Reading the captured text also ends the capture, which must happen before the next round
        // starts another.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.expected) << "debug=" << c.debugValue;
    }
}

// What an early end writes and the status it ends with, for each state and a name the
// table lacks.
TEST(States, LineAndCodeOfEachState) {
    struct Case {
        const char* state;
        const char* message;
        int status;
        const char* line;
    };
    StateTable table = make_state_table();
    for (const Case& c :
         {Case{"OK", "fine", 0, "OK : fine"}, Case{"WARNING", "w", 1, "WARNING : w"},
          Case{"CRITICAL", "c", 2, "CRITICAL : c"}, Case{"UNKNOWN", "", 3, "UNKNOWN : "},
          Case{"BOGUS", "m", 0, "BOGUS : m"}}) {
        EXPECT_EQ(state_line(c.state, c.message), c.line);
        // A name the table lacks gives 0, the same status as OK, while its line still shows the
        // name.
        EXPECT_EQ(table[c.state], c.status) << c.state;
    }
}

TEST(Timeout, TextNamesTheSetting) {
    EXPECT_EQ(timeout_text(60),
              "WEBSOCKET 60 second timeout: the execution of the service lasted too long");
    // A negative setting is printed as it stands, not raised to 0.
    EXPECT_EQ(timeout_text(-3),
              "WEBSOCKET -3 second timeout: the execution of the service lasted too long");
}

} // namespace
