// What only a fresh process shows: the command line, binary standard input, console events,
// crash reports and the environment as the C runtime sees it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "child.h"
#include "os/args.h"
#include "os/env.h"
#include "os/files.h"
#include "os/path.h"

namespace os {
namespace {

// The parent quotes the list into one command line and the child splits it again and writes one
// argument per line, so this holds only if quoting and splitting are exact inverses.
TEST(WindowsProcess, ArgumentsSurviveTheCommandLine) {
  // An empty argument vanishes unless it is quoted. A quoted one that ends in a backslash needs
  // that backslash doubled, or it would escape the closing quote; the same goes for backslashes
  // before an inner quote.
  const std::vector<std::string> args = {"plain",
                                         "with blank",
                                         "",
                                         "quote\"inside",
                                         "trailing\\",
                                         "C:\\dir with blank\\",
                                         "back\\\\\"slash",
                                         "\xc5\xbc\xc3\xb3\xc5\x82w \xe6\x97\xa5\xe6\x9c\xac",
                                         "tab\there"};
  const std::string out = Join({testing::TempDir(), "args"});
  // The child exits with 0 only after it has written its result file.
  ASSERT_EQ(testing::RunChild("args", out, {.Args = args}), 0u);
  std::string want;
  // The child lists the program name first, as the full path it was started with.
  want += *ExecutablePath() + "\n";
  for (const std::string& a : args) want += a + "\n";
  EXPECT_EQ(ReadFile(out).value_or(""), want);
}

TEST(WindowsProcess, StandardInputIsBinary) {
  const std::string dir = testing::TempDir();
  std::string data = "line one\r\nline two\n\x1a after the old end-of-file mark\r\n";
  // The length is given because the literal starts with a NUL. The child reads seven bytes at a
  // time, so line endings may be split between reads.
  data += std::string("\0\xff\r\r\n", 5);
  ASSERT_TRUE(WriteFile(Join({dir, "in"}), data).has_value());
  ASSERT_EQ(testing::RunChild("stdin", Join({dir, "out"}), {.StdinFile = Join({dir, "in"})}), 0u);
  EXPECT_EQ(ReadFile(Join({dir, "out"})).value_or(""), data);
}

TEST(WindowsProcess, ConsoleCtrlCIsAnInterruptRequest) {
  const std::string out = Join({testing::TempDir(), "ctrl"});
  // The child sends the event to every process on its console, so it gets a console of its own;
  // otherwise the test runner would be interrupted too.
  ASSERT_EQ(testing::RunChild("ctrl-c", out, {.NewConsole = true}), 0u);
  EXPECT_EQ(ReadFile(out).value_or(""), "interrupt");
}

// Runs a child that crashes in the given way and returns the whole report file. The text written
// beforehand shows whether the handler appends or overwrites.
std::string crashReport(const std::string& how) {
  const std::string file = Join({testing::TempDir(), "crash.log"});
  EXPECT_TRUE(WriteFile(file, "header\n--- crash output ---\n").has_value());
  // The child exits with 0 if its worker survives, so any other code means that the crash took
  // place.
  EXPECT_NE(testing::RunChild("crash-" + how, file, {}), 0u);
  return ReadFile(file).value_or("");
}

TEST(WindowsProcess, CrashReportsNameTheFaultAndItsStack) {
  const std::string report = crashReport("fault");
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix check.
  EXPECT_EQ(report.rfind("header\n--- crash output ---\nfatal error: exception 0xc0000005 "
                         "(EXCEPTION_ACCESS_VIOLATION: access violation) at address 0x",
                         0),
            0u)
      << report;
  // The child writes through a pointer with the value 16, hence 0x10.
  EXPECT_NE(report.find(", writing address 0x10\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\nstack trace of thread "), std::string::npos) << report;
  EXPECT_NE(report.find("os_test.exe+0x"), std::string::npos) << report;
}

// A stack overflow on a worker is reported from the stack that its thread keeps in reserve.
TEST(WindowsProcess, EveryThreadKeepsStackForACrashReport) {
  const std::string out = Join({testing::TempDir(), "reserve"});
  ASSERT_EQ(testing::RunChild("stack-guarantee", out, {}), 0u);
  // The worker only asks for its reserve and sets none, so these 64 KiB must have been arranged
  // for it by the crash handler.
  EXPECT_EQ(ReadFile(out).value_or(""), "65536");
}

TEST(WindowsProcess, CrashReportsNameUncaughtExceptionsAndAborts) {
  std::string report = crashReport("throw");
  EXPECT_NE(report.find("fatal error: uncaught exception of type std::runtime_error: boom on a "
                        "worker\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("\nstack trace of thread "), std::string::npos) << report;
  // An uncaught exception ends in std::terminate, which by default calls abort, so the abort
  // report must stay silent after the first one.
  EXPECT_EQ(report.find("abort"), std::string::npos) << "reported twice: " << report;

  report = crashReport("abort");
  EXPECT_NE(report.find("fatal error: abort\n"), std::string::npos) << report;
}

TEST(WindowsEnv, VariablesAreUTF8AndSharedWithTheRuntime) {
  // The value has non-ASCII letters and an equals sign; only the first equals sign in an entry
  // separates name from value.
  const std::string value = "C:\\Users\\\xc5\xbc\xc3\xb3\xc5\x82w\\x=y";
  ASSERT_TRUE(Setenv("HV_OS_TEST_VAR", value).has_value());
  EXPECT_EQ(Getenv("HV_OS_TEST_VAR"), value);
  ASSERT_TRUE(Setenv("HV_OS_TEST_VAR", "ascii").has_value());
  // Libraries read the environment through the C runtime.
  ASSERT_NE(std::getenv("HV_OS_TEST_VAR"), nullptr);
  EXPECT_STREQ(std::getenv("HV_OS_TEST_VAR"), "ascii");
  // An empty value is not the same as an unset variable, though the C runtime's _putenv takes an
  // empty value as a removal.
  ASSERT_TRUE(Setenv("HV_OS_TEST_VAR", "").has_value());
  EXPECT_EQ(LookupEnv("HV_OS_TEST_VAR"), std::optional<std::string>(""));
  ASSERT_TRUE(Unsetenv("HV_OS_TEST_VAR").has_value());
  EXPECT_EQ(LookupEnv("HV_OS_TEST_VAR"), std::nullopt);
  EXPECT_EQ(std::getenv("HV_OS_TEST_VAR"), nullptr);
  // Windows keeps the current directory of each drive in hidden entries whose names begin with an
  // equals sign; they must be left out.
  for (const std::string& e : Environ()) EXPECT_NE(e[0], '=') << e;
}

TEST(WindowsEnv, DirectoriesComeFromTheProfile) {
  EXPECT_EQ(UserCacheDir().value_or(""), Getenv("LocalAppData"));
  EXPECT_EQ(HomeDir().value_or(""), Getenv("USERPROFILE"));
  // Without this check the first comparison would also pass if both sides were empty.
  EXPECT_FALSE(UserCacheDir().value_or("").empty());
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(IsAbs(*exe));
  EXPECT_EQ(Base(*exe), "os_test.exe");
  EXPECT_FALSE(Hostname().value_or("").empty());
  // The two fallbacks differ, so the comparison fails if both calls do.
  EXPECT_EQ(Abs(".").value_or(""), WorkingDir().value_or("?"));
}

}  // namespace
}  // namespace os
