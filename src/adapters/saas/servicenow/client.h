// The table client: one instance's Table API, read with basic authentication. Every feed of
// the adapter shares it; a non-200 answer comes back as an error carrying an HTTPError.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/expected.h"
#include "net/http_client.h"
#include "net/url.h"

namespace vrx_servicenow {

// A non-200 answer. The error's text is "unexpected status code %d for %q: %s", with the body
// cut to its first 512 bytes.
struct HTTPError : base::ErrorDetail {
  int StatusCode = 0;
  std::string URL;
  std::string Body;
  // The answer's Retry-After in whole seconds; zero when absent or unusable.
  base::Duration RetryAfter{0};
};

struct TablePage {
  std::string Body;
  bool HasNext = false;  // a Link field names a next page
};

// Whether the error is a request that could not be carried out (no answer came), as opposed
// to one that could not be built or whose answer could not be read.
bool IsExecuteFailure(const base::Error& err);

class ServiceNowClient {
 public:
  ServiceNowClient(std::string baseURL, std::string username, std::string password);

  // GET <base>/api/now/v2/table/<table>?<query, keys sorted>.
  base::Expected<TablePage> GetTable(const base::Context& ctx, std::string_view table,
                                     const net::Values& query);
  // Drops the connections kept for reuse.
  void Close() { http_.CloseIdleConnections(); }

 private:
  std::string baseURL_, auth_;
  std::vector<std::string> secrets_;
  net::HTTPClient http_;
};

}  // namespace vrx_servicenow
