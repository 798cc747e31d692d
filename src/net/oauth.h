// The OAuth 2.0 client-credentials grant: one form POST to a token endpoint, and the access
// token it answers with. The caller's client decides redirects; a token request should be
// made with redirects returned, so that the secret is never posted anywhere else.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/expected.h"
#include "net/http_client.h"

namespace net {

struct ClientCredentials {
  std::string TokenURL;
  std::string ClientID;
  std::string ClientSecret;
  std::vector<std::string> Scopes;  // sent space-separated as "scope" when not empty
  std::vector<std::pair<std::string, std::string>> Params;  // further form parameters
};

struct OAuthToken {
  std::string AccessToken;
  std::string TokenType;
  base::SysTime Expiry{};  // zero when the endpoint named no lifetime

  // Present and more than ten seconds from its expiry, so that a request does not set out
  // with a token that lapses on the way.
  bool Valid(base::SysTime now) const;
};

// Detail of a token endpoint's refusal: its status and the OAuth error code, when it gave one.
struct OAuthError : base::ErrorDetail {
  int Status = 0;
  std::string StatusLine;
  std::string Code;
  std::string RetryAfter;  // the answer's Retry-After header, as sent
};

// Posts the grant and reads the token. A status other than 2xx fails with an error carrying
// an OAuthError (kStatus); its text names the status, the code and the description, never
// the request. expires_in is read as a number or as a numeric text.
base::Expected<OAuthToken> FetchClientCredentialsToken(const base::Context& ctx, HTTPClient& client,
                                                       const ClientCredentials& creds);

}  // namespace net
