/*
 * Runs the client options' own validation and puts their configuration key before any error.
 */
#include "support/utils/adapter.h"

#include <utility>

#include "base/error.h"

namespace utils {

base::Expected<void> ValidateClientOptions(const vrxclient::ClientOptions& opts) {
  base::Expected<void> ok = opts.Validate();
  if (!ok) return base::Wrapf(std::move(ok).error(), "client_options: {}");
  return {};
}

}  // namespace utils
