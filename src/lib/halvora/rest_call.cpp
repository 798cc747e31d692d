/*
 * Collects the parts of one REST call and turns them into a restRequest when it is sent. The
 * setters change the object and return it, so calls chain. Send puts the error prefix around send,
 * which builds the path and query, installs the response target and runs Client::reliableRequest.
 * Sending works on a copy of the request, so it leaves the collected parts as they were.
 */
#include "lib/halvora/rest_call.h"

#include "lib/halvora/client.h"
#include "net/url.h"

namespace halvora {

RestCall::RestCall(std::string method, std::vector<std::string> segments)
    : method_(std::move(method)), segments_(std::move(segments)), req_(makeDefaultRequest()) {}

RestCall& RestCall::Query(URLValues values) {
  // Replaces the values collected so far, while the overload with a key appends to them.
  query_ = std::move(values);
  return *this;
}

RestCall& RestCall::Query(const std::string& key, std::string value) {
  if (!query_) query_.emplace();
  (*query_)[key].push_back(std::move(value));
  return *this;
}

RestCall& RestCall::Form(URLValues values) {
  // Client::request would take an empty map as a form and send an empty body with a form content
  // type, hence the reset.
  if (values.empty()) {
    req_.urlValues.reset();
  } else {
    req_.urlValues = std::move(values);
  }
  return *this;
}

RestCall& RestCall::Form(const std::string& key, std::string value) {
  if (!req_.urlValues) req_.urlValues.emplace();
  (*req_.urlValues)[key].push_back(std::move(value));
  return *this;
}

RestCall& RestCall::Body(std::string body, std::string contentType) {
  req_.rawBody = std::move(body);
  req_.contentType = std::move(contentType);
  return *this;
}

RestCall& RestCall::Timeout(base::Duration perAttempt) {
  req_.timeout = perAttempt;
  return *this;
}

RestCall& RestCall::Retries(int n) {
  req_.nRetries = n;
  return *this;
}

RestCall& RestCall::Root(std::string urlRoot) {
  req_.urlRoot = std::move(urlRoot);
  return *this;
}

RestCall& RestCall::Context(base::Context ctx) {
  ctx_ = std::move(ctx);
  return *this;
}

RestCall& RestCall::IdempotentKey(std::string key) {
  req_.idempotentKey = std::move(key);
  return *this;
}

RestCall& RestCall::Headers(std::map<std::string, std::string> headers) {
  req_.extraHeaders = std::move(headers);
  return *this;
}

base::Expected<std::string> RestCall::Path() const { return net::JoinSegments(segments_); }

RestCall& RestCall::Unwrap(std::string key) {
  unwrapKey_ = std::move(key);
  // An error left from an earlier Unwrap would otherwise still be returned for a missing key.
  whenMissing_.reset();
  return *this;
}

RestCall& RestCall::Unwrap(std::string key, base::Error whenMissing) {
  unwrapKey_ = std::move(key);
  whenMissing_ = std::move(whenMissing);
  return *this;
}

RestCall& RestCall::ErrorPrefix(std::string prefix) {
  errorPrefix_ = std::move(prefix);
  return *this;
}

base::Expected<void> RestCall::Send(Client& client, ResponseTarget target) const {
  auto sent = send(client, std::move(target));
  if (!sent && !errorPrefix_.empty()) {
    return base::Wrapf(std::move(sent).error(), "{1}: {0}", errorPrefix_);
  }
  return sent;
}

base::Expected<void> RestCall::send(Client& client, ResponseTarget target) const {
  TRY_ASSIGN(const std::string path, Path());
  restRequest req = req_;
  if (query_ && !query_->empty()) {
    base::Object q;
    for (const auto& [key, values] : *query_) {
      base::Array list;
      // Each value becomes a list element, which getStringKV turns into a repeated key: "1" and
      // "2" under a are sent as a=1&a=2.
      for (const std::string& v : values) list.emplace_back(v);
      q[key] = std::move(list);
    }
    req.queryData = base::Value(std::move(q));
  }
  // Into keeps a reference to dropped, so it has to live until reliableRequest returns.
  Dict dropped;
  req.response = target ? std::move(target) : Into(dropped);

  // The wrapper is taken off here rather than in the target, since a target's failure would
  // make the request path try again; a missing one is only known once the answer is read. An
  // empty body reaches no target, so it too lacks the key.
  bool missing = true;
  if (unwrapKey_) {
    // With the key "resources", the body {"resources":{"a":["b"]}} reaches inner as {"a":["b"]}.
    // An answer that is not an object counts as lacking the key. Each parsed answer sets missing
    // anew, so a retry overrides the result of an earlier attempt.
    req.response = [&missing, inner = std::move(req.response),
                    &key = *unwrapKey_](std::string_view body) -> base::Expected<void> {
      TRY_ASSIGN(const base::Value v, ParseCleanJSON(body));
      const base::Value* member = v.is_object() ? v.get_object().if_contains(key) : nullptr;
      missing = member == nullptr;
      if (missing) return {};
      return inner(base::WriteJSON(*member));
    };
  }
  TRY(client.reliableRequest(ctx_, method_, path, std::move(req)));
  // missing also stays true when no key was asked for, but whenMissing_ is set only together with
  // a key, so such calls pass.
  if (missing && whenMissing_) return *whenMissing_;
  return {};
}

}  // namespace halvora
