// The test executable doubles as the child process of tests that need a fresh process: a
// crash, or a standard input of their choosing. RunChild starts this executable through the
// shell with HV_OS_TEST_CHILD set to `role`; the child acts before main and exits.
#pragma once

#include <string>

namespace os::testing {

// Runs `<input> | self <redirect>` (or just self when input is empty) with the role, `out`
// and any further `env` assignments in the child's environment; returns the shell's status.
// Standard error goes nowhere.
int RunChild(const std::string& role, const std::string& out, const std::string& input = "",
             const std::string& env = "", const std::string& redirect = "");

// A fresh empty directory for one test.
std::string TempDir();

}  // namespace os::testing
