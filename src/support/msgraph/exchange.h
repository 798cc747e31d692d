// The Graph exchange of the interval collectors (Defender alerts, Entra ID streams): one JSON
// request and its classified outcome, the client-credentials token POST and the page GET that
// a token is fetched for each time, the page and item checks, the continuation check every URL
// passes before a request, the window URL of an interval of creation times, and the midpoint
// at which an unproven interval is split. The two collectors name their errors and judge a
// refused answer differently; those are settings. Their scan engines and pacing are their own.
//
// Times are signed 64-bit Unix nanoseconds, kept on multiples of 100 ns, the resolution in
// which Graph filters; conversions saturate rather than wrap.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/expected.h"
#include "net/http_client.h"
#include "net/url.h"
#include "support/utils/dict.h"

namespace msgraph {

inline constexpr int64_t kTick = 100;  // nanoseconds: Graph's time resolution
inline constexpr size_t kMaxBody = 16 << 20;
inline constexpr size_t kMaxLink = 65536;
inline constexpr size_t kMaxItems = 1000;
inline constexpr std::string_view kNoAccessToken =
    "token endpoint response contained no access_token";

// Saturating arithmetic on Unix nanoseconds, and the floor to a multiple of 100 ns.
int64_t SatAdd(int64_t a, int64_t b);
int64_t FloorTick(int64_t t);
int64_t UnixNanos(base::SysTime t);  // saturating at the ends of int64

// An RFC 3339 time (fraction optional, any four-digit year) as Unix nanoseconds, saturated to
// the int64 range for years a nanosecond count does not reach; none when it does not read.
std::optional<int64_t> ParseTime(std::string_view text);

// "2006-01-02T15:04:05.0000000Z": UTC with exactly seven fraction digits, the instant floored
// to 100 ns.
std::string FilterTime(int64_t t);

// The first page of [start, end) of a collection: its own query, "$filter" of
// "<field> ge <start> and <field> lt <end>", then the extra parameters ("$top" or "$orderby"),
// encoded in sorted key order.
std::string WindowURL(const net::Url& collection, std::string_view timeField, int64_t start,
                      int64_t end, const net::Values& extra = {});

// Where an unproven interval [a, end) is split: the midpoint floored to 100 ns. kTooShort
// for an interval of 100 ns or less, kNoMidpoint when the floor is not above a.
struct Split {
  enum Outcome { kAt, kTooShort, kNoMidpoint } Result;
  int64_t At = 0;
};
Split SplitPoint(int64_t a, int64_t end);

// Whether a page URL may be requested with a token meant for the collection: at most 65,536
// bytes, no user information, fragment or opaque form, the collection's scheme and host (port
// included, case ignored) and exactly its escaped path, a query that parses and names no
// credential ("token", "api_key", "access_token", "authorization", "client_secret", any case).
bool ValidContinuation(const net::Url& collection, std::string_view link);

// A Retry-After value: a non-negative decimal that fits 32 bits is that many seconds, uncapped;
// else an HTTP date ahead of now gives the time until it; anything else zero.
base::Duration RetryAfter(std::string_view value, base::SysTime now);

// The jittered confirmation period both collectors use: 30 s plus the Unix time in
// nanoseconds modulo 3 s.
base::Duration ConfirmInterval(base::SysTime now);

// One decoded page: "value", "@odata.nextLink", "@odata.count".
struct Page {
  std::vector<utils::Dict> Items;
  bool HasValue = false;  // "value" was present and not null
  std::string Next;
  std::optional<int64_t> Count;
};

// What the exchange tells apart. The collector's own sentinels; a 429 is made with Throttled
// when set (it then matches Unavailable too), else with Unavailable.
struct Kinds {
  const base::ErrorId* Unavailable = nullptr;
  const base::ErrorId* CredentialsRejected = nullptr;
  const base::ErrorId* PageInvalid = nullptr;
  const base::ErrorId* Throttled = nullptr;
};

// Which answers mean the credentials or rights were refused.
enum class Rejection {
  // 401 and 403, a 400 from the token endpoint, and a token answer without a token; any other
  // refusal is an invalid page.
  kAuthStatuses,
  // Every status from 400 but 429; a token answer without a token is an invalid page.
  kAny4xx,
};

// The texts of the page check; fmt patterns.
struct PageTexts {
  std::string_view Shape;   // the page fails as a whole
  std::string_view NoID;    // {} the item's index
  std::string_view NoTime;  // {} the id, {} the field, {} the value found ("<nil>" when absent)
};

struct Settings {
  Kinds Errors;
  Rejection Refused = Rejection::kAuthStatuses;
  base::Duration RequestTimeout{0};  // of each request, body included
  std::string ClientSecret;          // redacted from every text, with the token in use
  PageTexts Texts;
};

// The page check both collectors run on every decoded page; the failure's text, or none.
std::optional<std::string> CheckPage(const Page& page, const net::Url& collection,
                                     std::string_view timeField, const PageTexts& texts);

// An exchange's result and the Retry-After of its answer, which is returned whatever the
// status (zero without an answer).
template <class T>
struct Answer {
  base::Expected<T> Result;
  base::Duration RetryAfter{0};
};

class Exchange {
 public:
  // The client never follows a redirect: a token goes only where it was asked to go.
  explicit Exchange(Settings settings);

  // POSTs the client-credentials form (keys in sorted order) and returns the access token.
  Answer<std::string> Token(const base::Context& ctx, const std::string& tokenURL,
                            std::string_view clientID, std::string_view scope);

  // GETs the page with the token and checks it; `check` (when set) runs after decoding, with
  // the page, and its failure text makes the page invalid.
  using PageCheck = std::function<std::optional<std::string>(const Page&)>;
  Answer<Page> GetPage(const base::Context& ctx, const std::string& url, const std::string& token,
                       const PageCheck& check);

  // An error of one of the kinds, its detail redacted of the secret and the token.
  base::Error Fail(const base::ErrorId& kind, std::string_view detail,
                   const std::optional<base::Error>& cause = std::nullopt,
                   std::string_view token = {}) const;

  const Settings& Config() const { return settings_; }
  void CloseIdleConnections() { http_.CloseIdleConnections(); }

 private:
  struct raw {
    net::HTTPResponse Response;
    base::Value Doc;
  };
  Answer<raw> doJSON(const base::Context& ctx, const std::string& method, const std::string& url,
                     std::string body, std::string_view token);

  Settings settings_;
  net::HTTPClient http_;
};

}  // namespace msgraph
