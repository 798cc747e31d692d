// The portal API as the adapter reads it: the client that posts one JSON query, the errors it
// gives, and the rules for reading an answer's records, their ids and their times.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/security/threatlocker/threatlocker.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/expected.h"
#include "base/json.h"
#include "net/http_client.h"
#include "support/utils/dict.h"

namespace vrx_threatlocker {

// An answer other than 200: its status (Error::Status()), the URL and the body, cut to 512
// bytes, in the text "unexpected status code %d for %q: %s".
base::Error HTTPError(int status, const std::string& url, std::string_view body);

class ThreatLockerClient {
 public:
  // Secrets are removed from any answer body quoted in an error.
  ThreatLockerClient(std::string baseURL, std::string apiKey, std::string managedOrgID);

  // The 200 answer's body. A failed exchange is "failed to execute request %q: %v" with the
  // transport's error as its cause; another status is an HTTPError.
  base::Expected<std::string> Post(const base::Context& ctx, std::string_view path,
                                   const base::Object& body);
  void Close() { http_.CloseIdleConnections(); }

 private:
  std::string baseURL_, apiKey_, managedOrgID_;
  net::HTTPClient http_;
};

// 429 and 5xx answers and failed exchanges may pass; a cancelled or timed-out request does not.
bool IsTransientError(const base::Error& err);

struct Items {
  std::vector<utils::Dict> Records;
  // Elements of the answer's list, usable or not: a full page is judged by this.
  size_t Elements = 0;
};
base::Expected<Items> ExtractItems(std::string_view answer, const std::string& itemsPath);

std::string RecordID(const utils::Dict& record, const std::string& idField);
// The time a text names, read as RFC 3339 or as a date and time in UTC without offset.
std::optional<base::SysTime> ParseTimestamp(std::string_view text);
// "2026-03-10T15:20:00.000Z".
std::string FormatWindowTime(base::SysTime t);

std::vector<ThreatLockerFeed> DefaultFeeds(bool child);

}  // namespace vrx_threatlocker
