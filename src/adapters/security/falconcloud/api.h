// The vendor's API as the falconcloud adapter uses it: the token request that also tells the
// tenant's cloud, its revocation, the stream listing and the session refresh, with the pacing
// that the answers' rate-limit figure asks for. Hosts come from one table of the vendor's
// clouds.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/expected.h"
#include "base/json.h"
#include "net/http_client.h"
#include "support/polling/token_cache.h"

namespace vrx_falconcloud {

// Where the API is: the host asked first, and each cloud's host by its normalized name.
struct Endpoints {
  std::string Scheme = "https";
  std::string DefaultHost;
  std::map<std::string, std::string> Clouds;
};
// The vendor's published hosts.
const Endpoints& VendorEndpoints();

// The cloud's host by its name, trimmed, without hyphens and in lower case.
base::Expected<std::string> CloudHost(const Endpoints& e, std::string_view name);

struct Credentials {
  std::string ClientID, ClientSecret;
};

class EventStreams {
 public:
  // Finds the tenant's cloud from a token request to the default host, revokes that token,
  // and readies a client for the cloud found.
  static base::Expected<std::unique_ptr<EventStreams>> New(const base::Context& ctx,
                                                           Credentials creds,
                                                           const Endpoints& endpoints);

  struct Listing {
    std::vector<base::Object> Resources;  // stream descriptors
    std::optional<base::Error> APIErr;    // from the answer's errors list
  };
  // The streams available to appId.
  base::Expected<Listing> ListStreams(const base::Context& ctx, const std::string& appId);
  base::Expected<void> Refresh(const base::Context& ctx, const std::string& appId,
                               int64_t partition);
  const std::string& Host() const { return host_; }
  void CloseIdleConnections() { http_.CloseIdleConnections(); }

  // "API Error <id>: <message>" for each entry of an errors list; none for an empty one.
  static std::optional<base::Error> APIError(const base::Value* errors);

 private:
  EventStreams(Credentials creds, std::string scheme, std::string host);
  base::Expected<net::HTTPResponse> send(const base::Context& ctx, net::HTTPRequest req);
  base::Expected<polling::MintedToken> mint(const base::Context& ctx);
  std::string redacted(const std::string& text) const;

  Credentials creds_;
  std::string scheme_, host_;
  net::HTTPClient http_;
  std::atomic<int64_t> remaining_{-1};
  polling::TokenCache tokens_;
};

}  // namespace vrx_falconcloud
