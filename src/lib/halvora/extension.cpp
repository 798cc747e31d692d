// Extension subscriptions of the organization.
#include <chrono>

#include "lib/halvora/organization.h"
#include "lib/halvora/rest_call.h"

namespace halvora {

// The reply is an object whose keys are the names wanted; its values are dropped.
base::Expected<std::vector<std::string>> Organization::Extensions() {
  TRY_ASSIGN(const Dict subscribed,
             RestCall("GET", {"orgs", GetOID(), "subscriptions"}).Get<Dict>(client()));
  std::vector<std::string> names;
  names.reserve(subscribed.size());
  for (const auto& member : subscribed) names.emplace_back(member.key());
  return names;
}

// Subscribing, unsubscribing and re-keying share one path and differ by HTTP method: POST, DELETE
// and PATCH. Each sets its own 60-second timeout, so changing one does not reach the others.
base::Expected<void> Organization::SubscribeToExtension(const std::string& name) {
  return RestCall("POST", {"orgs", GetOID(), "subscription", "extension", name})
      .Timeout(std::chrono::seconds(60))
      .Send(client());
}

base::Expected<void> Organization::UnsubscribeFromExtension(const std::string& name) {
  return RestCall("DELETE", {"orgs", GetOID(), "subscription", "extension", name})
      .Timeout(std::chrono::seconds(60))
      .Send(client());
}

base::Expected<void> Organization::ReKeyExtension(const std::string& name) {
  return RestCall("PATCH", {"orgs", GetOID(), "subscription", "extension", name})
      .Timeout(std::chrono::seconds(60))
      .Send(client());
}

// The path names no organization, unlike the other calls here, so the id travels in the query.
base::Expected<Dict> Organization::GetExtensionSchema(const std::string& name) {
  return RestCall("GET", {"extension", "schema", name}).Query("oid", GetOID()).Get<Dict>(client());
}

}  // namespace halvora
