// The shipping rule of the polling adapters: a record gets a first timeout; when the send
// window stays full for it, the adapter warns that the stream is falling behind and waits once
// more (or in repeated steps while the window stays full); a record that still fails is
// reported, unless the client is closing, and collection ends.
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

namespace polling {

struct ShipRule {
  base::Duration FirstTimeout = std::chrono::seconds(10);
  // What follows "buffer full": one more attempt with RetryTimeout, or attempts of
  // RetryTimeout repeated while the window stays full and the stop event is not set.
  enum class AfterFull { kOnce, kRepeat };
  AfterFull Then = AfterFull::kOnce;
  // 0 waits without limit.
  base::Duration RetryTimeout = std::chrono::hours(1);
  // Put before "stream falling behind" and "Ship(): %v", such as "servicenow: ".
  std::string Prefix;
  bool FallingBehindAsDebug = false;
  // Whether a failure sets the stop event (every task of the adapter then ends).
  bool StopOnFailure = true;
  // Whether the shipper reports a failure itself as "Ship(): %v"; off for callers that
  // report it in their own words.
  bool Report = true;
  // Applied to each timeout just before its attempt (a deadline that shortens waits).
  std::function<base::Duration(base::Duration)> Clamp;
};

class Shipper {
 public:
  Shipper(utils::Sink& sink, const vrxclient::ClientOptions& log, base::Clock& clock,
          utils::Event& stop, ShipRule rule = {})
      : sink_(sink), log_(log), clock_(clock), stop_(stop), rule_(std::move(rule)) {}

  // Ships the record as a JSON payload stamped with its time (the present when none is
  // given). The error is Ship's when the record was not admitted: collection should end.
  base::Expected<void> ShipJSON(base::Object record, std::string eventType = {},
                                std::optional<uint64_t> timestampMs = std::nullopt);
  base::Expected<void> Ship(vrxclient::MessagePtr msg);

  // The present in milliseconds since 1970, on the shipper's clock.
  uint64_t NowMs() const;
  const ShipRule& Rule() const { return rule_; }

 private:
  base::Duration timeout(base::Duration d) const { return rule_.Clamp ? rule_.Clamp(d) : d; }
  void fallingBehind() const;

  utils::Sink& sink_;
  const vrxclient::ClientOptions& log_;
  base::Clock& clock_;
  utils::Event& stop_;
  ShipRule rule_;
};

}  // namespace polling
