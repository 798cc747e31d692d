// The contract between the host and every adapter. An adapter's constructor returns a
// Started: the running adapter, which the host can only close, and the signal that closes when
// the adapter's own tasks have ended (a finite input read to its end, or a fatal failure).
#pragma once

#include <memory>

#include "base/expected.h"
#include "base/signal.h"
#include "lib/vrxclient/options.h"

namespace utils {

// What the host holds of a running adapter. Close stops collection, drains and closes the
// adapter's ingestion client and returns what went wrong; calling it again is harmless.
class VRXClient {
 public:
  virtual ~VRXClient() = default;
  virtual base::Expected<void> Close() = 0;
};

struct Started {
  std::unique_ptr<VRXClient> Adapter;
  std::shared_ptr<base::Signal> Stopped;
};

// The first check of every adapter configuration's Validate: its client options, whose failure
// is reported under their key as "client_options: <cause>".
base::Expected<void> ValidateClientOptions(const vrxclient::ClientOptions& opts);

}  // namespace utils
