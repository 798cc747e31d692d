#include "base/error.h"

#include <gtest/gtest.h>

#include "base/expected.h"

namespace base {
namespace {

inline constexpr ErrorId kTestSentinel{"buffer full"};

struct CountDetail : ErrorDetail {
  explicit CountDetail(int n) : N(n) {}
  int N;
};

TEST(Error, IdentitySurvivesWrappingAndJoining) {
  Error sentinel(kTestSentinel);
  Error wrapped = Wrapf(sentinel, "shipping: {}");
  EXPECT_EQ(wrapped.Text(), "shipping: buffer full");
  EXPECT_TRUE(wrapped.Is(kTestSentinel));
  Error joined = Join({Error("other"), wrapped});
  EXPECT_EQ(joined.Text(), "other\nshipping: buffer full");
  EXPECT_TRUE(joined.Is(kTestSentinel));
  // Same text, different identity: text never decides.
  EXPECT_FALSE(Error("buffer full").Is(kTestSentinel));
}

TEST(Error, DetailsAndKinds) {
  Error e = Error("3 left").WithDetail(std::make_shared<CountDetail>(3));
  Error outer = Wrapf(e.WithStatus(503), "poll: {}");
  ASSERT_NE(outer.As<CountDetail>(), nullptr);
  EXPECT_EQ(outer.As<CountDetail>()->N, 3);
  EXPECT_EQ(outer.Status(), 503);
  EXPECT_TRUE(outer.Is(ErrorKind::kStatus));
  EXPECT_EQ(Error("x").As<CountDetail>(), nullptr);
}

Expected<int> Half(int n) {
  if (n % 2 != 0) return Errorf("{} is odd", n);
  return n / 2;
}

Expected<int> Quarter(int n) {
  TRY_ASSIGN(int h, Half(n));
  TRY_ASSIGN(h, Half(h));
  return h;
}

TEST(Expected, TryPassesTheFirstFailureUp) {
  EXPECT_EQ(*Quarter(8), 2);
  Expected<int> r = Quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "3 is odd");
}

}  // namespace
}  // namespace base
