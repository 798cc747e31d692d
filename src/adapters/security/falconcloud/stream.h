// One event stream of the vendor's data feed: given a descriptor from the stream listing, the
// handle opens the feed, keeps its session alive by refreshing it before its interval runs
// out (on a thread of its own, so that a consumer held up by a full send window cannot let the
// session lapse), splits the feed into values and hands each decoded item to its consumer on
// the reading thread: the next value is read only once the consumer has taken the last, so a
// slow consumer holds the feed back instead of letting items pile up. A handle never reopens
// its feed: once the feed ends, for whatever reason, the consumer gets exactly one fatal error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "adapters/security/falconcloud/event_item.h"
#include "base/context.h"
#include "base/error.h"
#include "base/expected.h"
#include "base/json.h"
#include "net/http_client.h"

namespace falconstream {

// Every fatal error a handle delivers is, or wraps, this one.
inline constexpr base::ErrorId ErrStreamingConnectionClosed{"streaming connection closed",
                                                            base::ErrorKind::kOther};

// One entry of the stream listing; every member may be missing.
struct Descriptor {
  std::optional<std::string> DataFeedURL;
  std::optional<int64_t> RefreshInterval;  // seconds
  std::optional<std::string> RefreshURL;
  bool HasSessionToken = false;
  std::optional<std::string> Token;

  static Descriptor FromJSON(const base::Object& o);
};

// The session refresh: an error whose Status() is the answer's status, 0 when none came.
class SessionRefresher {
 public:
  virtual ~SessionRefresher() = default;
  virtual base::Expected<void> RefreshActiveStreamSession(const base::Context& ctx,
                                                          const std::string& appId) = 0;
};

struct StreamingError {
  bool Fatal = false;
  base::Error Err;
};

struct Consumer {
  // An item, on the reading thread; false stops the reading.
  std::function<bool(EventItem&&)> OnItem;
  // A value that did not fit, a failure to close the body, and last of all the fatal end.
  std::function<void(const StreamingError&)> OnError;
};

class StreamingHandle {
 public:
  // Checks the descriptor and opens the feed; on success the session keeper and the reader
  // run. `http` is the feed's client (one without a whole-request limit when none is given).
  static base::Expected<std::unique_ptr<StreamingHandle>> New(const base::Context& parent,
                                                              SessionRefresher* client,
                                                              std::string appId,
                                                              const Descriptor* stream,
                                                              uint64_t offset, Consumer consumer,
                                                              net::HTTPClient* http = nullptr);
  ~StreamingHandle();
  StreamingHandle(const StreamingHandle&) = delete;
  StreamingHandle& operator=(const StreamingHandle&) = delete;

  // Ends the stream; returns at once. The consumer still gets the final error.
  void Close() { cancel_.Cancel(); }
  // Until the final error has been delivered.
  void Wait();

 private:
  struct Shared;
  explicit StreamingHandle(const base::Context& parent);
  base::CancelSource cancel_;
  std::unique_ptr<Shared> s_;
};

// "unexpected status %d: %s": an answer of the feed other than 2xx.
base::Error DataFeedError(int status, const std::string& detail);

}  // namespace falconstream
