// The Bitwarden adapter: every 30 seconds it reads the event log from the end of the last
// complete window up to now, page by page with the vendor's continuation token. A window stays
// open until its last page has been shipped, so no span of time is skipped; a failed page is
// asked again at the next poll.
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/security/bitwarden/bitwarden.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "net/http_client.h"
#include "net/url.h"
#include "os/localtime.h"
#include "support/polling/cursor_guard.h"
#include "support/polling/launch.h"
#include "support/polling/runtime.h"
#include "support/polling/token_cache.h"
#include "support/utils/dict.h"
#include "support/vendorerr/read_body.h"
#include "support/vendorerr/redact.h"

namespace vrx_bitwarden {
namespace {

// Reads an organization's events window by window and ships them, holding its place between polls.
// Start runs poll on a timer; poll opens a window if none is open, then alternates fetchPage and
// shipping, with bearer tokens obtained through the token cache, which calls mintToken. The open
// window, the continuation token, the guard against repeated tokens and the failure count together
// describe the position, and they belong to the collection task alone. That position moves forward
// only after a page has been shipped, and the window closes only after its last page.
constexpr base::Duration kPollInterval = std::chrono::seconds(30);
constexpr base::Duration kTokenMargin = std::chrono::minutes(5);
constexpr base::Duration kDefaultTokenLife = std::chrono::seconds(3600);

struct Endpoints {
  std::string EventsBase, Token;
};

// Custom URLs count only as a pair. Otherwise any region but "eu", an empty one included, gets the
// US endpoints; Validate has by then refused unknown regions. Both members are strings, so
// swapping them in a return would still compile: the events base comes first.
Endpoints Choose(const BitwardenConfig& c) {
  if (!c.TokenEndpointURL.empty() && !c.EventsBaseURL.empty()) {
    return {c.EventsBaseURL, c.TokenEndpointURL};
  }
  if (c.Region == "eu") {
    return {"https://api.bitwarden.eu", "https://identity.bitwarden.eu/connect/token"};
  }
  return {"https://api.bitwarden.com", "https://identity.bitwarden.com/connect/token"};
}

struct Page {
  std::vector<utils::Dict> Events;
  // Empty on the last page.
  std::string Next;
};

class BitwardenAdapter final : public utils::VRXClient {
 public:
  // urls_ is chosen from the member conf_, since the parameter has already been moved from; conf_
  // must therefore stay declared before urls_. The token callback captures `this` and logs through
  // rt_, which is built last, so it must not run before construction is complete.
  BitwardenAdapter(BitwardenConfig conf, std::unique_ptr<utils::Sink> sink, base::Clock& clock)
      : conf_(std::move(conf)),
        urls_(Choose(conf_)),
        http_(polling::VendorHTTP()),
        tokens_([this](const base::Context& ctx) { return mintToken(ctx); }, kTokenMargin,
                kDefaultTokenLife),
        rt_(conf_.ClientOptions, std::move(sink), clock) {
    secrets_ = {conf_.ClientSecret};
  }

  void Start() {
    // poll reports no result, so a finished window, a failed page and a repeated token are all
    // followed by the same 30-second wait.
    rt_.Start({[this] {
      rt_.RunPolls({kPollInterval, "Bitwarden event collection stopping"}, [this] {
        poll();
        return std::optional<base::Duration>(kPollInterval);
      });
    }});
  }
  std::shared_ptr<base::Signal> Stopped() const { return rt_.Stopped(); }

  base::Expected<void> Close() override {
    // A request in flight runs to its end (at most the client's 30 seconds).
    return rt_.Close(
        {.CancelRequests = false, .AfterClose = [this] { http_.CloseIdleConnections(); }});
  }

 private:
  // Reads the open window (opening one when none is) until its last page, a failure or stop.
  void poll() {
    // A window left open keeps its bounds. If page 3 of 10:00 to 10:30 fails, the next poll asks
    // for page 3 of that same span, not one with a later end, because the continuation token was
    // issued for the original query.
    if (!window_) window_ = openWindow();
    polling::Shipper shipper = rt_.MakeShipper();
    while (!rt_.Stop().IsSet()) {
      const std::string sent = cursor_;
      base::Expected<Page> page = fetchPage(sent);
      if (!page) {
        rt_.Log().Error(base::Wrapf(std::move(page).error(), "failed to fetch events: {}"));
        // Two failures in a row at a held token resume there; the third starts the window over.
        if (!sent.empty() && ++tokenFailures_ >= 3) restartWindow();
        return;
      }
      // Any page that arrives clears the count, so only failures in a row add up to three.
      tokenFailures_ = 0;
      // A token that comes round again would keep this loop running forever. The test stands
      // before shipping, so the events of the answer that repeats it are not sent.
      if (!page->Next.empty() && guard_.Repeated(page->Next, sent)) {
        rt_.Log().Error(base::Error("repeated events continuation token"));
        restartWindow();
        return;
      }
      for (utils::Dict& event : page->Events) {
        // Leaving here keeps cursor_ at the token of this page and the window open, so the whole
        // page would be asked for again.
        if (!shipper.ShipJSON(std::move(event))) return;
      }
      if (page->Next.empty()) {
        // The end is saved before the window is discarded, and as the very text that was sent, so
        // the next window starts exactly where this one stopped. The restart then clears the
        // token, which must not be sent with another window's bounds.
        lastStart_ = window_->End;
        window_.reset();
        restartWindow();
        return;
      }
      // The token is recorded before the move, which may leave Next empty. Moving cursor_ only
      // now, after shipping, is what makes an interrupted page repeat.
      guard_.Add(page->Next);
      cursor_ = std::move(page->Next);
    }
  }

