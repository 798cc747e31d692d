// The one request path to the vendor's cloud gateway that both sources share: the bearer
// token from the key exchange, authorised JSON requests with their retries and the one repeat
// after a refused token, and the small tables and texts the sources and the checks use.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/saas/harmony/harmony.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/expected.h"
#include "base/json.h"
#include "net/http_client.h"
#include "net/http_headers.h"
#include "support/polling/runtime.h"
#include "support/polling/token_cache.h"
#include "support/utils/dict.h"

namespace vrx_harmony {

inline constexpr std::string_view kDefaultGateway = "https://cloudinfra-gw.portal.checkpoint.com";

// The SaaS services searched when a query names none, and each one's entity type (empty for
// one that is not supported).
const std::vector<std::string>& DefaultSaaS();
std::string_view EntityType(std::string_view saas);

// A duration text: the default when empty, zero or negative; "<label>: <cause>" when unreadable.
base::Expected<base::Duration> ParseConfigDuration(std::string_view label, std::string_view text,
                                                   base::Duration def);

// A request id for the entity search: the time in nanoseconds and a process-wide count, in the
// form of a UUID.
std::string NewRequestID(base::SysTime now);

// The vendor cancelled a log query; kept recognisable through wrapping.
struct TaskCanceled : base::ErrorDetail {
  std::string TaskID;
  std::vector<std::string> Details;
};
base::Error TaskCanceledError(std::string taskID, std::vector<std::string> details);

class Gateway {
 public:
  // `rt` is the adapter's core: its stop event ends the waits between attempts and its
  // context carries every request.
  Gateway(const HarmonyConfig& conf, polling::Runtime& rt);

  // Sends an authorised request to baseURL + path (a JSON body when given) and decodes the
  // answer's object; a refused token is renewed once and the request made again.
  base::Expected<utils::Dict> AuthRequest(std::string_view method, const std::string& path,
                                          const base::Value* body,
                                          const net::HeaderList& extra = {});
  void CloseIdleConnections() { http_.CloseIdleConnections(); }

 private:
  struct Answer {
    int Status = 0;
    std::string Body;
  };
  // Up to four attempts: timeouts, broken connections and 502 to 504 are retried after about
  // 2, 5 and 10 seconds; any other answer is returned as it is.
  base::Expected<Answer> withRetry(const std::string& label,
                                   const std::function<net::HTTPRequest()>& build,
                                   const std::vector<std::string>& secrets);
  base::Expected<polling::MintedToken> mint(const base::Context& ctx);

  std::string baseURL_, clientID_, accessKey_;
  polling::Runtime& rt_;
  net::HTTPClient http_;
  polling::TokenCache tokens_;
};

}  // namespace vrx_harmony
