#include "os/files.h"

#include <gtest/gtest.h>

#include "child.h"
#include "os/path.h"

namespace os {
namespace {

class Files : public ::testing::Test {
 protected:
  std::string dir = testing::TempDir();
  std::string At(std::string_view name) { return Join({dir, name}); }
};

TEST_F(Files, WritesAndReadsBytesUnchanged) {
  const std::string data("line\r\n\0\xff\xfe end", 14);
  ASSERT_TRUE(WriteFile(At("a"), data).has_value());
  EXPECT_EQ(ReadFile(At("a")).value_or(""), data);
  ASSERT_TRUE(WriteFile(At("a"), "short").has_value());  // truncates
  EXPECT_EQ(ReadFile(At("a")).value_or(""), "short");

  auto missing = ReadFile(At("none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotFound));
  EXPECT_EQ(missing.error().Text(), "open " + At("none") + ": no such file or directory");
}

TEST_F(Files, WritesAtomicallyWithThePermissionsAsked) {
  ASSERT_TRUE(WriteFile(At("state"), "old").has_value());
  ASSERT_TRUE(WriteFileAtomic(At("state"), "new content", 0600).has_value());
  EXPECT_EQ(ReadFile(At("state")).value_or(""), "new content");
  EXPECT_EQ(Stat(At("state"))->Mode, 0600u);
  auto entries = ReadDir(dir);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);  // no temporary file left behind
  EXPECT_EQ((*entries)[0].Name, "state");
  EXPECT_FALSE(WriteFileAtomic(At("no/such/dir/x"), "x").has_value());
}

TEST_F(Files, FollowsAFileThroughRenameAndDeletion) {
  ASSERT_TRUE(WriteFile(At("log"), "0123456789").has_value());
  auto f = File::Open(At("log"));
  ASSERT_TRUE(f.has_value());
  auto before = f->Stat();
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->Size, 10);
  EXPECT_TRUE(before->IsRegular);

  ASSERT_TRUE(Rename(At("log"), At("log.1")).has_value());
  ASSERT_TRUE(WriteFile(At("log"), "fresh").has_value());
  EXPECT_TRUE(SameFile(*before, *Stat(At("log.1"))));
  EXPECT_FALSE(SameFile(*before, *Stat(At("log"))));
  ASSERT_TRUE(Remove(At("log.1")).has_value());

  char buf[4];
  EXPECT_EQ(f->ReadAt(buf, 4, 6).value_or(0), 4u);
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(f->Read(buf, 4).value_or(0), 4u);  // ReadAt left the position alone
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(f->Seek(-1, Whence::kEnd).value_or(-1), 9);
  EXPECT_EQ(f->Read(buf, 4).value_or(0), 1u);
  EXPECT_EQ(f->Read(buf, 4).value_or(99), 0u);
  EXPECT_TRUE(f->Close().has_value());
  EXPECT_TRUE(f->Close().has_value());
}

TEST_F(Files, AppendsAndMakesDirectories) {
  ASSERT_TRUE(WriteFile(At("crash.log"), "header\n").has_value());
  {
    auto f = File::OpenAppend(At("crash.log"));
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->Write("more\n").has_value());
  }
  EXPECT_EQ(ReadFile(At("crash.log")).value_or(""), "header\nmore\n");

  ASSERT_TRUE(MkdirAll(At("a/b/c"), 0700).has_value());
  ASSERT_TRUE(MkdirAll(At("a/b/c")).has_value());
  EXPECT_TRUE(Stat(At("a/b/c"))->IsDir);
  EXPECT_EQ(Stat(At("a/b"))->Mode, 0700u);
  EXPECT_FALSE(MkdirAll(At("crash.log/x")).has_value());

  auto entries = ReadDir(dir);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].Name, "a");
  EXPECT_TRUE((*entries)[0].IsDir);
  EXPECT_EQ((*entries)[1].Name, "crash.log");
  EXPECT_FALSE((*entries)[1].IsDir);

  EXPECT_FALSE(Remove(At("a")).has_value());  // not empty
  ASSERT_TRUE(Remove(At("a/b/c")).has_value());
  ASSERT_TRUE(Remove(At("crash.log")).has_value());
  auto gone = Remove(At("crash.log"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(base::ErrorKind::kNotFound));
  EXPECT_FALSE(ReadDir(At("none")).has_value());
}

}  // namespace
}  // namespace os
