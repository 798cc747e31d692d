// A whole-text regular-expression matcher on the project's own engine: GoogleTest's own one
// knows no character classes or counts on Windows.
#pragma once

#include <gmock/gmock.h>

#include <string>

#include "base/regex.h"

namespace hosttest {

MATCHER_P(MatchesRE, pattern, "matches the regular expression " + std::string(pattern)) {
  auto re = base::Regex::Compile("(?s)" + std::string(pattern));
  return re && re->FullMatch(arg);
}

}  // namespace hosttest
