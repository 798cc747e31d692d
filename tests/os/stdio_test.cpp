/*
 * Has a child process write long lines to standard output from several threads, then counts the
 * lines in the captured file.
 */
#include "os/stdio.h"

#include <gtest/gtest.h>

#include <map>

#include "base/strings.h"
#include "child.h"
#include "os/files.h"
#include "os/path.h"

namespace os {
namespace {

TEST(Stdout, KeepsEachWriteWholeAcrossThreads) {
  const std::string out = Join({testing::TempDir(), "stdout"});
  ASSERT_EQ(testing::RunChild("stdout-threads", out, "", "", "> '" + out + "'"), 0);
  const std::string text = ReadFile(out).value_or("");
  std::map<std::string, int> lines;
  for (std::string_view line : base::Split(text, "\n")) ++lines[std::string(line)];
  EXPECT_EQ(lines[""], 1);  // after the last line feed
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(lines["thread " + std::to_string(t) + " " + std::string(5000, 'x')], 50) << t;
  }
  // Eight distinct thread lines and the empty piece make nine; a torn or mixed line would add
  // another key.
  EXPECT_EQ(lines.size(), 9u);
}

}  // namespace
}  // namespace os
