#include "support/mscloud/clouds.h"

#include <algorithm>

#include "base/strings.h"
#include "net/url.h"

namespace mscloud {

std::string GraphScope(std::string_view graphRoot) {
  if (const base::Expected<net::Url> u = net::Url::Parse(graphRoot); u) {
    std::string host = u->Host();
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (std::string_view national : kNationalGraphHosts) {
      if (host == national) return "https://" + host + "/.default";
    }
  }
  return "https://graph.microsoft.com/.default";
}

base::Expected<std::string> TokenURL(std::string_view loginOrigin, std::string_view tenant) {
  TRY_ASSIGN(const std::string segment, net::Segment(tenant));
  return std::string(loginOrigin) + "/" + segment + "/oauth2/v2.0/token";
}

}  // namespace mscloud
