/*
 * Builds the error of an unfinished drain, with the counts both in its text and as typed detail.
 */
#include "lib/vrxclient/errors.h"

namespace vrxclient {

base::Error MakeDrainError(int64_t unacked, uint64_t first, uint64_t last, base::Error cause) {
  auto detail = std::make_shared<DrainError>();
  detail->Unacked = unacked;
  detail->FirstSeq = first;
  detail->LastSeq = last;
  // Built before the return line, because that line moves cause away.
  std::string text = fmt::format("draining: {} unacknowledged messages (sequences {}..{}): {}",
                                 unacked, first, last, cause.Text());
  return base::Wrap(std::move(cause), std::move(text)).WithDetail(std::move(detail));
}

}  // namespace vrxclient
