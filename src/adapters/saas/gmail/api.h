// The HTTP side of the Gmail adapter: the OAuth token source of one mailbox (a refresh-token
// grant or a signed service-account assertion), the authorised request path that the Gmail and
// directory clients share, the Gmail REST client of one mailbox, and the failure records and
// classification that the collectors decide by. Nothing here retries beyond one new token after
// a 401, logs or starts a thread.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/expected.h"
#include "net/http_client.h"
#include "net/jwt.h"
#include "net/url.h"

namespace vrx_gmail {

// Wraps err under a text formatted from args with the cause's text last, as in
// "failed to execute request %q: %v".
template <class... Args>
base::Error WrapLast(base::Error err, fmt::format_string<Args..., const std::string&> format,
                     Args&&... args) {
  std::string text = fmt::format(format, std::forward<Args>(args)..., err.Text());
  return base::Wrap(std::move(err), std::move(text));
}

// An answer other than 200, from the API or the token endpoint.
struct HTTPError : base::ErrorDetail {
  int StatusCode = 0;
  std::string URL;     // the request URL, query included (the token URL for token requests)
  std::string Body;    // whole
  std::string Reason;  // the vendor's reason, possibly empty
};
// Marks a failed token mint; the failure itself is the error's cause.
struct TokenError : base::ErrorDetail {};
// Marks an assertion that could not be signed: retrying cannot help.
struct SigningError : base::ErrorDetail {};
// Marks a request that went out but got no answer (or a token request that did).
struct TransportError : base::ErrorDetail {};

// The HTTPError of an answer, as an error whose text names status, reason, URL and body (the
// body cut to 512 bytes in the text only).
base::Error ParseHTTPError(int status, std::string url, std::string body);
// Worth retrying: rate limits and server errors (a 403 only for the vendor's rate-limit and
// back-end reasons), and requests that got no answer, unless cancelled or out of time.
bool IsTransientError(const base::Error& err);
bool IsCancellation(const base::Error& err);
// The token endpoint refused the grant itself (or it could not be signed): a new attempt with the
// same credentials cannot succeed. Rate limits, 408 and server errors are not refusals.
bool IsCredentialRefusal(const base::Error& err);

struct ServiceAccountKey {
  std::string Type, ProjectID, PrivateKeyID, PrivateKey, ClientEmail, ClientID, TokenURI;
};
struct ServiceAccount {
  ServiceAccountKey Key;
  net::RSAPrivateKey RSA;
};
base::Expected<ServiceAccount> ParseServiceAccountKey(std::string_view json);
// The compact RS256 assertion of the key's identity for subject (none when empty).
base::Expected<std::string> SignServiceAccountAssertion(const ServiceAccount& sa,
                                                        const std::string& subject,
                                                        const std::vector<std::string>& scopes,
                                                        const std::string& audience,
                                                        base::SysTime now);

// One OAuth access token and how to renew it. Callers of one source wait for one mint.
class TokenSource {
 public:
  // The form fields of one token request.
  using Grant = std::function<base::Expected<net::Values>(const base::Context& ctx)>;
  TokenSource(std::string name, std::string tokenURL, Grant grant, net::HTTPClient& http)
      : name_(std::move(name)),
        tokenURL_(std::move(tokenURL)),
        grant_(std::move(grant)),
        http_(http) {}

  // The held token while it is more than 2 minutes from its expiry, unless force; otherwise a
  // new one. A failure (marked TokenError) keeps the held token.
  base::Expected<std::string> Token(const base::Context& ctx, bool force);
  const std::string& Name() const { return name_; }
  void Close() { http_.CloseIdleConnections(); }

 private:
  base::Expected<void> mint(const base::Context& ctx);

  std::string name_;
  std::string tokenURL_;
  Grant grant_;
  net::HTTPClient& http_;
  std::mutex mu_;  // held for the whole of Token, minting included
  std::string token_;
  base::SysTime expiry_{};
};

std::unique_ptr<TokenSource> NewRefreshTokenSource(std::string tokenURL, std::string clientID,
                                                   std::string clientSecret,
                                                   std::string refreshToken, net::HTTPClient& http);
// sa must outlive the source.
std::unique_ptr<TokenSource> NewServiceAccountSource(std::string tokenURL, const ServiceAccount& sa,
                                                     std::string subject,
                                                     std::vector<std::string> scopes,
                                                     std::string audience, net::HTTPClient& http);

// GET with a bearer token from ts; the body of a 200, else an HTTPError. A 401 is answered by
// one repeat with a newly minted token.
base::Expected<std::string> AuthorizedGet(const base::Context& ctx, net::HTTPClient& http,
                                          TokenSource& ts, const std::string& url);

struct ListMessagesParams {
  std::string Query, PageToken;
  int64_t MaxResults = 0;
  bool IncludeSpamTrash = false;
  std::vector<std::string> LabelIDs;
};
struct ListHistoryParams {
  std::string StartHistoryID, PageToken;
  int64_t MaxResults = 0;
  std::vector<std::string> HistoryTypes;
  std::string LabelID;
};
struct MessageRef {
  std::string ID, ThreadID;
};
struct ListMessagesResponse {
  std::vector<MessageRef> Messages;
  std::string NextPageToken;
};
// An empty (or blank) body is an empty page; "invalid list JSON: %v" otherwise.
base::Expected<ListMessagesResponse> ParseListMessages(std::string_view body);

// The Gmail REST client of one mailbox; every call is one GET and returns the answer's body.
class GmailClient {
 public:
  GmailClient(std::string baseURL, std::string userID, TokenSource& ts, net::HTTPClient& http)
      : baseURL_(std::move(baseURL)), userID_(std::move(userID)), ts_(ts), http_(http) {}

  base::Expected<std::string> ListMessages(const base::Context& ctx, const ListMessagesParams& p);
  base::Expected<std::string> GetMessage(const base::Context& ctx, const std::string& id,
                                         const std::string& format,
                                         const std::vector<std::string>& metadataHeaders);
  base::Expected<std::string> GetProfile(const base::Context& ctx);
  base::Expected<std::string> ListHistory(const base::Context& ctx, const ListHistoryParams& p);

  base::Expected<std::string> ListFilters(const base::Context& ctx);
  base::Expected<std::string> ListForwardingAddresses(const base::Context& ctx);
  base::Expected<std::string> GetAutoForwarding(const base::Context& ctx);
  base::Expected<std::string> ListSendAs(const base::Context& ctx);
  base::Expected<std::string> ListDelegates(const base::Context& ctx);
  base::Expected<std::string> GetImap(const base::Context& ctx);
  base::Expected<std::string> GetPop(const base::Context& ctx);
  base::Expected<std::string> GetVacation(const base::Context& ctx);

 private:
  // baseURL/gmail/v1/users/<user>/<rest>, each value of rest one escaped segment.
  base::Expected<std::string> userURL(std::initializer_list<std::string_view> rest) const;
  base::Expected<std::string> get(const base::Context& ctx,
                                  std::initializer_list<std::string_view> rest,
                                  const net::Values& query = {});

  std::string baseURL_;
  std::string userID_;
  TokenSource& ts_;
  net::HTTPClient& http_;
};

}  // namespace vrx_gmail
