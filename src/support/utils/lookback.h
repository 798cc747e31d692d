// Look-back delivery: an adapter that starts each run by fetching a window of the recent past
// again ships those events through DeliverLookback, which skips what was delivered before,
// ships the rest in chunks with admission receipts, waits until the platform acknowledged
// each chunk, and only then records the delivered keys in the de-duplicator. So a key is
// remembered only for an acknowledged event, and an event that was shipped but not
// acknowledged when a run fails is shipped again by the next.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/expected.h"
#include "lib/vrxclient/ack_buffer.h"
#include "lib/vrxclient/protocol.h"
#include "lib/vrxclient/receipt.h"
#include "support/utils/client_view.h"
#include "support/utils/dedupe.h"

namespace utils {

// Codes chosen by the look-back users; DeliverLookback itself reports a failed delivery as
// Failure 4 with Reason 0.
using LookbackFailure = uint8_t;
using LookbackReason = uint8_t;
inline constexpr LookbackFailure kLookbackDeliveryFailure = 4;

// A report of one happening: only its own counts (mostly a single 1), never totals.
struct LookbackObservation {
  uint64_t Starts = 0;
  uint64_t Completed = 0;
  uint64_t Fetched = 0;
  uint64_t Confirmed = 0;
  uint64_t InvalidIDs = 0;
  uint64_t Duplicates = 0;
  uint64_t Failures = 0;
  LookbackFailure Failure = 0;
  LookbackReason Reason = 0;
};

struct LookbackConfig {
  base::Duration Window{0};  // how far back a run fetches
  std::shared_ptr<CheckingDeduper> Deduper;
  std::string Namespace;  // keeps apart the keys of different users of one de-duplicator
  std::function<void(const LookbackObservation&)> Observer;

  // "invalid lookback configuration" without a positive Window, a Deduper or a Namespace.
  base::Expected<void> Validate() const;
  // The start of the look-back window before now.
  base::SysTime Start(base::SysTime now) const { return now - Window; }
  // "lookback/v1/" and the SHA-256 (lower-case hex) of the compact JSON array of Namespace
  // followed by the parts.
  DedupeKey Key(base::SysTime time, std::initializer_list<std::string_view> parts) const;
  DedupeKey Key(base::SysTime time, const std::vector<std::string>& parts) const;
  void Observe(const LookbackObservation& o) const {
    if (Observer) Observer(o);
  }
};

struct ReplayEvent {
  DedupeKey Key;  // an empty key is never a duplicate
  vrxclient::protocol::DataMessage Message;
};

// The adapter's own shipping, through its tracker's ShipWithReceipt.
using ReceiptShipFn = std::function<base::Expected<vrxclient::AdmissionReceipt>(
    vrxclient::MessagePtr msg, base::Duration timeout)>;
using WarnFn = std::function<void(const std::string&)>;

// Delivers the events in order, in chunks of at most 256 events and about 1 MiB of JSON, each
// awaited until every receipt reads acknowledged. The caller's messages stay unchanged. warn
// (the adapter's OnWarning) hears "stream falling behind" at the earliest 10 seconds after the
// start and then at most once a minute while chunks have to wait.
base::Expected<void> DeliverLookback(const base::Context& ctx, const LookbackConfig& cfg,
                                     const ReceiptObserver& observer,
                                     const std::vector<ReplayEvent>& events,
                                     const ReceiptShipFn& ship, const WarnFn& warn = {});

// A source URL in one form: scheme and host in lower case, the scheme's default port dropped,
// trailing "/" of the path removed. Text that is no URL comes back unchanged.
std::string LookbackSource(std::string_view url);

}  // namespace utils
