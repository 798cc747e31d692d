#include "adapters/security/onepassword/endpoints.h"

#include "base/strings.h"
#include "net/url.h"

namespace vrx_onepassword {

const std::map<std::string, std::string>& LegacyRegions() {
  static const std::map<std::string, std::string> regions = {
      {"business", "https://events.1password.com"},
      {"enterprise", "https://events.ent.1password.com"},
      {"ca", "https://events.1password.ca"},
      {"eu", "https://events.1password.eu"},
  };
  return regions;
}

const std::map<std::string, std::string>& V3Regions() {
  static const std::map<std::string, std::string> regions = {
      {"business", "https://api.1password.com"},
      {"enterprise", "https://api.ent.1password.com"},
      {"ca", "https://api.1password.ca"},
      {"eu", "https://api.1password.eu"},
  };
  return regions;
}

base::Expected<std::string> V3BaseURL(const std::string& endpoint) {
  if (auto r = V3Regions().find(endpoint); r != V3Regions().end()) return r->second;
  const base::Error bad(
      "invalid endpoint: an https:// base URL needs a host and no credentials, query or "
      "fragment",
      base::ErrorKind::kInvalid);
  if (!endpoint.starts_with("https://")) {
    return base::Error("not a valid api endpoint: " + endpoint, base::ErrorKind::kInvalid);
  }
  if (endpoint.find_first_of("#?") != std::string::npos) return bad;
  base::Expected<net::Url> u = net::Url::Parse(endpoint);
  if (!u || u->Host().empty() || u->HasUserInfo()) return bad;
  // Callers append paths that begin with a slash, so trailing slashes must go; a path inside the
  // URL is kept.
  std::string cut = endpoint;
  while (cut.ends_with('/')) cut.pop_back();
  // The comparison ignores letter case: the "eu" events host in capitals still gives the "eu" API
  // host. A region added to the legacy table needs an entry in the v3 table as well, because at()
  // throws on a missing key.
  for (const auto& [region, url] : LegacyRegions()) {
    if (base::EqualFold(cut, url)) return V3Regions().at(region);
  }
  return cut;
}

base::Expected<std::string> ResolveEndpoint(const std::string& endpoint, APIMode mode) {
  if (mode == APIMode::kV3) return V3BaseURL(endpoint);
  if (endpoint.starts_with("https://")) return endpoint;
  if (auto r = LegacyRegions().find(endpoint); r != LegacyRegions().end()) return r->second;
  return base::Error("not a valid api endpoint: " + endpoint, base::ErrorKind::kInvalid);
}

}  // namespace vrx_onepassword
