// ReceiptObserver: what can tell how far an admitted record has come. The ingestion client's
// view for adapters (acktrack::SDKClient) is one; look-back delivery polls it.
#pragma once

#include "lib/vrxclient/receipt.h"

namespace utils {

class ReceiptObserver {
 public:
  virtual ~ReceiptObserver() = default;
  // Never blocks.
  virtual vrxclient::ReceiptObservation ObserveReceipt(
      const vrxclient::AdmissionReceipt& receipt) const = 0;
};

}  // namespace utils
