// How adapters end their ingestion client. Records the platform never acknowledged are not
// lost quietly: they are named in a warning and returned as an UnackedMessagesError, joined
// to whatever else went wrong, so the host reports the shutdown as failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/expected.h"

namespace utils {

// Detail of the error that names the unacknowledged records; test for it with
// err.As<UnackedMessagesError>().
struct UnackedMessagesError : base::ErrorDetail {
  int64_t Count = 0;
  uint64_t FirstSeq = 0;
  uint64_t LastSeq = 0;
};

base::Error MakeUnackedMessagesError(int64_t count, uint64_t firstSeq, uint64_t lastSeq);

// None when both are none; otherwise one error that matches each part, texts in order.
std::optional<base::Error> JoinErrors(std::optional<base::Error> first,
                                      std::optional<base::Error> second);

namespace detail {
using base::ErrorOf;
inline base::Expected<void> ResultOf(std::optional<base::Error> e) {
  if (e) return std::move(*e);
  return {};
}
template <class M>
uint64_t SeqOf(const M& m) {
  if constexpr (requires { m->SeqNum; }) {
    return m->SeqNum;
  } else {
    return m.SeqNum;
  }
}
}  // namespace detail

// What CloseVRX closes: the ingestion client, or an adapter's narrower view of it. Close
// returns the records still unacknowledged (`Unacked`, oldest first) and how closing went
// (`Err`, an Expected<void>).
template <class C>
concept ClientCloser = requires(C& c) {
  c.Close().Unacked;
  c.Close().Err;
};

// Closes the client. With records left unacknowledged, warns through opts.OnWarning and adds
// an UnackedMessagesError to the close error. Returns Close's result with that error.
template <ClientCloser Client, class Options>
auto CloseVRX(Client& client, const Options& opts) {
  auto result = client.Close();
  if (!result.Unacked.empty()) {
    base::Error unacked = MakeUnackedMessagesError(static_cast<int64_t>(result.Unacked.size()),
                                                   detail::SeqOf(result.Unacked.front()),
                                                   detail::SeqOf(result.Unacked.back()));
    if (opts.OnWarning) opts.OnWarning(unacked.Text());  // any options with OnWarning
    result.Err =
        detail::ResultOf(JoinErrors(detail::ErrorOf(std::move(result.Err)), std::move(unacked)));
  }
  return result;
}

// Waits up to 60 seconds for the platform to acknowledge everything, then closes the client
// whatever the drain gave. The drain's failure comes first in the joined error.
template <ClientCloser Client, class Options>
auto DrainCloseVRX(Client& client, const Options& opts) {
  base::Expected<void> drained = client.Drain(std::chrono::seconds(60));
  auto result = CloseVRX(client, opts);
  result.Err = detail::ResultOf(
      JoinErrors(detail::ErrorOf(std::move(drained)), detail::ErrorOf(std::move(result.Err))));
  return result;
}

}  // namespace utils
