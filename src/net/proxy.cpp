/*
 * Chooses a proxy for a URL from environment variables. The target's scheme selects the variable;
 * an unset variable, a loopback host or a matching NO_PROXY entry ends the search with no proxy,
 * and only then is the value parsed. A malformed proxy value thus goes unreported for an excluded
 * host, whereas the separate check parses both variables regardless of target. The environment is
 * read afresh on each call.
 */
#include "net/proxy.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <cstdlib>

#include "base/strings.h"

namespace net {
namespace {

struct Setting {
  const char* Name = nullptr;  // the variable it came from
  std::string Value;
};

Setting env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    // An empty variable counts as unset, so an empty upper-case one still lets the lower-case one
    // apply.
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return {name, v};
  }
  return {};
}

base::Expected<Url> parseProxy(const Setting& s) {
  std::string value = s.Value;
  if (value.find("://") == std::string::npos) value = "http://" + value;
  auto proxy = Url::ParseAbsolute(value);
  if (!proxy) {
    // The text is built first because the next line moves the error out of proxy.
    std::string text = fmt::format("invalid proxy URL in {}: {}", s.Name, proxy.error().Text());
    return base::Wrap(std::move(proxy).error(), std::move(text));
  }
  return proxy;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isLoopback(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(host, ec);
  return !ec && ip.is_loopback();
}

// One NO_PROXY entry against the target's host and port.
bool excludedBy(std::string_view entry, const std::string& host, uint16_t port) {
  if (entry == "*") return true;
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  if (entry.find('/') != std::string_view::npos) {
    auto addr = ip::make_address(host, ec);
    if (ec) return false;
    if (addr.is_v4()) {
      auto net = ip::make_network_v4(entry, ec);
      return !ec &&
             ip::make_network_v4(addr.to_v4(), net.prefix_length()).canonical() == net.canonical();
    }
    auto net = ip::make_network_v6(entry, ec);
    return !ec &&
           ip::make_network_v6(addr.to_v6(), net.prefix_length()).canonical() == net.canonical();
  }
  // An optional ":port" (an IPv6 literal must then be in brackets).
  std::string_view name = entry;
  std::string_view entryPort;
  if (!name.empty() && name.front() == '[') {
    size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 < name.size() && name[close + 1] == ':') entryPort = name.substr(close + 2);
    name = name.substr(1, close - 1);
  } else if (size_t colon = name.rfind(':');
             colon != std::string_view::npos && name.find(':') == colon) {
    // Reached only with a single colon: "example.com:8443" splits, while a bare "::1" stays whole
    // as a name.
    entryPort = name.substr(colon + 1);
    name = name.substr(0, colon);
  }
  if (!entryPort.empty() && entryPort != std::to_string(port)) return false;
  std::string n = base::ToLower(name);
  if (!n.empty() && n.front() == '.') n.erase(0, 1);
  if (n.empty()) return false;
  if (host == n) return true;
  // The character before the suffix must be a dot: "example.com" matches "api.example.com" but not
  // "notexample.com".
  return host.size() > n.size() && host.compare(host.size() - n.size(), n.size(), n) == 0 &&
         host[host.size() - n.size() - 1] == '.';
}

}  // namespace

base::Expected<std::optional<Url>> ProxyFromEnvironment(const Url& target) {
  const std::string& scheme = target.Scheme();
  Setting setting;
  if (scheme == "https" || scheme == "wss") {
    setting = env("HTTPS_PROXY", "https_proxy");
  } else if (scheme == "http" || scheme == "ws") {
    setting = env("HTTP_PROXY", "http_proxy");
  }
  if (setting.Value.empty() || target.Host().empty() || isLoopback(target.Host())) {
    return std::nullopt;
  }

  const std::string noProxy = env("NO_PROXY", "no_proxy").Value;
  // A view into noProxy, which has to stay alive through the loop.
  std::string_view rest = noProxy;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view entry = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (!entry.empty() && excludedBy(entry, target.Host(), target.Port())) return std::nullopt;
  }

  TRY_ASSIGN(Url proxy, parseProxy(setting));
  return proxy;
}

base::Expected<void> CheckProxyEnvironment() {
  for (const Setting& s : {env("HTTPS_PROXY", "https_proxy"), env("HTTP_PROXY", "http_proxy")}) {
    if (!s.Value.empty()) TRY(parseProxy(s));
  }
  return {};
}

}  // namespace net
