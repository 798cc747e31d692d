// The jittered back-off between dial attempts and between reconnection attempts.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/expected.h"

namespace vrxclient {

class ReconnectBackoff {
 public:
  ReconnectBackoff(base::Duration current, base::Duration max) : current_(current), max_(max) {}

  // Waits a delay drawn from [current/2, current], then doubles current up to max. A wait cut
  // short by ctx keeps its end, so the next call waits only for the rest, drawing nothing new.
  base::Expected<void> Wait(const base::Context& ctx,
                            const std::function<void(const std::string&)>& log = nullptr);

 private:
  base::Duration current_;
  base::Duration max_;
  std::optional<base::Instant> until_;
};

}  // namespace vrxclient
