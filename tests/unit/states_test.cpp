// SPDX-License-Identifier: Apache-2.0
#include "check_states.hpp"
#include "failure_texts.hpp"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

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
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.expected) << "debug=" << c.debugValue;
    }
}

// The state table's codes are what exit_state ends with: this table covers both.
TEST(States, ExitStateWritesTheLineAndEndsWithTheCode) {
    struct Case {
        const char* state;
        const char* message;
        int status;
        const char* line;
    };
    for (const Case& c :
         {Case{"OK", "fine", 0, "^OK : fine\n$"}, Case{"WARNING", "w", 1, "^WARNING : w\n$"},
          Case{"CRITICAL", "c", 2, "^CRITICAL : c\n$"}, Case{"UNKNOWN", "", 3, "^UNKNOWN : \n$"},
          Case{"BOGUS", "m", 0, "^BOGUS : m\n$"}}) {
        EXPECT_EXIT(
            {
                // The death test matches standard error: send standard output there.
                dup2(2, 1);
                exit_state(c.state, c.message, make_state_table());
            },
            ::testing::ExitedWithCode(c.status), c.line)
            << c.state;
    }
}

TEST(Timeout, TextNamesTheSetting) {
    EXPECT_EQ(timeout_text(60),
              "WEBSOCKET 60 second timeout: the execution of the service lasted too long");
    EXPECT_EQ(timeout_text(-3),
              "WEBSOCKET -3 second timeout: the execution of the service lasted too long");
}

} // namespace
