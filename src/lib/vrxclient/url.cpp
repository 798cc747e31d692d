#include "lib/vrxclient/url.h"

#include <algorithm>
#include <cctype>

namespace vrxclient {
namespace {

// The URL as an error may show it: a proxy URL's user information (its password) is left out,
// since a URL that fails to parse is reported and logged.
std::string forError(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  return std::string(url.substr(0, start)) + "xxxxx" + std::string(url.substr(at));
}

}  // namespace

std::string URLParts::HostPort(std::string_view defaultPort) const {
  const std::string host = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  return host + ":" + std::string(Port.empty() ? defaultPort : Port);
}

base::Expected<URLParts> ParseURL(std::string_view url) {
  URLParts u;
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) {
    return base::Errorf("parse \"{}\": missing scheme", forError(url));
  }
  for (const char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return base::Errorf("parse \"{}\": invalid scheme", forError(url));
    }
    u.Scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  std::string_view rest = url.substr(colon + 3);
  const size_t end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, end);
  std::string_view target = rest.substr(end);
  if (const size_t hash = target.find('#'); hash != std::string_view::npos) {
    target = target.substr(0, hash);
  }
  u.Target = target.empty() ? "/" : std::string(target);
  if (!target.empty() && target.front() == '?') u.Target = "/" + u.Target;
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.HasUserInfo = true;
    u.UserInfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return base::Errorf("parse \"{}\": missing ']' in host", forError(url));
    }
    u.Host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::Errorf("parse \"{}\": invalid port", forError(url));
      port = after.substr(1);
    }
  } else if (const size_t c = authority.rfind(':'); c != std::string_view::npos) {
    u.Host = std::string(authority.substr(0, c));
    port = authority.substr(c + 1);
  } else {
    u.Host = std::string(authority);
  }
  if (!std::all_of(port.begin(), port.end(),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
      port.size() > 5) {
    return base::Errorf("parse \"{}\": invalid port \":{}\" after host", forError(url), port);
  }
  u.Port = std::string(port);
  return u;
}

}  // namespace vrxclient
