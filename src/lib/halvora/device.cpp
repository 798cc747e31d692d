#include "lib/halvora/device.h"

#include <chrono>

#include "lib/halvora/organization.h"
#include "lib/halvora/rest_call.h"

namespace halvora {

base::Expected<void> Device::AddTag(const std::string& tag, base::Duration ttl) const {
  if (Organization == nullptr) return base::Error("device has no organization");
  return RestCall("POST", {DID, "tags"})
      .Form("tags", tag)
      .Form("ttl", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(ttl).count()))
      .Form("is_did", "true")
      .Send(Organization->client());
}

}  // namespace halvora
