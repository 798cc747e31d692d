// What the configuration sync's tests share: an organization handle on a stand-in platform and
// options that switch every section on.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "lib/halvora/config_standin.h"
#include "lib/halvora/sync_internal.h"

namespace halvora::testing {

inline constexpr const char* kSyncOID = "7e41e07b-c44c-43a3-b78d-41f34204789d";

inline std::shared_ptr<Organization> Connect(const ConfigStandIn& platform) {
  ClientOptions o;
  o.OID = platform.OID();
  o.URL = platform.URL();
  o.JWT = "token";
  auto org = NewOrganizationFromClientOptions(o, nullptr);
  EXPECT_TRUE(org) << org.error().Text();
  return org ? *org : nullptr;
}

// Every section, and the given hives.
inline SyncOptions Everything(std::map<std::string, bool> hives) {
  SyncOptions o;
  o.SyncDRRules = o.SyncOutputs = o.SyncResources = o.SyncExtensions = o.SyncIntegrity =
      o.SyncFPRules = o.SyncExfil = o.SyncArtifacts = o.SyncOrgValues = o.SyncInstallationKeys =
          o.SyncYara = true;
  o.SyncHives = std::move(hives);
  return o;
}

inline base::Object JSONObject(std::string_view text) {
  auto v = base::ParseJSON(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->as_object() : base::Object();
}

}  // namespace halvora::testing
