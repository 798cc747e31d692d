/*
 * Carries requests through the project's HTTP client and hands back the answers as plain data.
 * Settings become client options once, at construction, so a transport's proxy and redirect rules
 * are fixed for its lifetime. Do and DoStreamed differ just in how the body is attached; both end
 * in send, which applies the body limit and copies the response into an HttpAnswer. Callers get
 * the implementation through New, as the class itself is private to this unit.
 */
#include "lib/halvora/http_transport.h"

#include <chrono>

#include "base/strings.h"
#include "net/http_client.h"

namespace halvora {

std::string HttpAnswer::Header(std::string_view name) const {
  for (const auto& [n, v] : Headers) {
    // Headers is a list and not a map, so a repeated name keeps its values and the earliest one
    // wins here.
    if (base::EqualFold(n, name)) return v;
  }
  return std::string();
}

namespace {

class NetTransport final : public HttpTransport {
 public:
  explicit NetTransport(const Settings& settings) : http_(optionsFor(settings)) {}

  base::Expected<HttpAnswer> Do(const base::Context& ctx, const std::string& method,
                                const std::string& url, const HeaderList& headers,
                                const std::string* body, size_t bodyLimit) override {
    net::HTTPRequest req;
    req.Method = method;
    req.URL = url;
    for (const auto& [name, value] : headers) req.Headers.Add(name, value);
    // Null and empty are different: null leaves the request without a body, while a pointer to ""
    // sets SendEmptyBody along with an empty Body.
    if (body != nullptr) {
      req.Body = *body;
      req.SendEmptyBody = true;
    }
    return send(ctx, req, bodyLimit);
  }

  base::Expected<HttpAnswer> DoStreamed(const base::Context& ctx, const std::string& method,
                                        const std::string& url, const HeaderList& headers,
                                        const BodyReader& body, size_t bodyLimit) override {
    net::HTTPRequest req;
    req.Method = method;
    req.URL = url;
    for (const auto& [name, value] : headers) req.Headers.Add(name, value);
    req.BodyStream = body;
    return send(ctx, req, bodyLimit);
  }

  void CloseIdleConnections() override { http_.CloseIdleConnections(); }

 private:
  base::Expected<HttpAnswer> send(const base::Context& ctx, const net::HTTPRequest& req,
                                  size_t bodyLimit) {
    net::BodyOptions limit;
    limit.Limit = bodyLimit;
    // A client error returns from here. The status is not judged, so a 404 leaves as a successful
    // result with Status 404.
    TRY_ASSIGN(net::HTTPResponse resp, http_.Do(ctx, req, limit));
    HttpAnswer answer;
    answer.Status = resp.Status;
    answer.StatusLine = std::move(resp.StatusLine);
    for (const auto& [name, value] : resp.Headers) answer.Headers.emplace_back(name, value);
    answer.Body = std::move(resp.Body);
    return answer;
  }

  static net::HTTPClientOptions optionsFor(const Settings& settings) {
    net::HTTPClientOptions o;
    // Each request carries its own deadline; only the dial is bounded here.
    o.DialTimeout = std::chrono::seconds(10);
    o.Proxy = settings.ProxyFromEnvironment ? net::ProxyMode::kEnvironment : net::ProxyMode::kOff;
    // By default within the platform's origin only: the bearer token and the API key's
    // exchange stay there, and an answer from another host never passes for the platform's.
    o.Redirects = settings.FollowRedirects ? net::RedirectMode::kFollow : net::RedirectMode::kVet;
    o.RedirectsBecomeGet = !settings.Uploads;
    o.HTTP11Only = true;
    return o;
  }

  net::HTTPClient http_;
};

}  // namespace

base::Expected<std::unique_ptr<HttpTransport>> HttpTransport::New(const Settings& settings) {
  return std::unique_ptr<HttpTransport>(new NetTransport(settings));
}

}  // namespace halvora
