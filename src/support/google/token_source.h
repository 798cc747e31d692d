// One OAuth access token from Google's token endpoint and how to renew it (a refresh-token
// grant or a signed service-account assertion), and the authorised GET that Google's REST
// clients share. The token is cached and renewed by one request at a time, without a lock held
// across it. Nothing here retries beyond one new token after a 401, logs or starts a thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/expected.h"
#include "net/http_client.h"
#include "net/url.h"
#include "support/google/service_account.h"
#include "support/polling/token_cache.h"

namespace google {

class TokenSource {
 public:
  // The form fields of one token request; none for the metadata server, which is asked with a
  // plain GET.
  using Grant = std::function<base::Expected<net::Values>(const base::Context& ctx)>;
  // secrets: what the grant carries that a quoted answer must never show.
  TokenSource(std::string name, std::string tokenURL, Grant grant, std::vector<std::string> secrets,
              net::HTTPClient& http);

  // The held token while it is more than 2 minutes from its expiry, unless force; otherwise a
  // new one. A failure (marked TokenError) keeps the held token.
  base::Expected<std::string> Token(const base::Context& ctx, bool force);
  // A new token unless the held one is no longer `stale` (another caller renewed it already).
  base::Expected<std::string> Renew(const base::Context& ctx, const std::string& stale);
  // The grant's secrets and the tokens handed out lately, for redacting what vendors answer.
  std::vector<std::string> Secrets() const;
  const std::string& Name() const { return name_; }
  void Close() { http_.CloseIdleConnections(); }

 private:
  base::Expected<polling::MintedToken> mint(const base::Context& ctx);
  base::Expected<std::string> marked(base::Expected<std::string> token);

  std::string name_;
  std::string tokenURL_;
  Grant grant_;
  const std::vector<std::string> secrets_;
  net::HTTPClient& http_;
  polling::TokenCache cache_;
  mutable std::mutex mu_;
  std::string issued_[2];  // the latest token handed out, then the one before
};

std::unique_ptr<TokenSource> NewRefreshTokenSource(std::string tokenURL, std::string clientID,
                                                   std::string clientSecret,
                                                   std::string refreshToken, net::HTTPClient& http);
// The instance's own account, from the metadata server at tokenURL (a GET with the header that
// the server requires of every request).
std::unique_ptr<TokenSource> NewMetadataSource(std::string tokenURL, net::HTTPClient& http);
// sa must outlive the source.
std::unique_ptr<TokenSource> NewServiceAccountSource(std::string tokenURL, const ServiceAccount& sa,
                                                     std::string subject,
                                                     std::vector<std::string> scopes,
                                                     std::string audience, net::HTTPClient& http);

// GET with a bearer token from ts; the body of a 200, else an HTTPError redacted of ts's
// secrets. A 401 is answered by one repeat with a newly minted token. http should keep
// redirects within the origin (RedirectMode::kVet): an answer from elsewhere is no API's.
base::Expected<std::string> AuthorizedGet(const base::Context& ctx, net::HTTPClient& http,
                                          TokenSource& ts, const std::string& url);

}  // namespace google
