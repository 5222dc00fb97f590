/*
 * Tests a shared cost budget that makes threads take turns. enter blocks until the given cost fits
 * and returns a ticket, or one that tests false when the queue is full; the cost goes back when
 * the ticket is reset or destroyed. Two of the tests fix the order of threads by holding one
 * ticket, letting others queue behind it and then releasing it.
 */
#include "auth_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace tw {
namespace {

using namespace std::chrono_literals;

TEST(VerifierBudget, ChecksBeyondTheBudgetWaitTheirTurn) {
  VerifierBudget budget(3, 64);
  std::atomic<int> running{0}, most{0}, done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&] {
      auto t = budget.enter(1);
      ASSERT_TRUE(t);
      int now = ++running;
      // Raises most to now without overwriting a higher value from another thread: a failed
      // exchange reloads seen, and the loop ends once seen is at least now.
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(10ms);
      // Must come before t is destroyed at the end of the lambda; otherwise the next check could
      // be counted beside this one and most could reach 4.
      --running;
      ++done;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, 12);
  EXPECT_LE(most, 3);
  EXPECT_GE(most, 2) << "checks that fit should run side by side";
}

TEST(VerifierBudget, FullQueueRefusesAndFreeCostNeverWaits) {
  VerifierBudget budget(10, 2);
  auto holder = budget.enter(10);
  ASSERT_TRUE(holder);
  std::vector<std::future<bool>> waiting;
  for (int i = 0; i < 2; ++i)
    waiting.push_back(std::async(std::launch::async, [&] { return bool(budget.enter(5)); }));
  // Waits up to 400 × 5 ms = 2 s for both checks to queue, since the refusal below needs a full
  // queue.
  for (int i = 0; i < 400 && budget.waiting() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(budget.waiting(), 2u);
  EXPECT_FALSE(budget.enter(1)) << "a full queue refuses at once";
  EXPECT_TRUE(budget.enter(0)) << "a check without cost takes no turn";
  for (auto& w : waiting) EXPECT_EQ(w.wait_for(0ms), std::future_status::timeout);
  // Gives back 10, which is room for both waiting checks of cost 5.
  holder.reset();
  for (auto& w : waiting) EXPECT_TRUE(w.get());
}

TEST(VerifierBudget, OversizedCheckRunsAloneAndKeepsItsTurn) {
  VerifierBudget budget(10, 8);
  auto small = budget.enter(4);
  ASSERT_TRUE(small);
  std::atomic<bool> bigRan{false}, laterRan{false};
  auto big = std::async(std::launch::async, [&] {
    auto t = budget.enter(100);  // more than the whole budget: waits for an idle budget
    bigRan = true;
    EXPECT_FALSE(laterRan) << "a later small check must not overtake";
    std::this_thread::sleep_for(20ms);
    return bool(t);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(bigRan);
  auto later = std::async(std::launch::async, [&] {
    auto t = budget.enter(1);  // would fit beside the small one, but the big one is first
    laterRan = true;
    return bool(t);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(laterRan);
  small.reset();
  EXPECT_TRUE(big.get());
  EXPECT_TRUE(later.get());
}

}  // namespace
}  // namespace tw
