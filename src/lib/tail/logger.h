// Where a follower's notices go ("Re-opening truncated file ..."). The default writes each
// line to standard error after the local date and time, "2006/01/02 15:04:05 ".
#pragma once

#include <memory>
#include <string_view>

namespace tail {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Printf(std::string_view line) = 0;
};

std::shared_ptr<Logger> DefaultLogger();
std::shared_ptr<Logger> DiscardingLogger();

}  // namespace tail
