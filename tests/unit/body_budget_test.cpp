/*
 * Tests a byte budget that several leases draw on in whole steps. growTo takes steps one by one
 * and waits a limited time for each that does not fit; shrinkTo, release and the lease's
 * destructor give steps back, which can wake a waiting lease.
 */
#include "body_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace tw {
namespace {

using namespace std::chrono_literals;
constexpr uint64_t MiB = kBudgetStep;

TEST(BodyBudget, LeasesHoldWholeStepsUntilReleased) {
  BodyBudget budget(8 * MiB, 50ms);
  {
    BodyLease a(budget);
    ASSERT_TRUE(a.growTo(1));
    EXPECT_EQ(a.held(), MiB);
    // Both directions round up: 3 MiB + 1 byte holds 4 steps, and shrinking to 2 MiB - 1 byte
    // keeps 2.
    ASSERT_TRUE(a.growTo(3 * MiB + 1));
    EXPECT_EQ(a.held(), 4 * MiB);
    a.shrinkTo(2 * MiB - 1);
    EXPECT_EQ(a.held(), 2 * MiB);
    EXPECT_EQ(budget.inUse(), 2 * MiB);
  }
  EXPECT_EQ(budget.inUse(), 0u);
}

TEST(BodyBudget, AStepThatNeverFitsFailsAfterTheWait) {
  BodyBudget budget(4 * MiB, 100ms);
  BodyLease a(budget), b(budget);
  ASSERT_TRUE(a.growTo(3 * MiB));
  auto start = std::chrono::steady_clock::now();
  // One step is free, so the first is granted and the second waits out the 100 ms.
  Status s = b.growTo(2 * MiB);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().msg, kOverBudget);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(b.held(), MiB);  // the step it got, until released
  b.release();
  EXPECT_EQ(budget.inUse(), 3 * MiB);
}

TEST(BodyBudget, AWaitingStepGetsWhatAnotherLeaseGivesBack) {
  BodyBudget budget(2 * MiB, 5s);
  BodyLease a(budget);
  ASSERT_TRUE(a.growTo(2 * MiB));
  auto waiter = std::async(std::launch::async, [&] {
    BodyLease b(budget);
    return b.growTo(MiB).ok();
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);
  a.release();
  ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(budget.inUse(), 0u);
}

}  // namespace
}  // namespace tw
