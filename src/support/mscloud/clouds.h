// Microsoft's national clouds as the adapters for Microsoft services address them: each
// cloud's identity-platform login endpoint and the Office 365 Management Activity API's root
// and audience there. The same four keys name the clouds in every adapter's configuration.
#pragma once

#include <array>
#include <string_view>

namespace mscloud {

struct Cloud {
  std::string_view Key;                 // "enterprise", "gcc-gov", "gcc-high-gov", "dod-gov"
  std::string_view LoginEndpoint;       // https, ending in a slash
  std::string_view ManagementRoot;      // https, path "/api/v1.0/"
  std::string_view ManagementAudience;  // scheme and host, no slash
  std::string_view ManagementHost;
};

// In key order.
inline constexpr std::array<Cloud, 4> kClouds = {{
    {"dod-gov", "https://login.microsoftonline.us/", "https://manage.protection.apps.mil/api/v1.0/",
     "https://manage.protection.apps.mil", "manage.protection.apps.mil"},
    {"enterprise", "https://login.microsoftonline.com/", "https://manage.office.com/api/v1.0/",
     "https://manage.office.com", "manage.office.com"},
    {"gcc-gov", "https://login.microsoftonline.com/", "https://manage-gcc.office.com/api/v1.0/",
     "https://manage-gcc.office.com", "manage-gcc.office.com"},
    {"gcc-high-gov", "https://login.microsoftonline.us/", "https://manage.office365.us/api/v1.0/",
     "https://manage.office365.us", "manage.office365.us"},
}};

// The cloud with this key, or null.
inline const Cloud* FindCloud(std::string_view key) {
  for (const Cloud& c : kClouds) {
    if (c.Key == key) return &c;
  }
  return nullptr;
}

}  // namespace mscloud
