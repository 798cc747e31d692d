// Admission receipts: a caller that ships with a receipt can later learn whether the platform
// acknowledged that record. The state is shared between the receipt and the buffer's slot and
// is read without locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace vrxclient {

enum ReceiptFrameState : uint32_t {
  kReceiptFrameUnknown = 0,
  kReceiptFrameAdmitted = 1,
  kReceiptFrameAcknowledged = 2,
  kReceiptFrameAbandoned = 3,  // only ever observed: still admitted when the client closed
  kReceiptFrameRetired = 4,
};

enum ReceiptLifetime : uint32_t {
  kReceiptLifetimeUnknown = 0,
  kReceiptLifetimeOpen = 1,
  kReceiptLifetimeClosing = 2,
  kReceiptLifetimeClosed = 3,
};

struct ReceiptState {
  std::atomic<uint32_t> State{kReceiptFrameUnknown};
};

struct ReceiptOwner {
  std::atomic<uint32_t> Lifetime{kReceiptLifetimeUnknown};
};

// What ShipWithReceipt hands back; an empty receipt has neither member.
struct AdmissionReceipt {
  std::shared_ptr<ReceiptOwner> Owner;
  std::shared_ptr<ReceiptState> State;
};

struct ReceiptObservation {
  ReceiptFrameState Frame = kReceiptFrameUnknown;
  ReceiptLifetime Lifetime = kReceiptLifetimeUnknown;
};

struct ShipOptions {
  // Transmissions after which an unacknowledged record is given up; 0 is no limit.
  uint32_t MaxTransmissions = 0;
};

}  // namespace vrxclient
