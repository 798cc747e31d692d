/*
 * Lists an organization's resource subscriptions by category and adds or removes single ones. The
 * three calls share the path orgs/<oid>/resources and differ in the HTTP method, and they run
 * through RestCall with the organization's client.
 */
#include "lib/halvora/resource.h"

#include <vector>

#include "lib/halvora/organization.h"
#include "lib/halvora/rest_call.h"

namespace halvora {

inline constexpr base::ErrorId ErrNoResourcesKey{
    "resources: expected key 'resources' is missing from response"};

void ResourcesByCategory::AddToCategory(const std::string& category, const std::string& name) {
  (*this)[category].insert(name);
}

std::set<std::string>& ResourcesByCategory::GetForCategory(const std::string& category) {
  return (*this)[category];
}

void ResourcesByCategory::RemoveFromCategory(const std::string& category, const std::string& name) {
  // Uses find rather than operator[], so that removing from an unknown category does not create
  // it.
  if (const auto it = find(category); it != end()) it->second.erase(name);
}

base::Expected<ResourcesByCategory> Organization::Resources() {
  using Listing = std::map<std::string, std::vector<std::string>>;
  TRY_ASSIGN(const Listing listing, RestCall("GET", {"orgs", GetOID(), "resources"})
                                        .Timeout(std::chrono::seconds(10))
                                        .Unwrap("resources", ErrNoResourcesKey)
                                        .Get<Listing>(client()));
  ResourcesByCategory out;
  for (const auto& [category, names] : listing) {
    // Only adding a name creates a category, so one listed with no names is absent from the
    // result; a name listed twice is kept once.
    for (const std::string& name : names) out.AddToCategory(category, name);
  }
  return out;
}

base::Expected<void> Organization::ResourceSubscribe(const std::string& name,
                                                     const std::string& category) {
  return RestCall("POST", {"orgs", GetOID(), "resources"})
      .Timeout(std::chrono::seconds(120))
      .Form("res_cat", category)
      .Form("res_name", name)
      .Send(client());
}

base::Expected<void> Organization::ResourceUnsubscribe(const std::string& name,
                                                       const std::string& category) {
  // The category and name travel in a form body with DELETE too, not in the URL.
  return RestCall("DELETE", {"orgs", GetOID(), "resources"})
      .Timeout(std::chrono::seconds(120))
      .Form("res_cat", category)
      .Form("res_name", name)
      .Send(client());
}

}  // namespace halvora