  struct Window {
    std::string Start, End;  // as sent: RFC 3339, whole seconds, with a zone
  };

  Window openWindow() const {
    base::SysTime now = rt_.GetClock().Now();
    Window w;
    w.End = base::FormatRFC3339(os::ToLocal(now), false);
    if (lastStart_) {
      w.Start = *lastStart_;
    } else {
      // Midnight UTC of the present day, 30 days back.
      const int64_t day = base::UnixSeconds(now) / 86400 - (base::UnixSeconds(now) % 86400 < 0);
      // Division truncates toward zero, so the correction above rounds times before 1970 down to
      // their own day. For 1700000000 the day is 19675, and the start becomes 19645 * 86400 =
      // 1697328000.
      w.Start = base::FormatRFC3339(base::FromUnixSeconds((day - 30) * 86400));
    }
    return w;
  }

  // Forgets the place within a window but leaves window_ itself alone; the caller resets that when
  // the window is complete.
  void restartWindow() {
    cursor_.clear();
    guard_.Reset();
    tokenFailures_ = 0;
  }

  // Needs an open window, as it reads window_ unchecked. It changes neither window nor cursor, so
  // poll alone decides what a failure means for the position.
  base::Expected<Page> fetchPage(const std::string& cursor) {
    base::Expected<std::string> token = tokens_.Get(rt_.Ctx());
    if (!token) return base::Wrapf(std::move(token).error(), "failed to get access token: {}");
    net::Values query{{"end", {window_->End}}, {"start", {window_->Start}}};
    if (!cursor.empty()) query["continuationToken"] = {cursor};
    net::HTTPRequest req;
    req.URL = urls_.EventsBase + "/public/events?" + net::EncodeQuery(query);
    req.Headers.Add("Authorization", "Bearer " + *token);
    req.Headers.Add("Content-Type", "application/json");
    TRY_ASSIGN(net::HTTPResponse resp, vendorerr::ReadBody(rt_.Ctx(), http_, req));
    // There is no wait of its own here: the error ends the poll, and it counts as a failure at a
    // held token like any other.
    if (resp.Status == 429) {
      rt_.Log().Warn("rate limit exceeded, will retry");
      return base::Error("rate limit exceeded (429)").WithStatus(429);
    }
    if (resp.Status != 200) {
      // The body may echo the bearer token, which is not among secrets_, so it is passed along for
      // this call.
      return base::Errorf("API returned status {}: {}", resp.Status, redacted(resp.Body, *token))
          .WithStatus(resp.Status);
    }
    base::Expected<base::Value> doc = base::ParseJSON(resp.Body);
    if (!doc || !doc->is_object()) {
      return base::Errorf("failed to parse response: {}",
                          doc ? std::string("not a JSON object") : doc.error().Text());
    }
    base::CleanNumbers(*doc);
    base::Object& answer = doc->get_object();
    base::Value* data = answer.if_contains("data");
    // A missing list is an error, not an empty page: with no continuation token either, an empty
    // page would close the window and move past its events.
    if (!data || !data->is_array()) {
      return base::Error("missing or invalid 'data' field in response");
    }
    Page page;
    page.Events.reserve(data->get_array().size());
    // The events are moved out of the answer, which is dropped afterwards: copying each would
    // cost as much as parsing it.
    for (base::Value& v : data->get_array()) {
      // Elements that are not objects are skipped, so the reserved size is an upper bound.
      if (v.is_object()) page.Events.emplace_back(std::move(v.get_object()));
    }
    // An absent, null or non-string token leaves Next empty, which poll takes as the end of the
    // window.
    if (const base::Value* next = answer.if_contains("continuationToken");
        next && next->is_string()) {
      page.Next = std::string(next->get_string());
    }
    rt_.Log().Debug("fetched " + std::to_string(page.Events.size()) +
                    " events, continuationToken=" + (page.Next.empty() ? "false" : "true"));
    return page;
  }

