/*
 * Drives a pipeline that pulls ints from a producer, runs them through a function on several
 * workers and gives back the results in production order. The producer counts its calls in an
 * atomic, which shows how far production runs ahead of the reader. Next has three outcomes, an
 * error, an empty optional at the end, or a value, so the tests unwrap it twice.
 */
#include "support/utils/pipeliner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>

namespace utils {
namespace {

using IntPipe = Pipeliner<int>;

// Yields 1, 2 and so on up to last, then the empty optional that ends the stream; call number
// failAt gives an error instead. The default of 0 never matches, as the first call is number 1.
// The counter is held by reference and must outlive the pipeline.
IntPipe::Producer counting(int last, std::atomic<int>& calls, int failAt = 0) {
  return [&calls, last, failAt]() -> base::Expected<std::optional<int>> {
    const int n = ++calls;
    if (n == failAt) return base::Error("listing failed");
    if (n > last) return std::optional<int>();
    return std::optional<int>(n);
  };
}

TEST(Pipeliner, RefusesNoWorkers) {
  std::atomic<int> calls{0};
  for (int n : {0, -1}) {
    auto p = IntPipe::Start(counting(3, calls), n, [](int v) { return v; });
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), "negative parallel size invalid");
  }
}

TEST(Pipeliner, ResultsKeepProductionOrder) {
  std::atomic<int> calls{0};
  std::atomic<int> running{0}, most{0};
  auto p = IntPipe::Start(counting(50, calls), 3, [&](int v) {
    const int now = ++running;
    // Raises most to now without overwriting a larger value from another worker: a failed exchange
    // reloads seen.
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    thread_local std::mt19937 rng(std::random_device{}());
    // Uneven delays let a later item finish before an earlier one, so the order cannot come from
    // timing.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    --running;
    return v * 2;
  });
  ASSERT_TRUE(p);
  for (int want = 1; want <= 50; ++want) {
    auto r = (*p)->Next();
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r);
    EXPECT_EQ(**r, want * 2);
  }
  auto end = (*p)->Next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  (*p)->Close();
  EXPECT_LE(most.load(), 3);
  EXPECT_GT(most.load(), 1) << "items were processed one after another";
}

TEST(Pipeliner, ProducerFailureArrivesInPlace) {
  std::atomic<int> calls{0};
  auto p = IntPipe::Start(counting(10, calls, 3), 2, [](int v) { return v * 10; });
  ASSERT_TRUE(p);
  for (int want : {10, 20}) {
    auto r = (*p)->Next();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, want);
  }
  auto failed = (*p)->Next();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "listing failed");
}

TEST(Pipeliner, AtMostNItemsAheadOfTheReader) {
  std::atomic<int> calls{0};
  auto p = IntPipe::Start(counting(100, calls), 2, [](int v) { return v; });
  ASSERT_TRUE(p);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Two workers and nothing read: production halts at two items. Each read makes room for one
  // more, hence 3 below.
  EXPECT_EQ(calls.load(), 2);
  auto r = (*p)->Next();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls.load(), 3);
  (*p)->Close();  // returns with results still unread
  auto after = (*p)->Next();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after) << "a closed pipeline gives only the end";
}

TEST(Pipeliner, ClosingWhileWorkIsInFlight) {
  std::atomic<int> calls{0}, processed{0};
  {
    auto p = IntPipe::Start(counting(1000, calls), 4, [&](int v) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ++processed;
      return v;
    });
    ASSERT_TRUE(p);
    auto r = (*p)->Next();
    ASSERT_TRUE(r && *r);
  }  // the destructor closes and waits
  const int done = processed.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(processed.load(), done) << "work continued after Close returned";
  EXPECT_LE(calls.load(), 1 + 4 + 1);
}

}  // namespace
}  // namespace utils
