/*
 * Drives StdinReader through a pipe that takes the place of descriptor 0, so a test decides when
 * bytes, the end of input or nothing at all arrives. The pipe has to be in place before the reader
 * is opened.
 */
#include "os/stdin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/context.h"

namespace os {
namespace {

// Puts the read end of a fresh pipe in place of standard input for one test.
class StdinPipe {
 public:
  StdinPipe() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    saved_ = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    // Descriptor 0 now refers to the read end, so this extra copy can go.
    close(fds[0]);
    write_ = fds[1];
  }
  ~StdinPipe() {
    CloseWriter();
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }
  void Write(const std::string& s) {
    ASSERT_EQ(write(write_, s.data(), s.size()), ssize_t(s.size()));
  }
  void CloseWriter() {
    if (write_ >= 0) close(write_);
    // A test may close the writer before the destructor does; the mark keeps the number from being
    // closed twice.
    write_ = -1;
  }

 private:
  int saved_ = -1;
  int write_ = -1;
};

TEST(StdinReader, ReadsBytesThenTheEnd) {
  StdinPipe pipe;
  auto r = StdinReader::Open();
  ASSERT_TRUE(r);
  pipe.Write(std::string("a\0b", 3));
  char buf[16];
  auto n = (*r)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), std::string("a\0b", 3));
  // This was the only write end, so the next read reports zero bytes, the end of input.
  pipe.CloseWriter();
  n = (*r)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST(StdinReader, CancelEndsAWaitingRead) {
  StdinPipe pipe;
  auto r = StdinReader::Open();
  ASSERT_TRUE(r);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (*r)->Cancel();
  });
  char buf[16];
  auto n = (*r)->Read(buf, sizeof buf);  // nothing is ever written
  canceller.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::ErrCancelled));
  // Cancelling lasts: a later read fails as well instead of waiting.
  EXPECT_FALSE((*r)->Read(buf, sizeof buf));
}

}  // namespace
}  // namespace os
