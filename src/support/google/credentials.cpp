/*
 * Turns configuration text into a credential, and a credential into the token source that suits
 * it. LoadCredentials lets the credential guard settle whether the text is JSON or a path, reads
 * the file if needed, and fills either Account or User by the document's type. NewTokenSource
 * relies on one of the two being set.
 */
#include "support/google/credentials.h"

#include <fmt/format.h>

#include <utility>

#include "base/json.h"
#include "support/credguard/credguard.h"

namespace google {
namespace {

// A member that must be a string when present; names the member, never its value.
base::Expected<std::string> StringMember(const base::Object& o, std::string_view key) {
  const base::Value* v = o.if_contains(key);
  // Absent and null both give an empty string, so the caller decides which members are required.
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) {
    return base::Errorf("invalid credentials JSON: {} is {}, not a string", key,
                        base::KindName(*v));
  }
  return std::string(v->get_string());
}

base::Expected<AuthorizedUser> ParseAuthorizedUser(const base::Object& o) {
  AuthorizedUser u;
  TRY_ASSIGN(u.ClientID, StringMember(o, "client_id"));
  TRY_ASSIGN(u.ClientSecret, StringMember(o, "client_secret"));
  TRY_ASSIGN(u.RefreshToken, StringMember(o, "refresh_token"));
  TRY_ASSIGN(u.TokenURI, StringMember(o, "token_uri"));
  // The pointers refer to u's own fields, and the first empty one is reported. token_uri is left
  // out because NewTokenSource has a default for it.
  for (const auto& [name, value] : {std::pair{"client_id", &u.ClientID},
                                    {"client_secret", &u.ClientSecret},
                                    {"refresh_token", &u.RefreshToken}}) {
    if (value->empty()) return base::Errorf("authorized_user credentials are missing {}", name);
  }
  return u;
}

}  // namespace

base::Expected<Credentials> LoadCredentials(std::string_view text) {
  TRY_ASSIGN(const credguard::ClientOption option, credguard::CredentialOption(text));
  std::string json = option.Value;
  // A path comes back only when the guard is not strict; in strict mode it has already read and
  // checked the file, and Value holds the JSON.
  if (option.From == credguard::ClientOption::Source::kFile) {
    base::Expected<std::string> bytes = credguard::ReadDocument(option.Value);
    if (!bytes) return base::Wrapf(std::move(bytes).error(), "reading credentials file: {}");
    json = std::move(*bytes);
  }
  base::Expected<base::Value> doc = base::ParseJSON(json);
  if (!doc) return base::Errorf("invalid credentials JSON: {}", doc.error().Text());
  if (!doc->is_object()) {
    return base::Errorf("invalid credentials JSON: expected an object, got {}",
                        base::KindName(*doc));
  }
  TRY_ASSIGN(const std::string type, StringMember(doc->get_object(), "type"));
  Credentials creds;
  if (type == "service_account") {
    // Parses the key from the text again rather than from doc, so json must still hold the whole
    // document here.
    TRY_ASSIGN(creds.Account, ParseServiceAccountKey(json));
  } else if (type == "authorized_user" && !option.ServiceAccountOnly) {
    TRY_ASSIGN(creds.User, ParseAuthorizedUser(doc->get_object()));
  } else if (type == "external_account" || type == "external_account_authorized_user") {
    // Workload identity runs a credential program or asks a token service that the document
    // names; neither is done here.
    return base::Errorf(
        "credentials of type {:?} (workload identity federation) are not supported: use a "
        "service-account key",
        type);
  } else {
    return base::Errorf("credentials of type {:?} are not supported", type);
  }
  return creds;
}

std::unique_ptr<TokenSource> NewTokenSource(const Credentials& creds,
                                            std::vector<std::string> scopes, std::string subject,
                                            net::HTTPClient& http) {
  // Without a User, Account is dereferenced untested, so a default-made Credentials must not be
  // passed in. Scopes and subject play no part for a user credential.
  if (creds.User) {
    const AuthorizedUser& u = *creds.User;
    return NewRefreshTokenSource(u.TokenURI.empty() ? std::string(kTokenURL) : u.TokenURI,
                                 u.ClientID, u.ClientSecret, u.RefreshToken, http);
  }
  const ServiceAccount& sa = *creds.Account;
  // An empty token_uri falls back to kTokenURL; the same URL is then passed in two places and must
  // stay identical in both.
  std::string url = sa.Key.TokenURI.empty() ? std::string(kTokenURL) : sa.Key.TokenURI;
  return NewServiceAccountSource(url, sa, std::move(subject), std::move(scopes), url, http);
}

}  // namespace google
