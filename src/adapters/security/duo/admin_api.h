// The Duo Admin API as the adapter uses it: signed GET requests over HTTPS and the two log
// endpoints with their paging. Every request is signed with HMAC-SHA512 over its date, method,
// lower-case host, path and sorted query, and sent with basic authentication of the
// integration key and that signature; an answer counts only when its "stat" is "OK".
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/expected.h"
#include "base/json.h"
#include "net/http_client.h"
#include "support/utils/dict.h"

namespace vrx_duo {

using Params = std::vector<std::pair<std::string, std::string>>;

// The query as signed and sent: pairs sorted by key, then value, each side escaped as RFC 3986
// asks (only letters, digits and "-._~" stay as they are).
std::string CanonicalQuery(Params params);
// "Tue, 21 Aug 2012 17:29:18 -0000".
std::string FormatDate(base::SysTime t);
// The text that is signed: date, method, host (lower case), path and query, one a line.
std::string SigningText(const std::string& date, const std::string& method, const std::string& host,
                        const std::string& path, const std::string& query);

struct LogPage {
  std::vector<utils::Dict> Records;
  // Where the next page starts; none on the last page.
  std::optional<std::string> Next;
};

class AdminAPI {
 public:
  AdminAPI(std::string integrationKey, std::string secretKey, std::string host, base::Clock& clock);

  // /admin/v2/logs/authentication from mintime to mintime + window (milliseconds), at the
  // offset the last page gave.
  base::Expected<LogPage> AuthLogs(const base::Context& ctx, base::SysTime mintime,
                                   base::Duration window, const std::optional<std::string>& offset);
  // /admin/v1/logs/administrator from mintime (seconds), or from the offset the last page
  // gave; a full page of 1000 whose last entry is before maxtime has a next page.
  base::Expected<LogPage> AdminLogs(const base::Context& ctx, base::SysTime mintime,
                                    base::SysTime maxtime,
                                    const std::optional<std::string>& offset);

  void CloseIdleConnections() { http_.CloseIdleConnections(); }

 private:
  // The "response" member of an OK answer.
  base::Expected<base::Value> get(const base::Context& ctx, const std::string& path, Params params);

  std::string ikey_, skey_, host_;
  base::Clock& clock_;
  net::HTTPClient http_;
};

}  // namespace vrx_duo
