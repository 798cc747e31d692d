// The strict credential check meets whatever a configuration holds: it must never crash or
// recurse without bound, and what it accepts must be one JSON object that reads back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "support/credguard/credguard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto verdict = credguard::Validate(in);
  if (!verdict) {
    if (!verdict.error().Is(credguard::ErrCredentialRefused)) std::abort();
    return 0;
  }
  auto doc = base::ParseJSON(in);
  if (!doc || !doc->is_object()) std::abort();
  return 0;
}
