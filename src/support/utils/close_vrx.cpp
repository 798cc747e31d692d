/*
 * Builds the error that names unacknowledged records at shutdown, and merges two optional errors
 * into one.
 */
#include "support/utils/close_vrx.h"

#include <fmt/format.h>

#include <memory>

namespace utils {

base::Error MakeUnackedMessagesError(int64_t count, uint64_t firstSeq, uint64_t lastSeq) {
  auto detail = std::make_shared<UnackedMessagesError>();
  detail->Count = count;
  detail->FirstSeq = firstSeq;
  detail->LastSeq = lastSeq;
  return base::Error(fmt::format("adapter shutdown: {} unacknowledged messages (sequences "
                                 "{}..{}); delivery uncertain",
                                 count, firstSeq, lastSeq))
      .WithDetail(std::move(detail));
}

std::optional<base::Error> JoinErrors(std::optional<base::Error> first,
                                      std::optional<base::Error> second) {
  // Join only ever receives two real errors; a lone one is returned unwrapped and keeps its own
  // text and detail.
  if (!first) return second;
  if (!second) return first;
  return base::Join({std::move(*first), std::move(*second)});
}

}  // namespace utils
