// Google credentials as the Google adapters are given them: configuration text that is the
// JSON of a credential or the path of a file holding it, checked by the credential guard
// (strict mode admits only a plain service-account key), and the token source that each kind
// of credential calls for.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "net/http_client.h"
#include "support/google/service_account.h"
#include "support/google/token_source.h"

namespace google {

// Where a credential without its own token_uri gets its tokens.
inline constexpr std::string_view kTokenURL = "https://oauth2.googleapis.com/token";

// An OAuth client's refresh token for a user ("authorized_user").
struct AuthorizedUser {
  std::string ClientID, ClientSecret, RefreshToken, TokenURI;
};

// One of the two, by the document's "type".
struct Credentials {
  std::optional<ServiceAccount> Account;
  std::optional<AuthorizedUser> User;
};

// The credential the text gives, inline or in a file (at most 262144 bytes). Any type other
// than "service_account" and "authorized_user" is refused naming it; errors never quote the
// document, which holds a private key or a refresh token.
base::Expected<Credentials> LoadCredentials(std::string_view text);

// The credential's token source: a service account's signed assertion for the scopes (and the
// subject it acts for, when not empty), or the user's refresh token, at the credential's
// token_uri or kTokenURL. The credentials must outlive the source.
std::unique_ptr<TokenSource> NewTokenSource(const Credentials& creds,
                                            std::vector<std::string> scopes, std::string subject,
                                            net::HTTPClient& http);

}  // namespace google
