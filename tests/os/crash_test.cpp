#include "os/crash.h"

#include <gtest/gtest.h>

#include "child.h"
#include "os/files.h"
#include "os/path.h"

namespace os {
namespace {

// The child appends its report to a file that already holds a header, as the host prepares
// it, and then dies as it would have without the handler.
std::string CrashReport(const std::string& how) {
  const std::string file = Join({testing::TempDir(), "crash.log"});
  EXPECT_TRUE(WriteFile(file, "header\n--- crash output ---\n", 0600).has_value());
  EXPECT_NE(testing::RunChild("crash-" + how, file), 0);
  return ReadFile(file).value_or("");
}

TEST(Crash, ReportsAFaultOnAWorkerThreadWithItsStack) {
  const std::string report = CrashReport("segv");
  EXPECT_EQ(report.rfind("header\n--- crash output ---\nfatal error: signal 11 (SIGSEGV: "
                         "segmentation violation) at address 0x10",
                         0),
            0u)
      << report;
  EXPECT_NE(report.find("stack trace of thread "), std::string::npos) << report;
  EXPECT_NE(report.find("HvCrashTestFault"), std::string::npos) << report;
}

// The overflow leaves the thread no stack of its own to report on.
TEST(Crash, ReportsAStackOverflowOnAWorkerThread) {
  const std::string report = CrashReport("overflow");
  EXPECT_NE(report.find("fatal error: signal 11 (SIGSEGV: segmentation violation) at address "),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("HvCrashTestOverflow"), std::string::npos) << report;
}

TEST(Crash, ReportsAnUncaughtExceptionWithItsText) {
  const std::string report = CrashReport("throw");
  EXPECT_NE(report.find("fatal error: uncaught exception of type std::runtime_error: boom on a "
                        "worker\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("stack trace of thread "), std::string::npos) << report;
  EXPECT_EQ(report.find("SIGABRT"), std::string::npos) << "reported twice: " << report;
}

TEST(Crash, ReportsAnAbort) {
  const std::string report = CrashReport("abort");
  EXPECT_NE(report.find("fatal error: signal 6 (SIGABRT: abort), code "), std::string::npos)
      << report;
}

TEST(Crash, NeedsAnExistingFile) {
  EXPECT_FALSE(InstallCrashHandler(Join({testing::TempDir(), "none", "crash.log"})).has_value());
}

}  // namespace
}  // namespace os
