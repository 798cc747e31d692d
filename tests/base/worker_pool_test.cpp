// The worker pool: how many threads it starts, that a job beyond the bound waits for a free
// thread rather than being dropped, that idle threads end, and that destruction runs
// everything posted.
#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, RunsAtMostItsBoundAtOnceAndQueuesTheRest) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int running = 0, most = 0, ran = 0;
  std::set<std::thread::id> threads;
  {
    base::WorkerPool pool(2);
    for (int i = 0; i < 5; ++i) {
      pool.Post([&] {
        std::unique_lock lock(mu);
        threads.insert(std::this_thread::get_id());
        most = std::max(most, ++running);
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        --running;
        ++ran;
      });
    }
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return running == 2; }));
    std::this_thread::sleep_for(50ms);  // a third job, wrongly started, would show by now
    EXPECT_EQ(running, 2);
    release = true;
    cv.notify_all();
  }
  EXPECT_EQ(most, 2);
  EXPECT_EQ(ran, 5);
  EXPECT_EQ(threads.size(), 2u);
}

// A burst leaves no threads behind: what an owner holds follows its load now, so a long-running
// process does not keep the threads of its busiest minute.
TEST(WorkerPool, ThreadsLeftIdleEndAndNewOnesStartOnDemand) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int running = 0;
  std::atomic<int> ran{0};
  base::WorkerPool pool(4, 50ms);
  auto waitFor = [&](size_t threads) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (pool.Threads() != threads && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
    return pool.Threads();
  };
  for (int round = 0; round < 2; ++round) {
    release = false;
    for (int i = 0; i < 4; ++i) {
      pool.Post([&] {
        std::unique_lock lock(mu);
        ++running;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        --running;
        ++ran;
      });
    }
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return running == 4; }));
      EXPECT_EQ(pool.Threads(), 4u);
      release = true;
      cv.notify_all();
    }
    EXPECT_EQ(waitFor(0), 0u) << "round " << round;
  }
  EXPECT_EQ(ran.load(), 8);
  pool.Post([&] { ++ran; });
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (ran.load() != 9 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ran.load(), 9);
}

TEST(WorkerPool, RunsWhatJobsPostWhileItIsDestroyed) {
  std::atomic<int> ran{0};
  {
    base::WorkerPool pool(4);
    pool.Post([&] {
      std::this_thread::sleep_for(20ms);  // the destructor has begun
      pool.Post([&] { ++ran; });
      ++ran;
    });
  }
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
