/*
 * Polls for audit events page by page and hands those not yet seen to the runtime's shipper.
 * PollOnce builds the query from the checkpoint, fetchPage takes a token from the cache and reads
 * one page, and mintToken supplies the cache with new tokens. Both kinds of request go through
 * exchange, which returns failures inside a Body. The checkpoint moves only after a query's last
 * page, so a query that breaks off starts again from the same point, and seen_ and undated_ hold
 * the keys of shipped events so that repeats are dropped. Log texts pass through redact by way of
 * warn or fail.
 */
#include "adapters/security/onepassword/events_v3.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/durations.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "lib/jetpath/jetpath.h"
#include "net/http_headers.h"
#include "net/url.h"
#include "support/utils/dict.h"
#include "support/utils/retry_after.h"

namespace vrx_onepassword {
namespace {

using namespace std::chrono_literals;

// Only a 200 answer to the events request may use this limit; token answers and error bodies get
// the smaller one, 65536 bytes.
constexpr size_t kPageLimit = 64 << 20;
constexpr size_t kOtherLimit = 64 << 10;
constexpr char kUserAgent[] = "Halvora-VRX-Adapter/1.0";
constexpr base::Duration kDefaultTokenLife = 900s;

// Codes that may be quoted in the log, for the events request ("code") and the token request
// ("error") alike. The array size must equal the number of entries: if it were larger, the rest
// would be empty strings and an empty code would count as known.
constexpr std::array<std::string_view, 19> kKnownCodes = {"invalid_argument",
                                                          "unauthenticated",
                                                          "permission_denied",
                                                          "not_found",
                                                          "method_not_allowed",
                                                          "resource_exhausted",
                                                          "internal",
                                                          "unavailable",
                                                          "deadline_exceeded",
                                                          "canceled",
                                                          "invalid_request",
                                                          "invalid_client",
                                                          "invalid_grant",
                                                          "unauthorized_client",
                                                          "unsupported_grant_type",
                                                          "invalid_scope",
                                                          "unauthorized",
                                                          "server_error",
                                                          "temporarily_unavailable"};

// Already said through the log; the caller only gives up.
const base::Error kReported("reported");

std::string Quote(std::string_view s) {
  std::string out;
  base::AppendQuoted(out, s, base::Quoting::kJSONMinimal);
  return out;
}

// A member that is missing, not a string or not a valid RFC 3339 time gives nullopt, so an event
// with a malformed insert_time is handled as undated.
std::optional<base::SysTime> TimeMember(const base::Object& o, std::string_view key) {
  const base::Value* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  base::Expected<base::SysTime> t = base::ParseRFC3339(v->get_string());
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

// The order of the checks decides the text: an error that is a timeout reads "timeout" even if it
// also carries a transport step. The size-limit error may be quoted because exchange writes its
// text itself and puts only the limit in it.
std::string TransportError(const base::Error& err) {
  if (err.Is(ErrResponseBodyTooLarge)) return err.Text();
  if (err.Is(base::ErrorKind::kTimeout)) return "timeout";
  if (err.Is(base::ErrorKind::kCertificate)) return "TLS certificate verification failed";
  if (const auto* f = err.As<net::TransportFailure>()) {
    switch (f->Step) {
      case net::TransportStep::kLookup:
        return "DNS lookup failed";
      case net::TransportStep::kTLSHandshake:
        return "TLS handshake failed (endpoint does not speak TLS)";
      case net::TransportStep::kConnect:
        return "network error (dial)";
      case net::TransportStep::kSend:
        return "network error (write)";
      case net::TransportStep::kReceive:
        return "network error (read)";
      case net::TransportStep::kClosedEarly:
        return "connection closed by the server";
      case net::TransportStep::kOther:
        break;
    }
  }
  if (err.Is(base::ErrorKind::kEOF)) return "connection closed by the server";
  return "request error (details not logged)";
}

// Only a listed code is repeated, since any other body text could carry data that must not reach
// the log. A body of {"code":"not_found"} gives not_found; a 37-byte body with an unlisted code
// gives "(37 byte body not logged)".
std::string DescribeErrorCode(std::string_view body, std::string_view member) {
  if (body.empty()) return "(empty body)";
  if (base::Expected<base::Value> doc = base::ParseJSON(body); doc && doc->is_object()) {
    const base::Value* v = doc->get_object().if_contains(member);
    if (v && v->is_string() &&
        std::find(kKnownCodes.begin(), kKnownCodes.end(), std::string_view(v->get_string())) !=
            kKnownCodes.end()) {
      return std::string(v->get_string());
    }
  }
  return fmt::format("({} byte body not logged)", body.size());
}

// A key already present keeps its place in the order and gives false. With capacity 2 and the keys
// a and b held, adding c forgets a and returns true. The set and the queue must always hold the
// same keys, so both change together.
bool IDFIFO::Add(const std::string& key, size_t capacity) {
  if (!ids_.insert(key).second) return false;
  order_.push_back(key);
  if (order_.size() <= capacity) return false;
  ids_.erase(order_.front());
  order_.pop_front();
  return true;
}

// The configuration, client and runtime are held by reference and must outlive the poller. The
// token callback captures this, so the poller must not be moved or copied once built. checkpoint_
// is initialised from floor_, which therefore has to be declared first.
V3Poller::V3Poller(const OnePasswordConfig& conf, std::string baseURL, net::HTTPClient& http,
                   polling::Runtime& rt, V3Timings timings)
    : conf_(conf),
      base_(std::move(baseURL)),
      http_(http),
      rt_(rt),
      t_(timings),
      // The mint gives the lifetime already cut by the margin, counted from the request.
      tokens_([this](const base::Context& ctx) { return mintToken(ctx); }, 0s, 0s),
      floor_(rt.GetClock().Now()),
      checkpoint_(floor_) {}

bool V3Poller::PollOnce() {
  // The look-back catches events that turn up late with an earlier time. With the default 60 s, a
  // checkpoint of 12:05:00 starts the query at 12:04:00; if the floor is 12:00:00, a checkpoint of
  // 12:00:30 starts it at 12:00:00, not 11:59:30.
  const base::SysTime start = std::max(checkpoint_ - t_.Lookback, floor_);
  net::Values params{{"max_page_size", {"1000"}}, {"start_time", {base::FormatRFC3339Nano(start)}}};
  // Kept apart from checkpoint_ until the last page is read, so that a failure halfway cannot skip
  // the events on the pages not fetched.
  base::SysTime newest = checkpoint_;
  size_t forgotten = 0;
  std::unordered_set<std::string> tokensSeen;
  auto prune = [this](base::SysTime before) {
    std::erase_if(seen_, [before](const auto& kv) { return kv.second < before; });
  };
  auto query = [&]() -> bool {
    while (true) {
      std::optional<Page> page = fetchPage(params);
      // fetchPage has already logged the reason where there was one to log. The task goes on and
      // the next tick repeats the query, unless a stop was requested.
      if (!page) return !rt_.Stop().IsSet();
      for (const std::string& raw : page->Results) {
        std::optional<base::Object> event;
        // The cleaning parser goes first and the plain one is the fallback; a result that is no
        // object is skipped without holding up the rest of the page.
        if (auto clean = utils::UnmarshalCleanJSON(raw); clean && *clean) {
          event = std::move(**clean);
        } else if (auto plain = base::ParseJSON(raw); plain && plain->is_object()) {
          event = std::move(plain->get_object());
        } else {
          warn("1password v3: skipping an event that is not valid JSON");
          continue;
        }
        std::string key;
        if (const base::Value* id = event->if_contains("id");
            id && id->is_string() && !id->get_string().empty()) {
          key = "id:" + std::string(id->get_string());
        } else {
          // The hash covers the event's raw text, so a repeat is recognised only if it is byte for
          // byte the same. The prefixes keep an id from ever colliding with a hash.
          key = "sha256:" + base::Sha256Hex(raw);
        }
        const std::optional<base::SysTime> at = TimeMember(*event, "insert_time");
        if (at && *at > newest) newest = *at;
        const bool seen = seen_.contains(key);
        // An undated repeat of a dated event keeps its key after the dated entry is pruned.
        if (seen && !at && !undated_.Has(key)) forgotten += undated_.Add(key, t_.MaxUndated);
        if (seen || undated_.Has(key)) continue;
        // The key is recorded only after shipping succeeds, so an event that failed to ship is
        // never marked as seen.
        if (!ship(std::move(*event))) return false;
        // Dated keys can be pruned by time once no query reaches back to them. Undated ones have
        // no such point, so they are bounded by number instead.
        if (at) {
          seen_[key] = *at;
        } else {
          forgotten += undated_.Add(key, t_.MaxUndated);
        }
      }
      // Limits memory during a long query. The size only triggers the prune and is no hard cap:
      // entries within the look-back of the newest time stay, however many there are.
      if (seen_.size() > t_.MaxSeenIDs) prune(newest - t_.Lookback);
      if (page->NextPageToken.empty()) {
        // The next query starts no earlier than the new checkpoint less the look-back, so older
        // entries are no longer needed to spot repeats.
        checkpoint_ = newest;
        prune(newest - t_.Lookback);
        return true;
      }
      // A token that comes back would make the paging loop forever. The query ends without moving
      // the checkpoint, so the next tick starts from the same time.
      if (!tokensSeen.insert(page->NextPageToken).second) {
        warn(
            "1password v3: next_page_token repeated within one query, retrying the query next "
            "tick");
        return true;
      }
      // The page token replaces the first request's parameters altogether; start_time and
      // max_page_size are not sent again.
      params = {{"page_token", {page->NextPageToken}}};
      if (wait(t_.PageDelay)) return false;
    }
  };
  const bool goOn = query();
  if (forgotten > 0) {
    warn(
        fmt::format("1password v3: more than {} events without insert_time; forgot the {} "
                    "oldest, which may be shipped again",
                    t_.MaxUndated, forgotten));
  }
  return goOn;
}

// Loops until it has a page or gives up with nullopt. A 429 is waited out as often as it occurs,
// while a rejected token is renewed once per call, so bad credentials cannot cause an endless
// loop.
std::optional<V3Poller::Page> V3Poller::fetchPage(const net::Values& params) {
  bool renewed = false;
  while (true) {
    base::Expected<std::string> token = tokens_.Get(rt_.Ctx());
    // Nothing is logged here because mintToken has already reported why it failed.
    if (!token) return std::nullopt;
    net::HTTPRequest req;
    req.URL = base_ + "/v3/accounts/" + net::PathEscape(conf_.AccountOrDash()) + "/audit-events?" +
              net::EncodeQuery(params);
    if (base::Expected<net::Url> u = net::Url::Parse(req.URL); !u) {
      fail(base::Wrapf(std::move(u).error(), "1password v3: building request: {}"));
      return std::nullopt;
    }
    req.Headers.Add("Authorization", "Bearer " + *token);
    req.Headers.Add("User-Agent", kUserAgent);
    req.Headers.Add("Accept", "application/json");
    Body b = exchange(req, kPageLimit);
    if (b.Status == 0) {
      // A request cut off by the poller's own shutdown is expected and stays out of the log.
      if (!ended())
        warn("1password v3 audit events request failed: " + TransportError(*b.ReadError));
      return std::nullopt;
    }
    const std::string described = DescribeErrorCode(b.Bytes, "code");
    if (b.Status == 200) {
      if (b.ReadError) {
        if (!ended()) {
          warn("1password v3 audit events: reading response: " + TransportError(*b.ReadError));
        }
        return std::nullopt;
      }
      base::Expected<base::Value> doc = base::ParseJSON(b.Bytes);
      Page page;
      bool ok = doc && doc->is_object();
      if (ok) {
        const base::Value* results = doc->get_object().if_contains("results");
        const base::Value* next = doc->get_object().if_contains("next_page_token");
        // Both members may be missing or null, but any other wrong type fails the page, so that a
        // changed answer is not taken for the end of the feed. An empty NextPageToken is what
        // tells PollOnce that this was the last page.
        ok = (!results || results->is_null() || results->is_array()) &&
             (!next || next->is_null() || next->is_string());
        if (ok && next && next->is_string()) page.NextPageToken = std::string(next->get_string());
      }
      if (!ok) {
        fail(base::Errorf("1password v3 audit events: response is not valid JSON ({} bytes)",
                          b.Bytes.size()));
        return std::nullopt;
      }
      // The events' own texts, byte for byte: an event without an id is known by their hash.
      jetpath::Parse(b.Bytes).Get("results").ForEach(
          [&](const jetpath::Result&, const jetpath::Result& v) {
            page.Results.emplace_back(v.Raw);
            return true;
          });
      return page;
    }
    if (b.Status == 429) {
      const base::Duration pause = retryAfter(b.Headers);
      warn("1password v3 audit events rate limited (429), waiting " + base::FormatDuration(pause));
      if (wait(pause)) return std::nullopt;
      continue;
    }
    // A body that could not be read may also be empty in Bytes, since exchange clears it when it
    // is too large; the ReadError test keeps that case from passing for a truly empty 403.
    const bool emptyBody = !b.ReadError && base::TrimSpace(b.Bytes).empty();
    // A 403 without a body says nothing about permissions, so it is first treated like a rejected
    // token and tried again with a new one. A 403 with a body goes straight to the permission
    // error below.
    if (b.Status == 401 || (b.Status == 403 && emptyBody)) {
      tokens_.Invalidate(*token);
      if (!renewed) {
        renewed = true;
        continue;
      }
      if (b.Status == 401) {
        fail(
            base::Errorf("1password v3 audit events: access token rejected (401 {}); check that "
                         "endpoint matches the 1Password account's region",
                         described));
      } else {
        fail(base::Error(
            "1password v3 audit events: access denied (403) even with a new access token; check "
            "that the OAuth application has the \"View audit events\" (audit-events.view) scope "
            "and that account is \"-\" or the ID of the account that owns the application"));
      }
      return std::nullopt;
    }
    if (b.Status == 403) {
      fail(base::Errorf(
          "1password v3 audit events: permission denied (403 {}); the OAuth application needs the "
          "\"View audit events\" (audit-events.view) scope, and account ({}) must be \"-\" or the "
          "ID of the account that owns the application",
          described, Quote(conf_.AccountOrDash())));
      return std::nullopt;
    }
    warn("1password v3 audit events non-200: " + b.StatusText + " " + described);
    return std::nullopt;
  }
}

base::Expected<polling::MintedToken> V3Poller::mintToken(const base::Context&) {
  while (true) {
    token_.clear();
    net::HTTPRequest req;
    req.Method = "POST";
    req.URL = base_ + "/v1/oauth/token";
    if (base::Expected<net::Url> u = net::Url::Parse(req.URL); !u) {
      fail(base::Wrapf(std::move(u).error(), "1password v3: building token request: {}"));
      return kReported;
    }
    req.Headers.Add("Authorization",
                    "Basic " + base::Base64Encode(conf_.ClientID + ":" + conf_.ClientSecret));
    req.Headers.Add("Content-Type", "application/x-www-form-urlencoded");
    req.Headers.Add("User-Agent", kUserAgent);
    req.Headers.Add("Accept", "application/json");
    req.Body = "grant_type=client_credentials";
    // Taken before the request, so that the time the exchange takes counts against the token's
    // life.
    const base::SysTime issued = rt_.GetClock().Now();
    Body b = exchange(req, kOtherLimit);
    if (b.Status == 0) {
      if (!ended()) warn("1password v3 token request failed: " + TransportError(*b.ReadError));
      return kReported;
    }
    const std::string described = DescribeErrorCode(b.Bytes, "error");
    switch (b.Status) {
      case 200: {
        if (b.ReadError) {
          if (!ended()) warn("1password v3 token response: " + TransportError(*b.ReadError));
          return kReported;
        }
        base::Expected<base::Value> doc = base::ParseJSON(b.Bytes);
        const base::Value* tok =
            doc && doc->is_object() ? doc->get_object().if_contains("access_token") : nullptr;
        const base::Value* in =
            doc && doc->is_object() ? doc->get_object().if_contains("expires_in") : nullptr;
        // A fractional or textual expires_in is refused, while a missing, null or negative one
        // leaves the default of 900 s.
        const bool lifeOK = !in || in->is_null() || in->is_int64() || in->is_uint64();
        if (!tok || !tok->is_string() || tok->get_string().empty() || !lifeOK) {
          fail(base::Error("1password v3 token response has no access_token"));
          return kReported;
        }
        base::Duration life = kDefaultTokenLife;
        if (in && in->is_uint64()) {
          // The cap is applied before the conversion to seconds, so a huge value cannot overflow
          // the time arithmetic below.
          life = std::chrono::seconds(std::min<uint64_t>(in->get_uint64(), 315'360'000));
        } else if (in && in->is_int64() && in->get_int64() > 0) {
          life = std::chrono::seconds(std::min<int64_t>(in->get_int64(), 315'360'000));
        }
        token_ = std::string(tok->get_string());
        issued_.push_back(token_);
        if (issued_.size() > 4) issued_.pop_front();
        // What is returned is the time left from now, not the full life: with expires_in 900, a
        // margin of 60 s and an exchange of 2 s, it is 838 s. A life shorter than the margin gives
        // a negative result.
        const base::SysTime usableUntil = issued + life - t_.TokenRefreshMargin;
        return polling::MintedToken{token_, usableUntil - rt_.GetClock().Now()};
      }
      case 400:
        fail(
            base::Errorf("1password v3 token request failed (400 {}); the OAuth application "
                         "must use the Client credentials grant type",
                         described));
        return kReported;
      case 401:
        fail(
            base::Errorf("1password v3 token request rejected (401 {}); check client_id and "
                         "client_secret, and that endpoint matches the 1Password account's "
                         "region",
                         described));
        return kReported;
      case 429: {
        const base::Duration pause = retryAfter(b.Headers);
        warn("1password v3 token request rate limited (429), waiting " +
             base::FormatDuration(pause));
        if (wait(pause)) return kReported;
        // Inside the switch this continues the outer loop, so the token request is built afresh
        // with a new issue time.
        continue;
      }
      default:
        warn("1password v3 token request non-200: " + b.StatusText + " " + described);
        return kReported;
    }
  }
}

// Status stays 0 until a response head arrives, and callers then read ReadError without checking
// it. A nonzero Status together with ReadError means that the body broke off or was too large.
V3Poller::Body V3Poller::exchange(const net::HTTPRequest& req, size_t okLimit) {
  Body b;
  size_t limit = kOtherLimit;
  net::BodyOptions o;
  o.OnResponse = [&](const net::HTTPResponse& head) -> base::Expected<void> {
    b.Status = head.Status;
    b.Headers = head.Headers;
    b.StatusText = fmt::format("{} {}", head.Status, net::StatusText(head.Status));
    limit = head.Status == 200 ? okLimit : kOtherLimit;
    return {};
  };
  o.OnData = [&](std::string_view piece) -> base::Expected<void> {
    // Checked before appending, so Bytes never grows beyond the limit. The partial body is
    // dropped, and the returned error ends up in ReadError.
    if (b.Bytes.size() + piece.size() > limit) {
      b.Bytes.clear();
      return base::Wrap(base::Error(ErrResponseBodyTooLarge),
                        fmt::format("response body too large (over {} bytes)", limit));
    }
    b.Bytes.append(piece);
    return {};
  };
  base::Expected<net::HTTPResponse> resp = http_.Do(rt_.Ctx(), req, o);
  if (!resp) {
    b.ReadError = std::move(resp).error();
    if (b.Bytes.size() > limit) b.Bytes.clear();
  }
  return b;
}

// With the default timings, no usable header gives 30 s, and nothing exceeds one hour. A pause of
// zero is raised to 1 s, because the 429 loops would otherwise repeat their request at once.
base::Duration V3Poller::retryAfter(const net::HeaderList& headers) const {
  base::Duration pause = t_.DefaultRetryAfter;
  if (std::optional<std::string_view> h = headers.Get("Retry-After")) {
    if (auto asked = utils::ParseRetryAfter(*h, rt_.GetClock().Now(), {.Cap = t_.MaxRetryAfter})) {
      pause = *asked;
    }
  }
  if (pause <= 0s) pause = 1s;
  return std::min(pause, t_.MaxRetryAfter);
}

// The shipped timestamp comes from create_time, whereas the checkpoint follows insert_time. It
// must be read before the event is moved into the shipper.
bool V3Poller::ship(base::Object event) {
  std::optional<uint64_t> ms;
  if (std::optional<base::SysTime> at = TimeMember(event, "create_time")) {
    const int64_t m = base::UnixMillis(*at);
    // A time before 1970 is negative and would wrap to a huge unsigned number, so such an event
    // ships without a timestamp.
    if (m >= 0) ms = static_cast<uint64_t>(m);
  }
  polling::Shipper shipper = rt_.MakeShipper();
  if (base::Expected<void> r = shipper.ShipJSON(std::move(event), "", ms); !r) {
    // A failed shipment ends the whole task: the stop flag also makes ended() true and cuts later
    // waits short.
    rt_.Stop().Set();
    return false;
  }
  return true;
}

bool V3Poller::ended() const { return rt_.Ctx().Done() || rt_.Stop().IsSet(); }

bool V3Poller::wait(base::Duration d) { return rt_.Stop().WaitFor(d) || rt_.Ctx().Done(); }

std::string V3Poller::redact(std::string text) const {
  std::vector<std::string> candidates{token_, conf_.ClientSecret};
  // With both parts empty the encoded text would be that of a lone colon, "Og==", which is no
  // secret and is left out.
  if (!conf_.ClientID.empty() || !conf_.ClientSecret.empty()) {
    candidates.push_back(base::Base64Encode(conf_.ClientID + ":" + conf_.ClientSecret));
  }
  candidates.insert(candidates.end(), issued_.begin(), issued_.end());
  // Longest first: if a short secret is part of a longer one, replacing the short one first would
  // break up the longer and leave its remainder readable.
  std::sort(candidates.begin(), candidates.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& c : candidates) {
    // An empty string matches at every position, so the loop below would insert text without end.
    if (c.empty()) continue;
    // 10 is the length of "[REDACTED]", so the search resumes behind the replacement; the two must
    // change together.
    for (size_t at = text.find(c); at != std::string::npos; at = text.find(c, at + 10)) {
      text.replace(at, c.size(), "[REDACTED]");
    }
  }
  return text;
}

void V3Poller::warn(const std::string& text) const { rt_.Log().Warn(redact(text)); }

void V3Poller::fail(const base::Error& err) const {
  // The error is rebuilt from its redacted text and its kind alone, so a wrapped cause does not
  // reach the log with its text intact.
  rt_.Log().Error(base::Error(redact(err.Text()), err.Kind()));
}

}  // namespace vrx_onepassword
