// Shipping a blob's records with admission receipts: in chunks of 1000, each admitted in blob
// order and confirmed before the next, and recorded in the de-duplicator only once the
// platform has acknowledged it. A blob counts as shipped only when every record was.
#include "adapters/identity/office365/office365_adapter.h"
#include "base/timefmt.h"
#include "lib/vrxclient/errors.h"
#include "support/utils/ship_rule.h"

namespace vrx_o365 {

constexpr size_t kChunk = 1000;

base::Duration Office365Adapter::confirmationTimeout() const {
  return conf_.ConfirmationTimeout > base::Duration(0) ? conf_.ConfirmationTimeout
                                                       : std::chrono::seconds(600);
}

shipCounts Office365Adapter::shipContentBatch(std::string_view body, bool& ok) {
  std::set<std::string> seen;
  std::vector<batchEvent> chunk;
  chunk.reserve(kChunk);
  shipCounts counts;
  ok = true;
  // The body stays where it is: records are views into it until they are admitted.
  const jetpath::Result doc = jetpath::Parse(body);
  doc.ForEach([&](const jetpath::Result&, const jetpath::Result& v) {
    batchEvent e;
    e.raw = v.Raw;
    e.key.Key = confirmedKey(v.Get("Id").String());
    e.key.Time = parseSourceTime(v.Get("CreationTime").String());
    chunk.push_back(std::move(e));
    if (chunk.size() < kChunk) return true;
    ok = shipChunk(chunk, seen, counts);
    chunk.clear();
    return ok;
  });
  if (ok && !chunk.empty()) ok = shipChunk(chunk, seen, counts);
  return counts;
}

bool Office365Adapter::shipChunk(std::vector<batchEvent>& chunk, std::set<std::string>& seen,
                                 shipCounts& counts) {
  if (doStop_.IsSet()) return false;
  std::vector<utils::DedupeKey> listed;
  for (batchEvent& e : chunk) {
    e.checkIdx = -1;
    if (e.key.Key.empty()) continue;
    if (!seen.insert(e.key.Key).second) {
      e.repeated = true;
      continue;
    }
    e.checkIdx = static_cast<int64_t>(listed.size());
    listed.push_back(e.key);
  }
  std::vector<bool> held;
  if (batcher_) {
    if (!listed.empty()) held = batcher_->CheckMany(listed);
  } else if (checker_) {
    for (const utils::DedupeKey& k : listed) held.push_back(checker_->Check(k.Key));
  }
  const auto isHeld = [&](const batchEvent& e) {
    return e.checkIdx >= 0 && static_cast<size_t>(e.checkIdx) < held.size() && held[e.checkIdx];
  };

  // The deadline's context is kept: a context hears of its parent's end only while the
  // context between them lives.
  const base::Context bounded =
      stopCtx_.GetContext().WithDeadline(base::SatAdd(clock_.Steady(), confirmationTimeout()));
  base::CancelSource chunkCtx(bounded);
  const base::Context& ctx = chunkCtx.GetContext();
  int64_t last = -1;
  for (size_t i = 0; i < chunk.size(); ++i) {
    if (!chunk[i].repeated && !isHeld(chunk[i])) last = static_cast<int64_t>(i);
  }
  struct pendingEvent {
    utils::DedupeKey key;
    vrxclient::AdmissionReceipt receipt;
  };
  std::vector<pendingEvent> admitted;
  bool ok = true;
  for (size_t i = 0; i < chunk.size(); ++i) {
    const batchEvent& e = chunk[i];
    if (e.repeated) {
      ++counts.repeated;
    } else if (isHeld(e)) {
      ++counts.duplicate;
    } else {
      vrxclient::AdmissionReceipt receipt;
      if (!admitContext(ctx, e.raw, static_cast<int64_t>(i) == last, receipt)) {
        // What was admitted is still recorded as far as it is acknowledged by now, without
        // waiting for the rest.
        chunkCtx.Cancel();
        ok = false;
        break;
      }
      admitted.push_back({e.key, std::move(receipt)});
      ++counts.shipped;
    }
  }
  std::vector<utils::DedupeKey> confirmed;
  for (const pendingEvent& p : admitted) {
    if (!waitConfirmedContext(ctx, p.receipt)) {
      ok = false;
    } else if (!p.key.Key.empty()) {
      confirmed.push_back(p.key);
    }
  }
  if (!confirmed.empty()) {
    if (batcher_) {
      batcher_->AddMany(confirmed);
    } else if (checker_) {
      for (const utils::DedupeKey& k : confirmed) checker_->CheckAndAdd(k.Key);
    }
  }
  reportConfirmationTimeout(ctx);
  chunkCtx.Cancel();
  return ok;
}

bool Office365Adapter::admitContext(const base::Context& ctx, std::string_view raw,
                                    bool ackRequested, vrxclient::AdmissionReceipt& receipt) {
  auto msg = std::make_shared<vrxclient::protocol::DataMessage>();
  msg->TextPayload = std::string(raw);
  msg->TimestampMs = static_cast<uint64_t>(base::UnixMillis(clock_.Now()));
  msg->AckRequested = ackRequested;
  if (ctx.Done()) return false;
  // Steps of 100 ms for as long as the window stays full; "client closed" and any other
  // failure stop the adapter, the end of the context only this admission.
  const utils::ShipRule rule{.First = std::chrono::milliseconds(100),
                             .Then = std::chrono::milliseconds(100),
                             .Repeat = true};
  base::Expected<void> shipped = utils::ShipByRule(
      rule, {.Log = conf_.ClientOptions, .Ctx = &ctx},
      [&](base::Duration timeout) -> base::Expected<void> {
        // Each attempt gets its own copy: a refused message may have been moved from.
        TRY_ASSIGN(receipt, vrxClient_->ShipWithReceipt(
                                std::make_shared<vrxclient::protocol::DataMessage>(*msg), timeout));
        return {};
      });
  if (shipped) return true;
  if (!ctx.Done()) doStop_.Set();
  return false;
}

bool Office365Adapter::waitConfirmedContext(const base::Context& ctx,
                                            const vrxclient::AdmissionReceipt& r) {
  for (;;) {
    const vrxclient::ReceiptObservation o = vrxClient_->ObserveReceipt(r);
    if (o.Lifetime != vrxclient::kReceiptLifetimeOpen) return false;
    if (o.Frame == vrxclient::kReceiptFrameAcknowledged) return true;
    if (o.Frame != vrxclient::kReceiptFrameAdmitted) return false;
    if (!ctx.Sleep(std::chrono::milliseconds(10))) break;
  }
  const vrxclient::ReceiptObservation o = vrxClient_->ObserveReceipt(r);
  return o.Lifetime == vrxclient::kReceiptLifetimeOpen &&
         o.Frame == vrxclient::kReceiptFrameAcknowledged;
}

void Office365Adapter::reportConfirmationTimeout(const base::Context& chunk) {
  const std::optional<base::Error> err = chunk.Err();
  if (err && err->Is(base::ErrorKind::kTimeout)) {
    warn(
        "office365 admission or delivery confirmation timed out; leaving content eligible for "
        "replay");
  }
}

}  // namespace vrx_o365
