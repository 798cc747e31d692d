#include "os/stdin.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "base/context.h"

namespace os {
namespace {

// Puts the read end of a fresh pipe in place of standard input for one test.
class StdinPipe {
 public:
  StdinPipe() {
    EXPECT_TRUE(::CreatePipe(&read_, &write_, nullptr, 0));
    saved_ = ::GetStdHandle(STD_INPUT_HANDLE);
    ::SetStdHandle(STD_INPUT_HANDLE, read_);
  }
  ~StdinPipe() {
    CloseWriter();
    ::SetStdHandle(STD_INPUT_HANDLE, saved_);
    ::CloseHandle(read_);
  }
  void Write(const std::string& s) {
    DWORD put = 0;
    ASSERT_TRUE(::WriteFile(write_, s.data(), static_cast<DWORD>(s.size()), &put, nullptr));
    ASSERT_EQ(put, s.size());
  }
  void CloseWriter() {
    if (write_ != nullptr) ::CloseHandle(write_);
    write_ = nullptr;
  }

 private:
  HANDLE read_ = nullptr, write_ = nullptr, saved_ = nullptr;
};

TEST(WindowsStdin, ReadsAPipeToItsEnd) {
  StdinPipe pipe;
  auto r = StdinReader::Open();
  ASSERT_TRUE(r.has_value());
  pipe.Write(
      "a\r\n\x1a"
      "b");
  pipe.CloseWriter();
  std::string got;
  char buf[64];
  for (;;) {
    auto n = (*r)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got,
            "a\r\n\x1a"
            "b");
}

TEST(WindowsStdin, CancelEndsAReadWaitingOnAPipe) {
  StdinPipe pipe;
  auto r = StdinReader::Open();
  ASSERT_TRUE(r.has_value());
  base::Expected<size_t> result = size_t{0};
  std::thread reader([&] {
    char buf[16];
    result = (*r)->Read(buf, sizeof buf);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  (*r)->Cancel();
  reader.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(base::ErrCancelled));
  char buf[4];
  EXPECT_FALSE((*r)->Read(buf, sizeof buf).has_value());  // and every later one
}

}  // namespace
}  // namespace os