  base::Expected<polling::MintedToken> mintToken(const base::Context& ctx) {
    rt_.Log().Debug("requesting new access token");
    net::HTTPRequest req;
    req.Method = "POST";
    req.URL = urls_.Token;
    req.Headers.Add("Content-Type", "application/x-www-form-urlencoded");
    // The credentials travel as an encoded form, so characters such as & or = in the secret cannot
    // split a field.
    req.Body = net::EncodeQuery({{"client_id", {conf_.ClientID}},
                                 {"client_secret", {conf_.ClientSecret}},
                                 {"grant_type", {"client_credentials"}},
                                 {"scope", {"api.organization"}}});
    TRY_ASSIGN(net::HTTPResponse resp, vendorerr::ReadBody(ctx, http_, req));
    if (resp.Status != 200) {
      return base::Errorf("token request failed with status {}: {}", resp.Status,
                          redacted(resp.Body, ""))
          .WithStatus(resp.Status);
    }
    base::Expected<base::Value> doc = base::ParseJSON(resp.Body);
    if (!doc || !doc->is_object()) {
      return base::Errorf("failed to parse token response: {}",
                          doc ? std::string("not a JSON object") : doc.error().Text());
    }
    const base::Value* token = doc->get_object().if_contains("access_token");
    if (!token || !token->is_string()) return base::Error("access_token missing in response");
    // Used when expires_in is absent or not a number. It equals kDefaultTokenLife but is written
    // separately, so changing one leaves the other as it was.
    int64_t seconds = 3600;
    if (const base::Value* in = doc->get_object().if_contains("expires_in");
        in && in->is_number()) {
      const double d = in->to_number<double>();
      // Bounded before the cast, since converting a double outside the integer's range is
      // undefined: -5 gives 0, 3599.9 gives 3599 and 1e15 gives 1000000000000.
      seconds = d <= 0 ? 0 : d >= 1e12 ? int64_t{1'000'000'000'000} : static_cast<int64_t>(d);
    }
    rt_.Log().Debug("received new access token, expires in " + std::to_string(seconds) +
                    " seconds");
    return polling::MintedToken{std::string(token->get_string()), std::chrono::seconds(seconds)};
  }

  std::string redacted(const std::string& body, const std::string& token) const {
    // Works on a copy, because the token differs between calls and must not pile up in secrets_.
    // mintToken passes an empty one, as it has no token yet.
    std::vector<std::string> secrets = secrets_;
    if (!token.empty()) secrets.push_back(token);
    return vendorerr::Redact(body, false, secrets);
  }

  BitwardenConfig conf_;
  Endpoints urls_;
  std::vector<std::string> secrets_;
  net::HTTPClient http_;
  polling::TokenCache tokens_;
  // The collection task's own.
  std::optional<Window> window_;
  // The end of the last complete window, despite its name: it becomes the next start. It lives in
  // memory only, so a new adapter begins 30 days back.
  std::optional<std::string> lastStart_;
  // The token of the page to ask for next; empty means the window's first page.
  std::string cursor_;
  polling::CursorGuard guard_;
  int tokenFailures_ = 0;
  polling::Runtime rt_;  // last: its tasks end before the members above go
};

}  // namespace

// Fills in the region as well as checking it, so it must run before the configuration is handed to
// the adapter. The URLs are valid as a pair without a region, or both absent; a region is matched
// exactly, so "EU" is refused.
base::Expected<void> BitwardenConfig::Validate() {
  TRY(utils::ValidateClientOptions(ClientOptions));
  if (ClientID.empty()) return base::Error("missing client_id");
  if (ClientSecret.empty()) return base::Error("missing client_secret");
  const bool token = !TokenEndpointURL.empty(), events = !EventsBaseURL.empty();
  if (token && !events) {
    return base::Error("events_base_url must be set when token_endpoint_url is provided");
  }
  if (token && events && !Region.empty()) {
    return base::Error(
        "region cannot be set when using custom URLs (token_endpoint_url and events_base_url)");
  }
  if (events && !token) {
    return base::Error("token_endpoint_url must be set when events_base_url is provided");
  }
  if (!token && !events) {
    if (Region.empty()) Region = "us";
    if (Region != "us" && Region != "eu") {
      return base::Errorf("invalid region: {} (must be 'us' or 'eu')", Region);
    }
  }
  return {};
}

base::Expected<utils::Started> NewBitwardenAdapterWithSink(const base::Context& ctx,
                                                           std::unique_ptr<utils::Sink> sink,
                                                           BitwardenConfig conf) {
  // Runs on the local copy, so the defaulted region is in what Launch receives, and a bad
  // configuration returns before an adapter exists.
  TRY(conf.Validate());
  return polling::Launch<BitwardenAdapter>(ctx, std::move(sink), std::move(conf));
}

base::Expected<utils::Started> NewBitwardenAdapter(const base::Context& ctx, BitwardenConfig conf) {
  return NewBitwardenAdapterWithSink(ctx, nullptr, std::move(conf));
}

}  // namespace vrx_bitwarden
