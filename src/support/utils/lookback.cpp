/*
 * Delivers replayed events chunk by chunk: DeliverLookback checks the configuration, chunkEnd
 * picks the next range, and a new chunkDelivery drops duplicates, ships the rest, polls the
 * receipts and records the acknowledged keys. A chunk is finished before the next one starts, so
 * the next duplicate check already sees its keys, and the first failing chunk ends the run. All
 * chunks share one fallingBehind, which keeps the warning interval across them. The key and source
 * helpers at the end give callers stable identities to build events from.
 */
#include "support/utils/lookback.h"

#include <optional>
#include <unordered_set>

#include "base/encoding.h"
#include "base/fields.h"
#include "base/hash.h"
#include "base/json.h"
#include "lib/vrxclient/errors.h"
#include "net/url.h"
#include "support/utils/ship_rule.h"

namespace utils {

namespace {

using namespace std::chrono_literals;

constexpr size_t kChunkEvents = 256;
constexpr size_t kChunkBytes = 1 << 20;
constexpr base::Duration kShipTimeout = 250ms;
constexpr base::Duration kPoll = 10ms;
constexpr base::Duration kFirstWarning = 10s;
constexpr base::Duration kWarningInterval = 60s;

// The length of the message written as JSON; bundles, which have no field of their own there,
// count as the base64 text they would take.
size_t jsonSize(const vrxclient::protocol::DataMessage& m) {
  const size_t bundles = m.BundlePayload.size() + m.CompressedBundlePayload.size();
  // Base64 takes 4 characters for each started group of 3 bytes, so 4 bundle bytes count as (4 +
  // 2) / 3 * 4 = 8.
  return base::WriteJSON(base::ToValue(m)).size() + (bundles + 2) / 3 * 4;
}

// Calls the warning function when a chunk has to wait and the warning is due.
class fallingBehind {
 public:
  fallingBehind(base::Clock& clock, const WarnFn& warn)
      : clock_(clock), warn_(warn), due_(clock.Steady() + kFirstWarning) {}
  void Waiting() {
    if (!warn_) return;
    const base::Instant now = clock_.Steady();
    if (now < due_) return;
    warn_("stream falling behind");
    // Counted from now, not from the old due time, so a late call does not cause a burst of
    // overdue warnings.
    due_ = now + kWarningInterval;
  }

 private:
  base::Clock& clock_;
  const WarnFn& warn_;
  base::Instant due_;
};

// The half-open range [begin, end) of the caller's events, which must outlive the delivery because
// only references and pointers to them are kept.
struct chunk {
  const std::vector<ReplayEvent>& events;
  size_t begin;
  size_t end;
};

// Serves one chunk only: shipped_ is never emptied, so a second Deliver would wait for and record
// the first chunk's receipts again.
class chunkDelivery {
 public:
  chunkDelivery(const base::Context& ctx, const LookbackConfig& cfg,
                const ReceiptObserver& observer, const ReceiptShipFn& ship, fallingBehind& hook)
      : ctx_(ctx), cfg_(cfg), observer_(observer), ship_(ship), hook_(hook) {}

  base::Expected<void> Deliver(const chunk& c) {
    // The result is held back until the keys are recorded: if 3 of 5 events were acknowledged
    // before a failure, those 3 are remembered and the next run ships the other 2.
    auto result = shipAndAwait(c);
    recordAcknowledged();
    return result;
  }

 private:
  base::Expected<void> shipAndAwait(const chunk& c) {
    std::vector<const ReplayEvent*> fresh = withoutDuplicates(c);
    for (size_t i = 0; i < fresh.size(); ++i) {
      // A copy, because AckRequested is changed and the caller's message must not be. Only the
      // chunk's last message asks for an acknowledgement, yet await checks the receipt of each
      // one.
      auto msg = std::make_shared<vrxclient::protocol::DataMessage>(fresh[i]->Message);
      msg->AckRequested = i + 1 == fresh.size();
      TRY_ASSIGN(vrxclient::AdmissionReceipt r, shipOne(msg));
      shipped_.push_back({fresh[i], std::move(r)});
    }
    return await();
  }

