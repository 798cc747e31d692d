// The organization address, and the links that may be followed from it.
#include <set>

#include "adapters/identity/okta/okta_page.h"
#include "base/strings.h"

namespace vrx_okta {
namespace {

inline constexpr base::ErrorId errInvalidEndpoint{"invalid okta endpoint",
                                                  base::ErrorKind::kInvalid};
constexpr std::string_view kLogsPath = "/api/v1/logs";

// A scheme with no authority and a path that is not absolute ("https:elsewhere").
bool opaque(const net::Url& u) {
  return !u.Scheme().empty() && !u.HasAuthority() && !u.Path().empty() && u.Path()[0] != '/';
}

std::string hostName(const net::Url& u) {
  std::string h = base::ToLower(u.Host());
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

// The scheme, "://" and the host with its port as written.
std::string target(const net::Url& u) {
  std::string host = u.Host().find(':') != std::string::npos ? "[" + u.Host() + "]" : u.Host();
  if (!u.PortText().empty()) host += ":" + u.PortText();
  return base::ToLower(u.Scheme()) + "://" + host;
}

}  // namespace

base::Expected<net::Url> OktaEndpoint(std::string_view configured) {
  auto u = net::Url::Parse(configured);
  if (!u || u->Host().empty() || u->HasUserInfo() || u->HasQuery() || !u->Fragment().empty() ||
      configured.find('#') != std::string_view::npos || (!u->Path().empty() && u->Path() != "/") ||
      (u->Scheme() != "https" && u->Scheme() != "http")) {
    return base::Error(errInvalidEndpoint);
  }
  std::string text = u->Scheme() + "://" +
                     (u->Host().find(':') != std::string::npos ? "[" + u->Host() + "]" : u->Host());
  if (!u->PortText().empty()) text += ":" + u->PortText();
  text += kLogsPath;
  auto out = net::Url::Parse(text);
  if (!out) return base::Error(errInvalidEndpoint);
  return *out;
}

std::string CanonicalHost(const net::Url& u) {
  std::string host = hostName(u);
  std::string port = u.PortText();
  const std::string scheme = base::ToLower(u.Scheme());
  if ((port == "443" && scheme == "https") || (port == "80" && scheme == "http")) port.clear();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + port;
}

std::optional<PageReason> ValidateContinuation(const net::Url& endpoint, std::string_view link) {
  auto u = net::Url::Parse(link);
  if (!u || u->HasUserInfo() || link.find('#') != std::string_view::npos || opaque(*u)) {
    return kReasonLinkInvalid;
  }
  if (u->Host().empty() || CanonicalHost(*u) != CanonicalHost(endpoint)) return kReasonLinkHost;
  if (!base::EqualFold(u->Scheme(), endpoint.Scheme()) || u->Path() != kLogsPath) {
    return kReasonLinkInvalid;
  }
  auto query = net::ParseQuery(u->Query());
  if (!query || query->count("until") != 0) return kReasonLinkInvalid;
  if (auto it = query->find("sortOrder"); it != query->end() && !it->second.empty() &&
                                          !it->second.front().empty() &&
                                          it->second.front() != "ASCENDING") {
    return kReasonLinkInvalid;
  }
  static const std::set<std::string> kCredentialNames = {"token", "apikey", "api_key",
                                                         "access_token", "authorization"};
  for (const auto& [name, values] : *query) {
    if (kCredentialNames.count(base::ToLower(name)) != 0) return kReasonLinkInvalid;
  }
  return std::nullopt;
}

std::pair<PageReason, std::string> RedirectDetail(const net::Url& endpoint, const net::Url& request,
                                                  const net::HTTPResponse& response) {
  auto location = response.Headers.Get("Location");
  std::optional<net::Url> loc;
  if (location) {
    if (auto r = request.Resolve(*location)) loc = *r;
  }
  if (!loc || loc->Host().empty()) {
    return {kReasonStatus, "redirect without a usable target refused"};
  }
  const std::string to = target(*loc);
  if (CanonicalHost(*loc) != CanonicalHost(endpoint)) {
    return {kReasonRedirectOtherHost,
            "redirect to another host, " + to +
                ", refused; redirects are never followed, set the adapter URL to the Okta "
                "organization address"};
  }
  if (base::EqualFold(loc->Scheme(), "https") && (!base::EqualFold(endpoint.Scheme(), "https") ||
                                                  !base::EqualFold(loc->Host(), endpoint.Host()))) {
    return {kReasonRedirectSameHost, "redirect to " + to +
                                         " (same host) refused; redirects are never followed, "
                                         "set the adapter URL to " +
                                         to};
  }
  if (base::EqualFold(loc->Scheme(), endpoint.Scheme())) {
    return {kReasonRedirectSameHost,
            "redirect to another page on the same host refused; redirects are never followed, "
            "is the adapter URL the Okta organization address?"};
  }
  return {kReasonRedirectSameHost,
          "redirect to " + to +
              " (same host) refused; redirects are never followed, set the adapter URL to the "
              "Okta organization address"};
}

}  // namespace vrx_okta
