/*
 * Exercises whole-file reads and writes, open file handles, directories and a FIFO against the
 * real file system. The tests share no files, because the fixture gives each one its own
 * directory. Results are checked through a second route where possible, such as reading back or
 * listing the directory, and failures are expected as error values.
 */
#include "os/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "child.h"
#include "os/path.h"

namespace os {
namespace {

class Files : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so the directory starts empty and the exact
  // entry counts below hold.
  std::string dir = testing::TempDir();
  std::string At(std::string_view name) { return Join({dir, name}); }
};

TEST_F(Files, WritesAndReadsBytesUnchanged) {
  // The explicit length is needed because the text holds a zero byte: without it the string would
  // stop after 6 bytes. The 14 bytes are 13 written characters plus the literal's own terminator.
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
  // The status taken through the handle must match the file under its new name, not the new file
  // that took over the old name.
  EXPECT_TRUE(SameFile(*before, *Stat(At("log.1"))));
  EXPECT_FALSE(SameFile(*before, *Stat(At("log"))));
  ASSERT_TRUE(Remove(At("log.1")).has_value());

  char buf[4];
  // The handle still reaches the data after its last name is removed. Offset 6 of the 10 bytes
  // leaves exactly four, 6789.
  EXPECT_EQ(f->ReadAt(buf, 4, 6).value_or(0), 4u);
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(f->Read(buf, 4).value_or(0), 4u);  // ReadAt left the position alone
  EXPECT_EQ(std::string(buf, 4), "0123");
  // One byte before the end of 10 is position 9, so the next read gets a single byte and the one
  // after it gets 0, which means end of file. The fallback 99 keeps an error from passing as that
  // 0.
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
  // Repeating the call on an existing path must succeed, and the parent must still have mode 0700
  // afterwards.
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

// A follower or a detector that opens a FIFO must not wait there for a writer: nothing could
// stop it.
TEST_F(Files, OpensAFifoWithoutWaitingForAWriter) {
  const std::string path = At("fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::promise<bool> readEmpty;
  std::future<bool> done = readEmpty.get_future();
  std::thread reader([&] {
    auto f = File::Open(path);
    char c;
    // With no writer the read must report end of file, 0 bytes; the fallback 1 turns a read error
    // into a failure.
    readEmpty.set_value(f.has_value() && f->Read(&c, 1).value_or(1) == 0);
  });
  const bool prompt = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // If the reader is stuck in its open, a writer's open releases it, and without that the join
  // below would hang.
  if (!prompt) ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));  // lets the open go
  reader.join();
  EXPECT_TRUE(prompt);
  EXPECT_TRUE(done.get());
  ASSERT_TRUE(Remove(path).has_value());
}

}  // namespace
}  // namespace os
