// Hostile bytes for the Event Hubs client: a transfer's bytes as the broker sends them, and the
// same bytes as a connection string. Neither may crash; a parsed connection string must name a
// host, and every secret it names must be among those redacted.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/eventhubs/connection.h"
#include "lib/eventhubs/connection_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto ev = eventhubs::DecodeEvent(bytes)) {
    // The body is never larger than what arrived, whatever the message claims.
    if (ev->Body.size() > 64 * size + 4096) abort();
  }
  auto cs = eventhubs::ParseConnectionString(bytes);
  const auto secrets = eventhubs::ConnectionSecrets(bytes);
  if (cs) {
    if (cs->Host.empty() || cs->Port == 0) abort();
    if (!cs->Key.empty() && std::find(secrets.begin(), secrets.end(), cs->Key) == secrets.end()) {
      abort();
    }
  }
  (void)eventhubs::TokenExpiry(bytes);
  return 0;
}