  std::vector<const ReplayEvent*> withoutDuplicates(const chunk& c) {
    std::vector<bool> known(c.end - c.begin, false);
    if (auto* batch = dynamic_cast<BatchDeduper*>(cfg_.Deduper.get())) {
      std::vector<DedupeKey> keys;
      // Empty keys are passed too, so that answer i belongs to event c.begin + i; their answers
      // are ignored below.
      for (size_t i = c.begin; i < c.end; ++i) keys.push_back(c.events[i].Key);
      known = batch->CheckMany(keys);
    } else {
      for (size_t i = c.begin; i < c.end; ++i) {
        if (!c.events[i].Key.Key.empty())
          known[i - c.begin] = cfg_.Deduper->Check(c.events[i].Key.Key);
      }
    }
    std::vector<const ReplayEvent*> fresh;
    std::unordered_set<std::string_view> inChunk;
    for (size_t i = c.begin; i < c.end; ++i) {
      const std::string& key = c.events[i].Key.Key;
      // The de-duplicator learns keys only after the acknowledgement, so repeats within the chunk
      // are caught by inChunk: unknown keys A, B, A ship as A, B. Events with an empty key skip
      // both tests.
      if (!key.empty() && (known[i - c.begin] || !inChunk.insert(key).second)) {
        cfg_.Observe({.Duplicates = 1});
        continue;
      }
      fresh.push_back(&c.events[i]);
    }
    return fresh;
  }

  base::Expected<vrxclient::AdmissionReceipt> shipOne(const vrxclient::MessagePtr& msg) {
    if (auto e = ctx_.Err()) return *e;
    const ShipRule rule{.First = kShipTimeout,
                        .Then = kShipTimeout,
                        .Repeat = true,
                        .Pause = kPoll,
                        .Report = false};
    vrxclient::AdmissionReceipt receipt;
    TRY(ShipByRule(rule, {.Log = noLog_, .Ctx = &ctx_, .FallingBehind = [&] { hook_.Waiting(); }},
                   [&](base::Duration timeout) -> base::Expected<void> {
                     // The receipt leaves through the captured variable, since this callback can
                     // return only success or an error.
                     TRY_ASSIGN(receipt, ship_(msg, timeout));
                     return {};
                   }));
    return receipt;
  }

  base::Expected<void> await() {
    while (true) {
      // Tested in every round, so a cancellation during the Sleep below, whose own result is
      // dropped, is returned here.
      if (auto e = ctx_.Err()) return *e;
      bool all = true;
      for (const auto& s : shipped_) {
        const vrxclient::ReceiptObservation o = observer_.ObserveReceipt(s.receipt);
        // One receipt that is no longer open, or is in another frame state, fails the whole chunk
        // at once instead of being polled forever. With no receipts, because every event was a
        // duplicate, the loop succeeds in its first round.
        if (o.Lifetime != vrxclient::kReceiptLifetimeOpen ||
            (o.Frame != vrxclient::kReceiptFrameAdmitted &&
             o.Frame != vrxclient::kReceiptFrameAcknowledged)) {
          return base::Error("lookback receipt no longer confirmable");
        }
        all = all && o.Frame == vrxclient::kReceiptFrameAcknowledged;
      }
      if (all) return {};
      hook_.Waiting();
      (void)ctx_.Sleep(kPoll);
    }
  }

  // An acknowledgement is final: an event acknowledged before its client began closing is
  // delivered and is remembered, whatever became of the rest of the chunk.
  void recordAcknowledged() {
    std::vector<DedupeKey> keys;
    for (const auto& s : shipped_) {
      if (s.event->Key.Key.empty()) continue;
      // Observed afresh, looking at the frame alone, so an acknowledged receipt counts even when
      // await gave up because its lifetime was no longer open.
      if (observer_.ObserveReceipt(s.receipt).Frame == vrxclient::kReceiptFrameAcknowledged) {
        keys.push_back(s.event->Key);
      }
    }
    if (keys.empty()) return;
    cfg_.Observe({.Confirmed = keys.size()});
    if (auto* batch = dynamic_cast<BatchDeduper*>(cfg_.Deduper.get())) {
      batch->AddMany(keys);
    } else {
      // Only the key text goes in here; the event time reaches just a BatchDeduper.
      for (const DedupeKey& k : keys) cfg_.Deduper->CheckAndAdd(k.Key);
    }
  }

  struct shippedEvent {
    const ReplayEvent* event;
    vrxclient::AdmissionReceipt receipt;
  };

