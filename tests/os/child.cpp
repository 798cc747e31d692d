#include "child.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/hash.h"
#include "os/crash.h"
#include "os/env.h"
#include "os/files.h"
#include "os/localtime.h"
#include "os/path.h"
#include "os/stdio.h"

// Writes to an unmapped page (not null, which the sanitizers would catch first). Exported, so
// that the crash report's stack trace can be checked for it by name.
extern "C" __attribute__((noipa)) void HvCrashTestFault(volatile int* where) { *where = 1; }

// Recurses until the thread's stack runs out; the frame's buffer keeps it from being a loop.
extern "C" __attribute__((noipa)) int HvCrashTestOverflow(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth < 0) return 0;  // never: the stack runs out long before the count wraps
  return HvCrashTestOverflow(depth + 1) + frame[0];
}

namespace os::testing {
namespace {

void crashOnWorker(const std::string& out, const std::string& how) {
  if (!InstallCrashHandler(out)) std::_Exit(3);
  std::thread worker([&] {
    if (how == "segv") HvCrashTestFault(reinterpret_cast<volatile int*>(uintptr_t{16}));
    if (how == "throw") throw std::runtime_error("boom on a worker");
    if (how == "abort") std::abort();
    if (how == "overflow") (void)HvCrashTestOverflow(0);
  });
  worker.join();
  std::_Exit(0);  // not reached
}

// Eight threads write numbered lines at once; each line must arrive whole.
void writeFromThreads() {
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([t] {
      const std::string line = "thread " + std::to_string(t) + " " + std::string(5000, 'x') + "\n";
      for (int i = 0; i < 50; ++i) WriteStdout(line);
    });
  }
  for (auto& w : writers) w.join();
  std::_Exit(0);
}

// Runs before main when this process was started as a child.
const bool kChild = [] {
  const std::string role = Getenv("HV_OS_TEST_CHILD");
  if (role.empty()) return false;
  const std::string out = Getenv("HV_OS_TEST_OUT");
  if (role.starts_with("crash-")) crashOnWorker(out, role.substr(6));
  if (role == "stdout-threads") writeFromThreads();
  if (role == "localtime") {
    const base::SysTime t(std::chrono::seconds(1767225600));  // 2026-01-01T00:00:00Z
    const base::CivilTime c = ToLocal(t);
    std::_Exit(WriteFile(out, LogStamp(t) + " " + std::to_string(c.OffsetSeconds)) ? 0 : 3);
  }
  std::_Exit(2);
}();

}  // namespace

int RunChild(const std::string& role, const std::string& out, const std::string& input,
             const std::string& env, const std::string& redirect) {
  auto self = ExecutablePath();
  EXPECT_TRUE(self.has_value());
  std::string cmd =
      env + " HV_OS_TEST_CHILD=" + role + " HV_OS_TEST_OUT='" + out + "' '" + *self + "'";
  if (!input.empty()) cmd = input + " | " + cmd;
  return std::system((cmd + " " + redirect + " 2>/dev/null").c_str());
}

std::string TempDir() {
  const std::string dir =
      Join({::testing::TempDir(), "os_test-" + base::HexEncode(*base::RandomBytes(6))});
  EXPECT_TRUE(MkdirAll(dir, 0700).has_value());
  return dir;
}

}  // namespace os::testing
