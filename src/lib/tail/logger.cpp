/*
 * Provides two loggers, one stamping lines onto standard error and one dropping them, each built
 * on first use and then shared by the whole process.
 */
#include "lib/tail/logger.h"

#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "base/clock.h"
#include "os/localtime.h"

namespace tail {
namespace {

class StderrLogger final : public Logger {
 public:
  void Printf(std::string_view line) override {
    const base::CivilTime t = os::ToLocal(base::Clock::Real().Now());
    // Zero-padded fields keep the prefix at a fixed width: 7 March 2026, 9:05:03 gives "2026/03/07
    // 09:05:03 ".
    std::string out = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}", t.Year, t.Month, t.Day,
                                  t.Hour, t.Minute, t.Second, line);
    // A line that brings its own line feed gets no second one.
    if (out.empty() || out.back() != '\n') out.push_back('\n');
    // One write per line keeps lines of concurrent followers whole.
    std::fwrite(out.data(), 1, out.size(), stderr);
  }
};

class Discard final : public Logger {
 public:
  void Printf(std::string_view) override {}
};

}  // namespace

std::shared_ptr<Logger> DefaultLogger() {
  static const auto logger = std::make_shared<StderrLogger>();
  return logger;
}

std::shared_ptr<Logger> DiscardingLogger() {
  static const auto logger = std::make_shared<Discard>();
  return logger;
}

}  // namespace tail
