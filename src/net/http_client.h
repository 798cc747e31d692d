// The one HTTP client. Each user makes its own with the settings it needs (limits, proxy,
// redirects, HTTP version, trust); a client reuses its connections and may be used from many
// threads at once. Requests wait under a base::Context: cancelling it or passing its deadline
// ends the request at once, also while the body is being streamed.
//
// Two promises hold whatever the settings: the path is sent exactly as given (no dot-segment
// removal or re-escaping), and nothing that may be a credential follows a redirect to another
// origin: such a hop carries only the plain content-negotiation fields (every other header,
// Authorization, Cookie and any key header included, is dropped), and a request body is never
// sent there (a 307 or 308 to another origin that would resend one fails the request instead).
//
// Errors: kTimeout when the context's deadline or the client's Timeout passes, kCancelled
// when the context is cancelled, kCertificate when the server's certificate or host name does
// not verify, kInvalid for a request that cannot be sent (bad URL), kOther for transport
// failures. A response with any status is a success: the caller judges the status.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/expected.h"
#include "net/http_headers.h"
#include "net/tls.h"
#include "net/url.h"

namespace net {

// Fills buf with up to max bytes of a request body; 0 once the body has ended.
using BodyReader = std::function<base::Expected<size_t>(char* buf, size_t max)>;

struct HTTPRequest {
  std::string Method = "GET";  // any method; sent as given
  std::string URL;
  HeaderList Headers;
  // Sent when not empty, or when SendEmptyBody is set (a POST of Content-Length: 0). Any
  // method may carry a body. No Content-Type is added: set it in Headers.
  std::string Body;
  bool SendEmptyBody = false;
  // When set, the body is read from here as it is sent, its length unstated (chunked on
  // HTTP/1.1), and Body is ignored. A reader's error ends the request with it. Such a body is
  // sent once: a redirect that would send it again fails the request.
  BodyReader BodyStream;
};

struct HTTPResponse {
  int Status = 0;
  // "404 Not Found": the code and the server's reason phrase, or the standard phrase for the
  // code when the server gives none (HTTP/2 never does).
  std::string StatusLine;
  HeaderList Headers;      // the final response's fields, repeated names kept, in order
  std::string Body;        // empty when streamed
  bool Truncated = false;  // the body was cut at BodyLimit
  std::string URL;         // the URL that answered (after followed redirects)
};

enum class ProxyMode {
  kEnvironment,  // HTTPS_PROXY / HTTP_PROXY / NO_PROXY, as net/proxy.h reads them
  kOff,
};

enum class RedirectMode {
  kFollow,  // up to 10 hops; 301/302/303 turn into GET without a body (RedirectsBecomeGet),
            // 307/308 keep both
  kReturn,  // a 3xx response is returned to the caller as it is
  // Followed as kFollow within the request's origin while VetRedirect (when set) agrees; a
  // redirect to another origin fails the request with ErrCrossOriginRedirect.
  kVet,
};

// A redirect that left the origin of the request under RedirectMode::kVet, or one that would
// have resent the request body to another origin under kFollow.
inline constexpr base::ErrorId ErrCrossOriginRedirect{"redirect to another origin refused",
                                                      base::ErrorKind::kInvalid};

// Which step of an exchange failed, attached to the errors of a failed transport
// (Error::As<TransportFailure>()), for callers that describe a failure without quoting it.
enum class TransportStep {
  kOther,
  kLookup,
  kConnect,
  kTLSHandshake,
  kSend,
  kReceive,
  kClosedEarly
};
struct TransportFailure final : base::ErrorDetail {
  explicit TransportFailure(TransportStep step) : Step(step) {}
  TransportStep Step;
};

struct HTTPClientOptions {
  base::Duration Timeout{0};      // whole request, body included; 0 for none
  base::Duration DialTimeout{0};  // TCP connect and TLS handshake; 0 for the library's
  ProxyMode Proxy = ProxyMode::kEnvironment;
  RedirectMode Redirects = RedirectMode::kFollow;
  // For kVet, asked only for a redirect within the origin: given the URL that answered with a
  // redirect, the next URL and the number of hops made so far; true follows, false returns the
  // redirect response, an error fails the request with that error. Unset follows.
  std::function<base::Expected<bool>(const Url& from, const Url& to, int hops)> VetRedirect;
  // A 301, 302 or 303 answering a method other than GET or HEAD is followed as a GET without
  // the body, as browsers do. Off, such a redirect is returned as it is, for uploads whose
  // answer must be their own rather than that of a GET elsewhere.
  bool RedirectsBecomeGet = true;
  bool HTTP11Only = false;  // otherwise HTTP/2 is used where the server offers it
  TLSClientConfig TLS;
};

// How the body of a response is taken.
struct BodyOptions {
  // The body is read up to this many bytes; the rest is dropped and Truncated set.
  size_t Limit = std::numeric_limits<size_t>::max();
  // When set, the body is handed over piece by piece instead of kept. OnResponse (if set)
  // sees the status and headers first. An error from either ends the request with it.
  std::function<base::Expected<void>(const HTTPResponse& head)> OnResponse;
  std::function<base::Expected<void>(std::string_view piece)> OnData;
};

class HTTPClient {
 public:
  explicit HTTPClient(HTTPClientOptions options = {});
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends the request and reads the whole answer.
  base::Expected<HTTPResponse> Do(const base::Context& ctx, const HTTPRequest& request);
  base::Expected<HTTPResponse> Do(const base::Context& ctx, const HTTPRequest& request,
                                  const BodyOptions& body);

  // Drops the connections kept for reuse.
  void CloseIdleConnections();

  const HTTPClientOptions& Options() const { return options_; }

 private:
  struct Shared;
  HTTPClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace net
