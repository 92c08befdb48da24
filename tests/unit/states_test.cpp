// SPDX-License-Identifier: Apache-2.0
#include "check_states.hpp"
#include "failure_texts.hpp"
#include "kept_texts.hpp"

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
    const std::string& head = kept_texts::tracePrefix;
    for (const Case& c : {Case{0, "x", ""}, Case{2, "x", ""}, Case{-1, "x", ""},
                          Case{1, "x", head + "x\n"}, Case{1, "", head + "\n"}}) {
        debug = c.debugValue;
        ::testing::internal::CaptureStdout();
        Trace(c.text);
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
    };
    StateTable table = make_state_table();
    for (const Case& c : {Case{"OK", "fine", 0}, Case{"WARNING", "w", 1}, Case{"CRITICAL", "c", 2},
                          Case{"UNKNOWN", "", 3}, Case{"BOGUS", "m", 0}}) {
        EXPECT_EQ(state_line(c.state, c.message), c.state + kept_texts::stateSeparator + c.message);
        EXPECT_EQ(table[c.state], c.status) << c.state;
    }
}

TEST(Timeout, TextNamesTheSetting) {
    EXPECT_EQ(timeout_text(60), kept_texts::timeoutHead + "60" + kept_texts::timeoutTail);
    EXPECT_EQ(timeout_text(-3), kept_texts::timeoutHead + "-3" + kept_texts::timeoutTail);
}

} // namespace