  const base::Context& ctx_;
  const LookbackConfig& cfg_;
  const ReceiptObserver& observer_;
  const ReceiptShipFn& ship_;
  const vrxclient::ClientOptions noLog_;  // the warning goes through the hook
  fallingBehind& hook_;
  std::vector<shippedEvent> shipped_;
};

// The end of the chunk that starts at begin: at most 256 events and 1 MiB of JSON, but always
// the first event, however long.
size_t chunkEnd(const std::vector<ReplayEvent>& events, size_t begin) {
  size_t bytes = 0;
  size_t end = begin;
  while (end < events.size() && end - begin < kChunkEvents) {
    const size_t size = jsonSize(events[end].Message);
    // Without the end > begin test an event above 1 MiB would give an empty chunk and deliverAll
    // would never advance. Events of 600 and 500 KiB go into separate chunks, as 1100 exceeds
    // 1024.
    if (end > begin && bytes + size > kChunkBytes) break;
    bytes += size;
    ++end;
  }
  return end;
}

base::Expected<void> deliverAll(const base::Context& ctx, const LookbackConfig& cfg,
                                const ReceiptObserver& observer,
                                const std::vector<ReplayEvent>& events, const ReceiptShipFn& ship,
                                fallingBehind& hook) {
  for (size_t begin = 0; begin < events.size();) {
    const size_t end = chunkEnd(events, begin);
    chunkDelivery delivery(ctx, cfg, observer, ship, hook);
    TRY(delivery.Deliver({events, begin, end}));
    begin = end;
  }
  return {};
}

template <class Parts>
DedupeKey lookbackKey(std::string_view ns, const Parts& parts, base::SysTime time) {
  // JSON quoting keeps the borders between parts, so "a", "b" and "ab" hash differently. The time
  // is not hashed: the same parts at another time give the same key. Any change to this text or
  // the prefix makes remembered keys unrecognisable, and their events would ship again.
  std::string json = "[";
  base::AppendJSONString(json, ns);
  for (const auto& p : parts) {
    json += ',';
    base::AppendJSONString(json, p);
  }
  json += ']';
  return {"lookback/v1/" + base::Sha256Hex(json), time};
}

}  // namespace

base::Expected<void> LookbackConfig::Validate() const {
  if (Window <= base::Duration::zero() || !Deduper || Namespace.empty()) {
    return base::Error("invalid lookback configuration", base::ErrorKind::kInvalid);
  }
  return {};
}

DedupeKey LookbackConfig::Key(base::SysTime time,
                              std::initializer_list<std::string_view> parts) const {
  return lookbackKey(Namespace, parts, time);
}

DedupeKey LookbackConfig::Key(base::SysTime time, const std::vector<std::string>& parts) const {
  return lookbackKey(Namespace, parts, time);
}

base::Expected<void> DeliverLookback(const base::Context& ctx, const LookbackConfig& cfg,
                                     const ReceiptObserver& observer,
                                     const std::vector<ReplayEvent>& events,
                                     const ReceiptShipFn& ship, const WarnFn& warn) {
  // Must come first, as the delivery uses the Deduper without a null test.
  TRY(cfg.Validate());
  fallingBehind hook(ctx.GetClock(), warn);
  auto result = deliverAll(ctx, cfg, observer, events, ship, hook);
  // A finished context or a closed client is a stop, not a delivery failure: the error is returned
  // but not reported to the observer.
  if (!result && !ctx.Done() && !result.error().Is(vrxclient::ErrClientClosed)) {
    cfg.Observe({.Failures = 1, .Failure = kLookbackDeliveryFailure});
  }
  return result;
}

std::string LookbackSource(std::string_view text) {
  auto parsed = net::Url::Parse(text);
  if (!parsed) return std::string(text);
  const net::Url& u = *parsed;
  std::string out;
  if (!u.Scheme().empty()) out += u.Scheme() + ":";
  if (u.HasAuthority()) {
    out += "//";
    if (u.HasUserInfo()) {
      out += net::PathEscape(u.User());
      if (!u.Password().empty()) out += ":" + net::PathEscape(u.Password());
      out += "@";
    }
    // A host with a colon is an IPv6 address and needs its brackets back, or the port could not be
    // told apart.
    out += u.Host().find(':') != std::string::npos ? "[" + u.Host() + "]" : u.Host();
    const bool defaultPort = (u.Scheme() == "https" && u.PortText() == "443") ||
                             (u.Scheme() == "http" && u.PortText() == "80");
    if (!u.PortText().empty() && !defaultPort) out += ":" + u.PortText();
  }
  std::string_view path = u.Path();
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  out += path;
  if (u.HasQuery()) out += "?" + u.Query();
  if (!u.Fragment().empty()) out += "#" + u.Fragment();
  return out;
}

}  // namespace utils
