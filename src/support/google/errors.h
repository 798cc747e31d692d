// How Google's APIs and token endpoint fail, as errors the adapters decide by: an answer other
// than 200 with the vendor's reason, a failed token mint, an assertion that could not be signed,
// a request that got no answer. A quoted answer is redacted of the secrets the caller names and
// of every credential shape vendorerr knows, so a token endpoint that echoes the refresh token
// or an API that repeats the bearer token never puts it on a log line.
#pragma once

#include <fmt/format.h>

#include <span>
#include <string>
#include <utility>

#include "base/error.h"

namespace google {

// Wraps err under a text formatted from args with the cause's text last, as in
// "failed to execute request %q: %v".
template <class... Args>
base::Error WrapLast(base::Error err, fmt::format_string<Args..., const std::string&> format,
                     Args&&... args) {
  std::string text = fmt::format(format, std::forward<Args>(args)..., err.Text());
  return base::Wrap(std::move(err), std::move(text));
}

// An answer other than 200, from an API or the token endpoint.
struct HTTPError : base::ErrorDetail {
  int StatusCode = 0;
  std::string URL;     // the request URL, query included (the token URL for token requests)
  std::string Body;    // whole, as it came: for deciding by, never for showing
  std::string Reason;  // the vendor's reason, possibly empty
};
// Marks a failed token mint; the failure itself is the error's cause.
struct TokenError : base::ErrorDetail {};
// Marks an assertion that could not be signed: retrying cannot help.
struct SigningError : base::ErrorDetail {};
// Marks a request that went out but got no answer (or a token request that did).
struct TransportError : base::ErrorDetail {};

template <class D>
base::Error Mark(base::Error err) {
  return err.WithDetail(std::make_shared<D>());
}

// The HTTPError of an answer, as an error whose text names status, reason, URL and body: reason
// and body redacted of the secrets, the body then cut to 512 bytes.
base::Error ParseHTTPError(int status, std::string url, std::string body,
                           std::span<const std::string> secrets = {});
// Worth retrying: rate limits and server errors (a 403 only for the vendor's rate-limit and
// back-end reasons), and requests that got no answer, unless cancelled or out of time.
bool IsTransientError(const base::Error& err);
bool IsCancellation(const base::Error& err);
// The token endpoint refused the grant itself (or it could not be signed): a new attempt with
// the same credentials cannot succeed. Rate limits, 408 and server errors are not refusals.
bool IsCredentialRefusal(const base::Error& err);

}  // namespace google
