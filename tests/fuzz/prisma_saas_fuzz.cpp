// What the Prisma SaaS adapter reads from an answer: its events in every shape a bulk or a
// single-event answer may take, and the wait a Retry-After value asks for. None may crash;
// every event is a non-empty object, a single-event answer holds at most one object's worth,
// and no wait is negative.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "adapters/security/prisma_saas/api_client.h"
#include "base/timefmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (bool bulk : {true, false}) {
    base::Expected<vrx_prisma_saas::Events> events = vrx_prisma_saas::ParseEvents(in, bulk);
    if (!events) continue;
    if (events->Skipped < 0 || (!bulk && !events->Note.empty())) std::abort();
    for (const utils::Dict& e : events->List) {
      if (e.empty()) std::abort();
    }
  }
  if (vrx_prisma_saas::ParseRetryAfter(in, base::FromUnixSeconds(1767225600)) < base::Duration(0)) {
    std::abort();
  }
  return 0;
}
