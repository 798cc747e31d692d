#include "os/stdio.h"

#include <gtest/gtest.h>

#include "child.h"
#include "os/files.h"
#include "os/path.h"

namespace os {
namespace {

TEST(Stdin, ReadsBytesUnchangedToTheEnd) {
  const std::string out = Join({testing::TempDir(), "got"});
  ASSERT_EQ(testing::RunChild("stdin-copy", out, R"(printf 'a\r\nb\000c\377\n\nlast')"), 0);
  EXPECT_EQ(ReadFile(out).value_or(""), std::string("a\r\nb\0c\xff\n\nlast", 13));
}

TEST(Stdin, StopsWaitingWhenTheContextEnds) {
  // The writer stays silent for a second and then closes: without the context, the read would
  // end in an empty end of input rather than the deadline's error.
  const std::string out = Join({testing::TempDir(), "got"});
  ASSERT_EQ(testing::RunChild("stdin-cancel", out, "sleep 1"), 0);
  EXPECT_EQ(ReadFile(out).value_or(""), "[error: context deadline exceeded]");
}

}  // namespace
}  // namespace os
