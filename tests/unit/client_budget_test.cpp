// SPDX-License-Identifier: Apache-2.0
#include "client_budget.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

using relay_sim::ClientBudget;

// Sizes by hand: the budget is 1 MiB, and its close is always reserved within it.
constexpr std::size_t kMiB = std::size_t{1024} * 1024;
constexpr std::size_t kClose = 129 + 384;

TEST(ClientBudget, HoldsOneMiBWithItsCloseAndGivesBackWhatIsWritten) {
    ClientBudget budget;
    std::vector<std::shared_ptr<int>> inFlight;
    // Nothing held: one message of any size goes, however large.
    EXPECT_TRUE(budget.fits(3 * kMiB));
    inFlight.push_back(std::make_shared<int>(0));
    budget.queued(inFlight.back(), 3 * kMiB);
    EXPECT_FALSE(budget.fits(1));
    // Written: the library lets go of it, its cost comes back, and with nothing held again
    // any size goes once more.
    inFlight.clear();
    EXPECT_TRUE(budget.fits(2 * kMiB));
    // With something held, the rest of the 1 MiB is the limit.
    const std::size_t room = kMiB - kClose;
    inFlight.push_back(std::make_shared<int>(1));
    budget.queued(inFlight.back(), 100);
    EXPECT_TRUE(budget.fits(room - 100));
    EXPECT_FALSE(budget.fits(room - 99));
    EXPECT_EQ(budget.newest_unwritten().lock(), inFlight.back());
    inFlight.clear();
    EXPECT_TRUE(budget.newest_unwritten().expired());
    EXPECT_EQ(budget.most_held(), 3 * kMiB + kClose);
}

TEST(ClientBudget, DelayedAnswersTakeAFairShareAndCount) {
    ClientBudget budget;
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(budget.may_delay()) << i;
        budget.delayed(1000);
    }
    EXPECT_FALSE(budget.may_delay());
    EXPECT_EQ(budget.pending(), 100u);
    // What they hold counts toward the 1 MiB.
    EXPECT_FALSE(budget.fits(kMiB - kClose - std::size_t{100} * 1000 + 1));
    budget.delay_over(1000);
    EXPECT_TRUE(budget.may_delay());
    EXPECT_TRUE(budget.fits(kMiB - kClose - std::size_t{99} * 1000));
}

TEST(ClientBudget, RequestsWaitingForTheirTurnCountButAreNoDelayedAnswers) {
    ClientBudget budget;
    budget.waiting(kMiB / 2);
    EXPECT_EQ(budget.pending(), 0u);
    EXPECT_TRUE(budget.may_delay());
    EXPECT_FALSE(budget.fits(kMiB - kClose - kMiB / 2 + 1));
    EXPECT_EQ(budget.most_held(), kMiB / 2 + kClose);
    budget.waiting_over(kMiB / 2);
    EXPECT_TRUE(budget.fits(kMiB - kClose));
}

} // namespace
