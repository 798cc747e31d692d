// SDKClient: how the tracked adapters hold their ingestion client, as one interface that a
// tracker ships through, the close helpers close and look-back delivery observes. Sink is the
// narrower view that an ack-tracked collector needs; beginning a drain and the receipts are
// further abilities it looks for at run time, so a test can hand it a client that lacks them.
#pragma once

#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/expected.h"
#include "lib/vrxclient/client.h"
#include "lib/vrxclient/options.h"
#include "support/acktrack/tracker.h"
#include "support/utils/receipt_observer.h"

namespace acktrack {

class Sink : public Client {
 public:
  virtual vrxclient::CloseResult Close() = 0;
  virtual base::Expected<void> Drain(base::Duration timeout) = 0;
};

// A client that can stop admission without waiting.
class BeginDrainer {
 public:
  virtual ~BeginDrainer() = default;
  virtual void BeginDrain() = 0;
};

class SDKClient : public Sink,
                  public BeginDrainer,
                  public ReceiptShipper,
                  public utils::ReceiptObserver {};

// Makes the ingestion client (whose first connection must succeed). In test-sink mode the
// client numbers nothing, so the view numbers the messages 1, 2, 3 itself and a tracker's
// sequence check holds.
base::Expected<std::unique_ptr<SDKClient>> NewClient(const base::Context& ctx,
                                                     vrxclient::ClientOptions opts);

// Sleeps d; true when it passed, false as soon as ctx ends (at once when it already has).
bool Wait(const base::Context& ctx, base::Duration d);

}  // namespace acktrack
