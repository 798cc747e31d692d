// The windowed poll: each cycle reads the service's log from 30 minutes before the end of the
// last window that was read completely up to now, ships what is new, and moves on only after a
// complete read. A failed window is read again after a back-off (30 seconds doubling to 5
// minutes, or the service's Retry-After when longer); records read before a failure are shipped
// anyway; 30 minutes of failures without one complete window stop the adapter.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/expected.h"
#include "support/polling/id_map.h"
#include "support/polling/retry.h"
#include "support/polling/runtime.h"
#include "support/utils/dict.h"

namespace polling {

inline constexpr base::Duration kWindowOverlap = std::chrono::minutes(30);
inline constexpr base::Duration kFailureBudget = std::chrono::minutes(30);
inline constexpr base::Duration kCatchUpFloor = std::chrono::hours(24);
inline constexpr base::Duration kFirstBackoff = std::chrono::seconds(30);
inline constexpr base::Duration kBackoffCap = std::chrono::minutes(5);

class PollState {
 public:
  explicit PollState(base::SysTime now) : completeEnd_(now) {}

  struct Window {
    base::SysTime Start, End;
    bool Floored = false;  // the start was raised to now - 24 hours
  };
  Window WindowAt(base::SysTime now) const;

  // For a retryable error: starts or extends the failure streak and gives the wait before the
  // next attempt. (0, false) and no change for any other error, or none.
  std::pair<base::Duration, bool> RetryDelay(const std::optional<base::Error>& err,
                                             base::SysTime now);
  // "poll failed continuously for at least 30 minutes: %w" once the streak has lasted that
  // long; none before.
  std::optional<base::Error> FailureError(base::SysTime now) const;
  base::Duration BudgetDelay(base::Duration d, base::SysTime now) const {
    return budget_.Cut(d, now);
  }
  // BudgetDelay, but never 0: Ship would read 0 as waiting without limit.
  base::Duration ShipTimeout(base::Duration d, base::SysTime now) const;
  // A child of parent; during a streak it also ends with the budget.
  base::Context RequestContext(const base::Context& parent, base::SysTime now) const;
  void Complete(base::SysTime end);

 private:
  base::SysTime completeEnd_;
  Backoff backoff_{kFirstBackoff, kBackoffCap};
  FailureStreak budget_{kFailureBudget};
};

// What an adapter's window request returns: the window's new records in the service's order,
// and how the read ended. Records come back also with an error: they are shipped anyway.
struct WindowResult {
  std::vector<utils::Dict> Records;
  std::optional<base::Error> Err;
};
using WindowRequest =
    std::function<WindowResult(const base::Context& ctx, base::SysTime start, base::SysTime end)>;

struct WindowedPoll {
  base::Duration Interval = std::chrono::seconds(30);
  std::string Label;  // in "fetching of %s events exiting"
};

// The collection task: one cycle after another until the stop event, a failure that is not
// retryable, a shipping failure or the spent budget ends it.
void FetchEvents(Runtime& rt, const WindowedPoll& poll, const WindowRequest& request);
// Starts FetchEvents as the adapter's one task; an interval not above zero is the default.
void StartFetching(Runtime& rt, WindowedPoll poll, WindowRequest request);

// Adds rec to out unless `seen` holds its id; a record without an id is known by its content.
// The id is kept with the record's time, read from the text member `timeMember` by parseTime;
// a time that does not parse is warned about and taken to be the present.
void KeepNew(Runtime& rt, IdMap& seen, std::string id, utils::Dict rec, std::string_view timeMember,
             base::Expected<base::SysTime> (*parseTime)(std::string_view),
             std::vector<utils::Dict>& out);

// The error a window request returns when the stop event is set: a plain cancellation.
base::Error StopRequested();

// The window request's check before each page: a plain cancellation once stop is set, a
// retryable one once the request context has ended.
std::optional<base::Error> BeforePage(const utils::Event& stop, const base::Context& ctx);

}  // namespace polling
