// The little URL handling the client needs: the websocket URL it dials and the proxy URL it
// tunnels through, split into their parts.
#pragma once

#include <string>
#include <string_view>

#include "base/expected.h"

namespace vrxclient {

struct URLParts {
  std::string Scheme;  // lower case
  std::string UserInfo;
  bool HasUserInfo = false;
  std::string Host;    // without brackets for IPv6
  std::string Port;    // empty when not given
  std::string Target;  // path and query, "/" when empty

  // host:port as dialled, IPv6 hosts in brackets.
  std::string HostPort(std::string_view defaultPort) const;
};

// Splits an absolute URL "scheme://[user@]host[:port][/path][?query]".
base::Expected<URLParts> ParseURL(std::string_view url);

}  // namespace vrxclient
