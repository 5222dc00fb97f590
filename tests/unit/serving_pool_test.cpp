#include "serving_pool.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

namespace tw {
namespace {

using namespace std::chrono_literals;

// Polls for at most a few seconds; the pool ends threads on its own clock.
bool eventually(auto pred) {
  for (int i = 0; i < 300; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// A burst of n works that all run at once, so that n threads are started.
void burst(ServingPool& pool, int n) {
  std::latch all(n);
  std::latch done(n);
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      all.arrive_and_wait();
      done.count_down();
    }));
  }
  done.wait();
}

TEST(ServingPool, ThreadsBeyondTheKeptOnesEndWhenIdle) {
  ServingPool pool(16, std::nullopt, 100ms, 2);
  burst(pool, 8);
  EXPECT_EQ(pool.threadCount(), 8);
  EXPECT_TRUE(eventually([&] { return pool.threadCount() == 2; })) << pool.threadCount();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pool.threadCount(), 2);  // the kept ones stay

  // The pool grows again for the next burst, and work still runs.
  burst(pool, 6);
  EXPECT_EQ(pool.threadCount(), 6);
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool.submit([&] { ++ran; }));
  EXPECT_TRUE(eventually([&] { return ran == 20; }));
}

TEST(ServingPool, BusyThreadsAreNotEnded) {
  ServingPool pool(8, std::nullopt, 50ms, 0);
  std::atomic<bool> release{false};
  std::atomic<int> running{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      ++running;
      while (!release) std::this_thread::sleep_for(5ms);
    }));
  }
  ASSERT_TRUE(eventually([&] { return running == 3; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pool.threadCount(), 3);
  release = true;
  EXPECT_TRUE(eventually([&] { return pool.threadCount() == 0; }));
}

TEST(ServingPool, DestructionRunsQueuedWorkWhileThreadsEnd) {
  std::atomic<int> ran{0};
  {
    ServingPool pool(4, std::nullopt, 1ms, 0);
    for (int round = 0; round < 50; ++round) {
      for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.submit([&] { ++ran; }));
      std::this_thread::sleep_for(std::chrono::microseconds(500 * (round % 5)));
    }
  }
  EXPECT_EQ(ran, 200);
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// A thread that waits on a socket of its own watches wantedFd to give way:
// it must be readable exactly while work waits for a thread.
TEST(ServingPool, WantedWhileWorkWaitsForAThread) {
  ServingPool pool(2, std::nullopt);
  ASSERT_GE(pool.wantedFd(), 0);
  std::atomic<bool> release{false};
  std::atomic<int> running{0}, ran{0};
  auto holder = [&] {
    ++running;
    while (!release) std::this_thread::sleep_for(2ms);
  };
  ASSERT_TRUE(pool.submit(holder));
  ASSERT_TRUE(pool.submit(holder));
  ASSERT_TRUE(eventually([&] { return running == 2; }));
  EXPECT_FALSE(readable(pool.wantedFd()));  // every work has its thread
  EXPECT_FALSE(pool.hasQueuedWork());

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit([&] { ++ran; }));
  EXPECT_TRUE(readable(pool.wantedFd()));
  EXPECT_TRUE(pool.hasQueuedWork());

  release = true;
  ASSERT_TRUE(eventually([&] { return ran == 3; }));
  EXPECT_FALSE(readable(pool.wantedFd()));
  EXPECT_FALSE(pool.hasQueuedWork());

  // Idle threads take new work at once: nothing is wanted meanwhile.
  ASSERT_TRUE(pool.submit([&] { ++ran; }));
  ASSERT_TRUE(eventually([&] { return ran == 4; }));
  EXPECT_FALSE(readable(pool.wantedFd()));
}

}  // namespace
}  // namespace tw
