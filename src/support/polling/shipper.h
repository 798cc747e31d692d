// How a polling adapter ships its records: JSON payloads stamped with their time, by the shipping
// rule (support/utils/ship_rule.h) on the adapter's stop event, whose setting also ends the
// steps of a rule that repeats.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/expected.h"
#include "base/json.h"
#include "lib/vrxclient/options.h"
#include "support/utils/client_view.h"
#include "support/utils/event.h"
#include "support/utils/ship_rule.h"

namespace polling {

// The polling adapters' form of the shipping rule: 10 seconds, then once more for up to an
// hour; a failure sets the stop event, so every task of the adapter ends.
inline utils::ShipRule PollingRule() {
  return {.First = std::chrono::seconds(10), .StopOnFailure = true};
}

// Applied to each attempt's timeout just before the attempt (a deadline that shortens waits).
using ShipClamp = std::function<base::Duration(base::Duration)>;

class Shipper {
 public:
  Shipper(utils::Sink& sink, const vrxclient::ClientOptions& log, base::Clock& clock,
          utils::Event& stop, utils::ShipRule rule = PollingRule(), ShipClamp clamp = {})
      : sink_(sink),
        log_(log),
        clock_(clock),
        stop_(stop),
        rule_(std::move(rule)),
        clamp_(std::move(clamp)) {}

  // Ships the record as a JSON payload stamped with its time (the present when none is
  // given). The error is Ship's when the record was not admitted: collection should end.
  base::Expected<void> ShipJSON(base::Object record, std::string eventType = {},
                                std::optional<uint64_t> timestampMs = std::nullopt);
  base::Expected<void> Ship(vrxclient::MessagePtr msg);

  // The present in milliseconds since 1970, on the shipper's clock.
  uint64_t NowMs() const;
  const utils::ShipRule& Rule() const { return rule_; }

 private:
  utils::Sink& sink_;
  const vrxclient::ClientOptions& log_;
  base::Clock& clock_;
  utils::Event& stop_;
  utils::ShipRule rule_;
  ShipClamp clamp_;
};

}  // namespace polling
