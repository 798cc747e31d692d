// Microsoft's national clouds as the adapters for Microsoft services address them: each
// cloud's identity-platform login endpoint, the Office 365 Management Activity API's root
// and audience there, and the Graph host there. The same four keys name the clouds in every
// adapter's configuration.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace mscloud {

struct Cloud {
  std::string_view Key;                 // "enterprise", "gcc-gov", "gcc-high-gov", "dod-gov"
  std::string_view LoginEndpoint;       // https, ending in a slash
  std::string_view ManagementRoot;      // https, path "/api/v1.0/"
  std::string_view ManagementAudience;  // scheme and host, no slash
  std::string_view ManagementHost;
  std::string_view GraphHost;
};

// In key order.
inline constexpr std::array<Cloud, 4> kClouds = {{
    {"dod-gov", "https://login.microsoftonline.us/", "https://manage.protection.apps.mil/api/v1.0/",
     "https://manage.protection.apps.mil", "manage.protection.apps.mil", "dod-graph.microsoft.us"},
    {"enterprise", "https://login.microsoftonline.com/", "https://manage.office.com/api/v1.0/",
     "https://manage.office.com", "manage.office.com", "graph.microsoft.com"},
    {"gcc-gov", "https://login.microsoftonline.com/", "https://manage-gcc.office.com/api/v1.0/",
     "https://manage-gcc.office.com", "manage-gcc.office.com", "graph.microsoft.com"},
    {"gcc-high-gov", "https://login.microsoftonline.us/", "https://manage.office365.us/api/v1.0/",
     "https://manage.office365.us", "manage.office365.us", "graph.microsoft.us"},
}};

// The cloud with this key, or null.
inline const Cloud* FindCloud(std::string_view key) {
  for (const Cloud& c : kClouds) {
    if (c.Key == key) return &c;
  }
  return nullptr;
}

// The public cloud's sign-in origin and Graph root.
inline constexpr std::string_view kPublicLoginOrigin = "https://login.microsoftonline.com";
inline constexpr std::string_view kPublicGraphRoot = "https://graph.microsoft.com/v1.0/";

// The Graph hosts of the national clouds, whose tokens are minted for their own audience:
// US Government, US Government DoD and China.
inline constexpr std::array<std::string_view, 3> kNationalGraphHosts = {
    "graph.microsoft.us", "dod-graph.microsoft.us", "microsoftgraph.chinacloudapi.cn"};

// The client-credentials scope for a Graph root: "https://HOST/.default" for a national cloud's
// host, the public cloud's otherwise (an empty or unreadable root included).
std::string GraphScope(std::string_view graphRoot);

// The v2.0 token endpoint of a tenant under a sign-in origin (scheme and host, no slash). The
// tenant is one escaped path segment; an empty one, "." and ".." are refused.
base::Expected<std::string> TokenURL(std::string_view loginOrigin, std::string_view tenant);

}  // namespace mscloud
