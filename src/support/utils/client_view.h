// How an adapter holds its ingestion client. Each ability of the client is a small interface,
// and an adapter declares the narrowest view that it needs, so that its tests can hand it a
// recording fake in place of the real client:
//
//   Sink          Ship (and ShipAvailable), BeginDrain, Drain, Close: a polling or line adapter
//   TrackerClient Ship and GetUnsent: what an acknowledgement tracker ships through and reads
//   TrackedSink   both of the above: a tracked collector, which ships through its tracker and
//                 drains and closes the client itself
//   ReceiptSink   ShipWithReceipt, ObserveReceipt, BeginDrain, Drain, Close: an adapter that
//                 ships with admission receipts and follows each one
//
// A tracked collector that ships with receipts through its tracker, or delivers a look-back,
// asks the object it holds for ReceiptShipper or ReceiptObserver (dynamic_cast).
//
// IngestionClient is the one real client behind every view, made by NewClient. The views
// share their abilities by virtual inheritance, so one object offers any combination and a
// cast from one view to another ability asks the object, not the declared type.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/expected.h"
#include "lib/vrxclient/ack_buffer.h"
#include "lib/vrxclient/client.h"
#include "lib/vrxclient/options.h"
#include "lib/vrxclient/receipt.h"

namespace utils {

class RecordShipper {
 public:
  virtual ~RecordShipper() = default;
  // A timeout of 0 waits without limit; "buffer full" when it passes, "client closed" once
  // admission has stopped. A refused message may be shipped again.
  virtual base::Expected<void> Ship(const vrxclient::MessagePtr& msg, base::Duration timeout) = 0;
  // Admits what fits from the front of msgs at once, under one lock; a client that cannot says
  // 0 and is given one record at a time.
  virtual base::Expected<size_t> ShipAvailable(std::span<vrxclient::MessagePtr> msgs) {
    (void)msgs;
    return size_t{0};
  }
};

class UnsentReader {
 public:
  virtual ~UnsentReader() = default;
  // What is admitted and not yet acknowledged, oldest first.
  virtual base::Expected<std::vector<vrxclient::SharedMessage>> GetUnsent() = 0;
};

class Drainable {
 public:
  virtual ~Drainable() = default;
  // Stops admission without waiting; producers blocked in Ship return "client closed".
  virtual void BeginDrain() = 0;
  virtual base::Expected<void> Drain(base::Duration timeout) = 0;
  virtual vrxclient::CloseResult Close() = 0;
};

class ReceiptShipper {
 public:
  virtual ~ReceiptShipper() = default;
  virtual base::Expected<vrxclient::AdmissionReceipt> ShipWithReceipt(
      const vrxclient::MessagePtr& msg, base::Duration timeout) = 0;
};

class ReceiptObserver {
 public:
  virtual ~ReceiptObserver() = default;
  // Never blocks.
  virtual vrxclient::ReceiptObservation ObserveReceipt(
      const vrxclient::AdmissionReceipt& receipt) const = 0;
};

class Sink : public virtual RecordShipper, public virtual Drainable {};

class TrackerClient : public virtual RecordShipper, public virtual UnsentReader {};

class TrackedSink : public Sink, public TrackerClient {};

class ReceiptSink : public virtual ReceiptShipper,
                    public virtual ReceiptObserver,
                    public virtual Drainable {};

// The ingestion client behind every view. In test-sink mode the client numbers nothing, so
// this one numbers what it ships 1, 2, 3 itself and a tracker's sequence check holds.
class IngestionClient final : public TrackedSink, public ReceiptSink {
 public:
  // testSink: the client was made in test-sink mode.
  IngestionClient(std::unique_ptr<vrxclient::Client> client, bool testSink);

  base::Expected<void> Ship(const vrxclient::MessagePtr& msg, base::Duration timeout) override;
  base::Expected<size_t> ShipAvailable(std::span<vrxclient::MessagePtr> msgs) override;
  base::Expected<std::vector<vrxclient::SharedMessage>> GetUnsent() override;
  void BeginDrain() override;
  base::Expected<void> Drain(base::Duration timeout) override;
  vrxclient::CloseResult Close() override;
  base::Expected<vrxclient::AdmissionReceipt> ShipWithReceipt(const vrxclient::MessagePtr& msg,
                                                              base::Duration timeout) override;
  vrxclient::ReceiptObservation ObserveReceipt(
      const vrxclient::AdmissionReceipt& receipt) const override;

 private:
  std::unique_ptr<vrxclient::Client> client_;
  const bool numbers_;
  std::mutex numberMu_;
  uint64_t next_ = 0;
};

// Connects a new ingestion client; its first connection must succeed.
base::Expected<std::unique_ptr<IngestionClient>> NewClient(const base::Context& ctx,
                                                           vrxclient::ClientOptions opts);

}  // namespace utils
