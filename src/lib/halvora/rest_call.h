// RestCall: one typed REST call, the body of nearly every resource operation. It names the
// method, the path as segments (each escaped as exactly one segment; "", "." and ".." are
// refused before anything is sent), the query, the form or a raw body, the time limit of each
// attempt, an optional one-key wrapper to take the answer out of, and a prefix for its errors.
// It runs through the client's retrying path on a context that is never cancelled unless one
// is given.
//
//   return RestCall("GET", {"rules", GetOID()}).Query(std::move(q)).Get<DRRuleMap>(client());
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/expected.h"
#include "lib/halvora/dict.h"
#include "lib/halvora/rest_request.h"

namespace halvora {

class Client;

class RestCall {
 public:
  RestCall(std::string method, std::vector<std::string> segments);

  // Query values, sent in the URL; Query(key, value) adds one value to a key (repeated keys
  // are sent repeated, empty values as "key=").
  RestCall& Query(URLValues values);
  RestCall& Query(const std::string& key, std::string value);
  // A url-encoded form body; empty values are sent, and no values means no body.
  RestCall& Form(URLValues values);
  RestCall& Form(const std::string& key, std::string value);
  // A raw body with its content type ("application/json" when empty); wins over a form.
  RestCall& Body(std::string body, std::string contentType = {});
  RestCall& Timeout(base::Duration perAttempt);
  RestCall& Retries(int n);
  RestCall& Root(std::string urlRoot);
  RestCall& Context(base::Context ctx);
  // Sent as "x-idempotent-key" when not empty.
  RestCall& IdempotentKey(std::string key);
  // Set after the client's own headers, so they may replace any of them; an "Authorization"
  // of their own means a refusal is not met by a token refresh.
  RestCall& Headers(std::map<std::string, std::string> headers);
  // The answer is the object's member under key. Without it the result is empty, or the given
  // error where the platform's reply must carry it.
  RestCall& Unwrap(std::string key);
  RestCall& Unwrap(std::string key, base::Error whenMissing);
  // Errors read "<prefix>: <cause>" and keep the cause's identity.
  RestCall& ErrorPrefix(std::string prefix);

  const std::string& Method() const { return method_; }
  const std::vector<std::string>& Segments() const { return segments_; }
  // The escaped path, or why a segment is refused.
  base::Expected<std::string> Path() const;

  // Sends the call; a 200 answer goes to the target (read into a Dict and dropped when none).
  base::Expected<void> Send(Client& client, ResponseTarget target = nullptr) const;

  // Sends the call and decodes the answer (or its unwrapped member) into a T.
  template <class T>
  base::Expected<T> Get(Client& client) const {
    T out{};
    TRY(Send(client, Into(out)));
    return out;
  }

 private:
  base::Expected<void> send(Client& client, ResponseTarget target) const;

  std::string method_;
  std::vector<std::string> segments_;
  restRequest req_;
  std::optional<URLValues> query_;
  base::Context ctx_;
  std::optional<std::string> unwrapKey_;
  std::optional<base::Error> whenMissing_;
  std::string errorPrefix_;
};

}  // namespace halvora
