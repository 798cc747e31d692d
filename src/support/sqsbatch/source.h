// What the lease-and-confirm engine needs of a queue: receive a batch, extend the lease on its
// messages, and settle them (delete, acknowledge) once the platform has every record made from
// them. SQS is one such source; a source of another service supplies the same three calls.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/expected.h"

namespace sqsbatch {

class RenewalCompatibility;

// One received message as the engine and an adapter's preparation see it.
struct Message {
  // What names the message to its queue when it is extended or settled (SQS's receipt
  // handle); none when the queue gave none.
  std::optional<std::string> Receipt;
  // The payload; none when the message carries none.
  std::optional<std::string> Body;
};

using Batch = std::vector<Message>;

// How the leases of a source run.
struct LeaseTerms {
  // A lease runs this long from receipt and from the start of each successful extension.
  base::Duration Extension;
  // No lease lasts longer than this after receipt, however often it is extended.
  base::Duration HardLimit;
  // The longest an extension or a settlement may take.
  base::Duration CallBudget;
  // The cause that ends a batch with a missing, empty or repeated receipt.
  std::string_view InvalidReceipt;
};

enum class Extension {
  kExtended,
  // The queue forbids extending leases (a permission): renewal goes off for the adapter's life.
  kRefused,
};

// A settlement runs under `Cleanup`, a child of the batch's context `Batch`, whose cause
// explains a call that failed because the batch ended.
struct Settlement {
  const base::Context& Batch;
  const base::Context& Cleanup;
  const RenewalCompatibility& Renewal;
};

class Source {
 public:
  virtual ~Source() = default;
  // Names the source in reports ("SQS receive stopped: ...").
  virtual std::string_view Name() const = 0;
  virtual const LeaseTerms& Terms() const = 0;
  // One receive; an empty batch when it ended with nothing.
  virtual base::Expected<Batch> Receive(const base::Context& ctx) = 0;
  // Extends every message of the batch by the terms' extension. An error means the adapter
  // may no longer own the messages; it is the batch's cause as it stands.
  virtual base::Expected<Extension> Extend(const base::Context& ctx, const Batch& batch) = 0;
  // Settles the messages at `which`, indexes into the batch in received order.
  virtual base::Expected<void> Settle(const Settlement& s, const Batch& batch,
                                      const std::vector<size_t>& which) = 0;
};

}  // namespace sqsbatch
