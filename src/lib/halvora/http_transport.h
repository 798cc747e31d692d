// The REST client's view of HTTP: one request in, one whole answer out. It keeps the
// project's HTTP client behind a small surface so that the pipeline reads plainly.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/expected.h"

namespace halvora {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Fills buf with up to max bytes of a request body; 0 once it has ended.
using BodyReader = std::function<base::Expected<size_t>(char* buf, size_t max)>;

struct HttpAnswer {
  int Status = 0;
  std::string StatusLine;  // such as "404 Not Found"
  HeaderList Headers;
  std::string Body;

  // The first value of the header (names compared without regard to case), or "".
  std::string Header(std::string_view name) const;
};

class HttpTransport {
 public:
  struct Settings {
    bool ProxyFromEnvironment = false;
    // Redirects to other origins are followed too, without any header that may be a
    // credential; otherwise only those within the request's origin are.
    bool FollowRedirects = false;
    // A 301, 302 or 303 answering an upload (any method but GET or HEAD) is returned as it is
    // rather than followed as a GET without the body, whose answer would pass for the upload's.
    bool Uploads = false;
  };

  virtual ~HttpTransport() = default;
  static base::Expected<std::unique_ptr<HttpTransport>> New(const Settings& settings);

  // Sends the request under ctx (its deadline bounds the whole exchange) and reads the
  // answer whole. Fails only when no answer arrived.
  base::Expected<HttpAnswer> Do(const base::Context& ctx, const std::string& method,
                                const std::string& url, const HeaderList& headers,
                                const std::string* body) {
    return Do(ctx, method, url, headers, body, std::numeric_limits<size_t>::max());
  }
  // The same, keeping at most bodyLimit bytes of the answer's body.
  virtual base::Expected<HttpAnswer> Do(const base::Context& ctx, const std::string& method,
                                        const std::string& url, const HeaderList& headers,
                                        const std::string* body, size_t bodyLimit) = 0;
  // Sends a body read from `body` as it goes, its length unstated; it is sent only once, so a
  // redirect that would send it again fails.
  virtual base::Expected<HttpAnswer> DoStreamed(const base::Context& ctx, const std::string& method,
                                                const std::string& url, const HeaderList& headers,
                                                const BodyReader& body, size_t bodyLimit) = 0;
  virtual void CloseIdleConnections() = 0;
};

}  // namespace halvora
