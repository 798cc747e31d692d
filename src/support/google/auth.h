// How the Google Cloud adapters reach their API and authorise what they send: the API's root
// (its real host, or the emulator that the API's variable names, spoken to over plain HTTP),
// and a bearer token from the configured credential, the environment's default credential or
// none at all. Requests that fail come back as HTTPError, redacted of every secret in play.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/expected.h"
#include "net/http_client.h"
#include "support/google/credentials.h"
#include "support/google/token_source.h"

namespace google {

// An API's root URL without a trailing slash. Emulated when the variable is set: its value is
// "host:port" (plain HTTP) or a URL with its scheme.
struct Endpoint {
  std::string Root;
  bool Emulated = false;
};
Endpoint ResolveEndpoint(std::string_view emulatorVariable, std::string_view realRoot);

// How a Cloud API's HTTP client is set: redirects followed only within the API's origin.
net::HTTPClientOptions APIClientOptions();

class Authorizer {
 public:
  // creds: "-" for no authentication; empty for the environment's default credential
  // (GOOGLE_APPLICATION_CREDENTIALS, then the well-known file that the gcloud tool writes,
  // then the metadata server), or none against an emulator; otherwise a credential's JSON or
  // its file's path, through the credential guard.
  static base::Expected<std::unique_ptr<Authorizer>> New(std::string_view creds,
                                                         std::vector<std::string> scopes,
                                                         bool emulated, net::HTTPClient& http);

  // Sends the request, with a bearer token when authorising; a 401 is answered by one repeat
  // with a new token. A 2xx answer is returned; any other is an HTTPError. body.OnResponse,
  // when set, sees the head of the answer that is kept.
  base::Expected<net::HTTPResponse> Do(const base::Context& ctx, const net::HTTPRequest& req,
                                       const net::BodyOptions& body = {});

  bool Authorising() const { return ts_ != nullptr; }
  std::vector<std::string> Secrets() const;

 private:
  explicit Authorizer(net::HTTPClient& http) : http_(http) {}
  base::Expected<net::HTTPResponse> once(const base::Context& ctx, net::HTTPRequest req,
                                         const net::BodyOptions& body, const std::string& token);

  Credentials creds_;  // the token source refers to it
  std::unique_ptr<TokenSource> ts_;
  net::HTTPClient& http_;
};

// A transport failure after the answer's head had arrived: the body was cut short.
struct BodyCutError : base::ErrorDetail {};

}  // namespace google
