/*
 * Checks reading, setting and removing environment variables, the home and cache directories
 * derived from them, and what the process reports about its executable, host and working
 * directory. The first two tests change the environment of the whole test process, which later
 * tests and child processes share. They therefore unset or restore what they touched.
 */
#include "os/env.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "os/path.h"

namespace os {
namespace {

TEST(Env, TellsUnsetFromEmpty) {
  ASSERT_TRUE(Setenv("HV_OS_TEST_VAR", "").has_value());
  EXPECT_EQ(LookupEnv("HV_OS_TEST_VAR"), std::optional<std::string>(""));
  ASSERT_TRUE(Setenv("HV_OS_TEST_VAR", "a=b c").has_value());
  EXPECT_EQ(Getenv("HV_OS_TEST_VAR"), "a=b c");
  const auto all = Environ();
  EXPECT_NE(std::find(all.begin(), all.end(), "HV_OS_TEST_VAR=a=b c"), all.end());
  ASSERT_TRUE(Unsetenv("HV_OS_TEST_VAR").has_value());
  EXPECT_EQ(LookupEnv("HV_OS_TEST_VAR"), std::nullopt);
  EXPECT_EQ(Getenv("HV_OS_TEST_VAR"), "");
}

TEST(Env, FindsTheUsersCacheDirectory) {
  // Kept as optionals so that a variable that was unset at the start stays unset at the end
  // instead of coming back empty.
  const auto home = LookupEnv("HOME"), xdg = LookupEnv("XDG_CACHE_HOME");
  ASSERT_TRUE(Setenv("HOME", "/home/someone").has_value());
  ASSERT_TRUE(Unsetenv("XDG_CACHE_HOME").has_value());
  EXPECT_EQ(UserCacheDir().value_or(""), "/home/someone/.cache");
  EXPECT_EQ(HomeDir().value_or(""), "/home/someone");
  ASSERT_TRUE(Setenv("XDG_CACHE_HOME", "/var/cache/me").has_value());
  EXPECT_EQ(UserCacheDir().value_or(""), "/var/cache/me");
  // HOME is still set here, so a relative path must be an error and not a reason to fall back to
  // ~/.cache.
  ASSERT_TRUE(Setenv("XDG_CACHE_HOME", "relative").has_value());
  EXPECT_FALSE(UserCacheDir().has_value());
  ASSERT_TRUE(Unsetenv("XDG_CACHE_HOME").has_value());
  ASSERT_TRUE(Unsetenv("HOME").has_value());
  EXPECT_FALSE(UserCacheDir().has_value());
  EXPECT_FALSE(HomeDir().has_value());
  if (home) (void)Setenv("HOME", *home);
  if (xdg) (void)Setenv("XDG_CACHE_HOME", *xdg);
}

TEST(Env, KnowsTheExecutableHostAndDirectory) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(IsAbs(*exe));
  EXPECT_EQ(Base(*exe), "os_test");
  auto host = Hostname();
  ASSERT_TRUE(host.has_value());
  EXPECT_FALSE(host->empty());
  auto wd = WorkingDir();
  ASSERT_TRUE(wd.has_value());
  EXPECT_EQ(Abs(".").value_or(""), *wd);
}

}  // namespace
}  // namespace os
