// Sets or clears environment variables for one test and restores them afterwards.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/env.h"

namespace halvora::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

  // A value of std::nullopt removes the variable.
  ScopedEnv& Set(const std::string& name, std::optional<std::string> value) {
    saved_.emplace_back(name, os::LookupEnv(name));
    apply(name, value);
    return *this;
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      EXPECT_TRUE(os::Setenv(name, *value));
    } else {
      EXPECT_TRUE(os::Unsetenv(name));
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace halvora::testing
