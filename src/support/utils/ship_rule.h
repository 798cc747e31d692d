// The shipping rule: how every adapter rides out a full send window. A record gets a first
// attempt; when the client answers "buffer full", the adapter says "stream falling behind" and
// tries again, once or in steps, and a record that still fails is reported ("Ship(): %v"),
// except when the client is closing. What differs between adapters is a parameter:
//
//   ShipRule rule{.First = writeTimeout};                 // then once more for up to an hour
//   TRY(utils::ShipByRule(rule, {.Log = opts}, [&](base::Duration t) {
//     return client.Ship(msg, t);
//   }));
//
// The attempt ships the same record each time; one that ships through a tracker keeps the
// dependency it got in its own capture.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/expected.h"
#include "lib/vrxclient/options.h"
#include "support/utils/event.h"

namespace utils {

inline constexpr base::Duration kDefaultWriteTimeout = std::chrono::seconds(600);
inline constexpr base::Duration kFallingBehindTimeout = std::chrono::hours(1);

// A configuration's write_timeout_sec as a timeout: 0 gives `unset`, and a count of seconds
// beyond what a duration holds saturates rather than wrapping to a negative timeout.
base::Duration WriteTimeout(uint64_t seconds, base::Duration unset = kDefaultWriteTimeout);

struct ShipRule {
  // The first attempt's timeout, and that of each attempt after a "buffer full"; 0 waits
  // without limit.
  base::Duration First = kDefaultWriteTimeout;
  base::Duration Then = kFallingBehindTimeout;
  // After the first "buffer full": one more attempt, or steps for as long as the window stays
  // full, until the scope ends or, with Limit, that long after the first attempt (each step's
  // timeout is cut to what is left).
  bool Repeat = false;
  std::optional<base::Duration> Limit;
  // Before each step: this pause (on the scope's context), or, when none, whatever is left of
  // the previous attempt's timeout (the first attempt's too), so that a client that refuses at
  // once is not asked in a busy loop.
  std::optional<base::Duration> Pause = base::Duration(0);
  // "stream falling behind" is said once per record, at the first "buffer full" that comes this
  // long or longer after the first attempt; none never says it.
  std::optional<base::Duration> WarnAfter = base::Duration(0);
  bool WarnAsDebug = false;
  // Put before "stream falling behind" and "Ship(): %v", such as "servicenow: ".
  std::string Prefix;
  // Whether a failure is reported through OnError; off for callers that report it themselves.
  bool Report = true;
  // Whether a failure sets the scope's stop event (every task of the adapter then ends), or
  // collection goes on with the next record.
  bool StopOnFailure = false;
};

// Where the rule ships: the log callbacks, the context whose clock times the steps and whose
// end ends them (none: the real clock, no end), and a stop event that ends them too. Every
// member must outlive the call.
struct ShipScope {
  const vrxclient::ClientOptions& Log;
  const base::Context* Ctx = nullptr;
  Event* Stop = nullptr;
  // Called at every "buffer full" in place of the rule's own warning, by a caller that rations
  // "stream falling behind" across records.
  std::function<void()> FallingBehind;
};

// One attempt with the timeout given.
using ShipAttempt = std::function<base::Expected<void>(base::Duration timeout)>;

// Ships by the rule. The error is the last attempt's ("buffer full" when the steps ran out),
// another refusal at once, or the context's error when it ended the steps. "client closed" is
// not reported, and the context's end neither reported nor a reason to stop: collection is
// ending anyway.
base::Expected<void> ShipByRule(const ShipRule& rule, const ShipScope& scope,
                                const ShipAttempt& attempt);

}  // namespace utils
