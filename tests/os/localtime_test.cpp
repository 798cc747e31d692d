#include "os/localtime.h"

#include <gtest/gtest.h>

#include "child.h"
#include "os/files.h"
#include "os/limits.h"
#include "os/path.h"

namespace os {
namespace {

TEST(LocalTime, FollowsTheZoneOfTheProcess) {
  const std::string out = Join({testing::TempDir(), "got"});
  // POSIX zone strings count west of UTC: XYZ-2 is two hours ahead, XYZ+5 five behind.
  ASSERT_EQ(testing::RunChild("localtime", out, "", "TZ=XYZ-2"), 0);
  EXPECT_EQ(ReadFile(out).value_or(""), "Jan  1 02:00:00 7200");
  ASSERT_EQ(testing::RunChild("localtime", out, "", "TZ=XYZ+5"), 0);
  EXPECT_EQ(ReadFile(out).value_or(""), "Dec 31 19:00:00 -18000");
}

TEST(Limits, RaisesOpenFilesToTheHardLimit) {
  auto first = RaiseOpenFileLimit();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_GT(*first, 0u);
  EXPECT_EQ(RaiseOpenFileLimit().value_or(0), *first);
}

}  // namespace
}  // namespace os
