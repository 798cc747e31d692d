// The Windows test executable doubles as the child process of tests that need a fresh process
// (a crash, a command line, a console event). RunChild starts this executable with
// HV_OS_TEST_CHILD set to `role`; the child acts before main and exits.
#pragma once

#include <string>
#include <vector>

namespace os::testing {

struct ChildOptions {
  std::vector<std::string> Args;  // after the program name
  std::string StdinFile;          // empty: no standard input
  bool NewConsole = false;        // a console of its own, which console events need
};

// The child's exit code.
unsigned RunChild(const std::string& role, const std::string& out, const ChildOptions& options);

// A fresh empty directory for one test.
std::string TempDir();

}  // namespace os::testing
