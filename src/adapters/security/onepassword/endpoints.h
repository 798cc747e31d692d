// Where each API of an account's region lives, and how a configured endpoint resolves to the
// base URL that requests go to.
#pragma once

#include <map>
#include <string>

#include "adapters/security/onepassword/onepassword.h"
#include "base/expected.h"

namespace vrx_onepassword {

// Region key to base URL (scheme and host, no path).
const std::map<std::string, std::string>& LegacyRegions();
const std::map<std::string, std::string>& V3Regions();

// The Events API v3 base URL for a region key or an https:// base URL; a URL equal to a
// region's legacy events host selects that region's API host.
base::Expected<std::string> V3BaseURL(const std::string& endpoint);
// The base URL for the mode: legacy takes an https:// URL as it is, or a region key.
base::Expected<std::string> ResolveEndpoint(const std::string& endpoint, APIMode mode);

}  // namespace vrx_onepassword
