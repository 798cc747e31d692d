// The parsing cases of the JSON test suite in the test data: each y_ file is a text that must
// be accepted, each n_ file one that must be refused.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace jsonsuite {

struct Case {
  std::string Name;
  std::string Text;
  bool Valid;
};

// The cases, or none when the data is missing; check(case) judges each. Fails when the suite
// has fewer cases than it should, so that a half-copied folder is not taken for a pass.
template <class Check>
void ForEach(Check check) {
  const char* root = std::getenv("ADAPTER_TEST_DATA");
  if (!root) GTEST_SKIP() << "ADAPTER_TEST_DATA is not set";
  const auto dir = std::filesystem::path(root) / "json" / "test_parsing";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << dir << " is missing";
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 2 || (name[0] != 'y' && name[0] != 'n') || name[1] != '_') continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    check(Case{name, ss.str(), name[0] == 'y'});
    ++checked;
  }
  EXPECT_GT(checked, 200);
}

}  // namespace jsonsuite
