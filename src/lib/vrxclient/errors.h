// The ingestion client's sentinel errors, compared by identity.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace vrxclient {

inline constexpr base::ErrorId ErrBufferFull{"buffer full"};
inline constexpr base::ErrorId ErrClientClosed{"client closed"};
inline constexpr base::ErrorId ErrClientClosing{"client is closing"};
inline constexpr base::ErrorId ErrInvalidReceipt{"invalid admission receipt"};
inline constexpr base::ErrorId ErrReceiptRetired{"admission receipt retired without confirmation"};
inline constexpr base::ErrorId ErrReceiptUnavailable{
    "admission receipt unavailable in test sink mode"};

// What a drain that ended with messages still held reports; the cause is ErrClientClosed or
// the context's error.
struct DrainError : base::ErrorDetail {
  int64_t Unacked = 0;
  uint64_t FirstSeq = 0;
  uint64_t LastSeq = 0;
};

// "draining: %d unacknowledged messages (sequences %d..%d): %v", wrapping the cause.
base::Error MakeDrainError(int64_t unacked, uint64_t first, uint64_t last, base::Error cause);

}  // namespace vrxclient
