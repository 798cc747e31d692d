// The Sophos adapter: one page of at most 200 SIEM events per poll, the first from 30 seconds
// before the first request, each later one from the cursor of the last answer that gave one.
// Failures that may pass with time are retried with growing waits and only warned about for a
// grace period; any other failure is reported at each poll.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "adapters/security/sophos/sophos.h"
#include "base/durations.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "base/value_text.h"
#include "net/http_client.h"
#include "net/url.h"
#include "support/polling/launch.h"
#include "support/polling/runtime.h"
#include "support/polling/token_cache.h"
#include "support/utils/dict.h"
#include "support/utils/retry_after.h"
#include "support/vendorerr/read_body.h"
#include "support/vendorerr/redact.h"

namespace vrx_sophos {
namespace {

using namespace std::chrono_literals;

constexpr char kPath[] = "/siem/v1/events";
// The vendor's identity service.
constexpr char kDefaultAuthURL[] = "https://id.sophos.com/api/v2/oauth2/token";
constexpr base::Duration kMaxBackoff = 5min;
constexpr base::Duration kMaxRetryAfter = 1h;

struct Page {
  std::vector<utils::Dict> Events;
  std::string Cursor, HasMore;
};

// A failed request: whether it may pass with time, and the wait the server asked for.
struct Failure {
  base::Error Err;
  bool Transient = false;
  base::Duration RetryAfter{0};
  bool Fatal = false;  // collection cannot go on
};

using Outcome = std::variant<Page, Failure>;

// Rounded to the nearest second, halves away from zero.
base::Duration WholeSeconds(base::Duration d) {
  using std::chrono::seconds;
  return d < 0s ? -std::chrono::floor<seconds>(-d + 500ms) : std::chrono::floor<seconds>(d + 500ms);
}

Failure Permanent(base::Error e) { return Failure{std::move(e)}; }
Failure Transient(base::Error e, base::Duration after = {}) {
  return Failure{std::move(e), true, after};
}

class SophosAdapter final : public utils::VRXClient {
 public:
  SophosAdapter(SophosConfig conf, std::unique_ptr<utils::Sink> sink, base::Clock& clock)
      : conf_(std::move(conf)),
        authURL_(conf_.AuthURL.empty() ? kDefaultAuthURL : conf_.AuthURL),
        pollInterval_(conf_.PollInterval > 0s ? conf_.PollInterval : 30s),
        grace_(conf_.TransientErrorGracePeriod > 0s ? conf_.TransientErrorGracePeriod : 1h),
        http_(polling::VendorHTTP()),
        // The lifetime the mint gives is already cut by the vendor's margin.
        tokens_([this](const base::Context& ctx) { return mintToken(ctx); }, 0s, 480s),
        rt_(conf_.ClientOptions, std::move(sink), clock) {}

  void Start() {
    rt_.Start({[this] {
      rt_.RunPolls({pollInterval_, std::string("fetching of ") + kPath + " events exiting"},
                   [this] { return poll(); });
    }});
  }
  std::shared_ptr<base::Signal> Stopped() const { return rt_.Stopped(); }

  base::Expected<void> Close() override {
    // A request in flight is cancelled: its page is asked for again after a restart.
    return rt_.Close({.AfterClose = [this] { http_.CloseIdleConnections(); }});
  }

 private:
  // One page; the wait before the next, or none when collection ends.
  std::optional<base::Duration> poll() {
    Outcome got = fetchPage();
    Page* page = std::get_if<Page>(&got);
    if (!page) {
      Failure& f = std::get<Failure>(got);
      if (f.Fatal) rt_.Log().Error(f.Err);
      if (rt_.Stop().IsSet()) return std::nullopt;
      return failed(std::move(f));
    }
    transientCount_ = 0;
    // An answer without a cursor keeps the position the last one gave.
    if (!page->Cursor.empty()) cursor_ = std::move(page->Cursor);
    hasMore_ = std::move(page->HasMore);
    polling::Shipper shipper = rt_.MakeShipper();
    for (utils::Dict& event : page->Events) {
      if (!shipper.ShipJSON(std::move(event))) return std::nullopt;
    }
    return pollInterval_;
  }

  std::optional<base::Duration> failed(Failure f) {
    if (!f.Transient) {
      rt_.Log().Error(f.Err);
      return pollInterval_;
    }
    const base::SysTime now = rt_.GetClock().Now();
    if (transientCount_ == 0) runStart_ = now;
    base::Duration wait = std::min(f.RetryAfter, kMaxRetryAfter);
    if (wait <= 0s) {
      wait = pollInterval_;
      for (int i = 0; i <= transientCount_ && wait < kMaxBackoff; ++i) wait = wait * 2;
      wait = std::min(wait, kMaxBackoff);
    }
    const base::Duration failing = now - runStart_;
    if (failing < grace_) {
      rt_.Log().Warn(f.Err.Text() + " (retrying in " + base::FormatDuration(wait) + ")");
      ++transientCount_;
    } else {
      rt_.Log().Error(base::Wrapf(f.Err, "sophos api failing for {1}: {0}",
                                  base::FormatDuration(WholeSeconds(failing))));
      transientCount_ = 0;
    }
    return wait;
  }

  Outcome fetchPage() {
    minted_ = false;
    base::Expected<std::string> token = tokens_.Get(rt_.Ctx());
    if (!token) return std::move(tokenFailure_);
    const bool fresh = minted_;
    net::Values query{{"limit", {"200"}}};
    if (fromDate_.empty()) {
      fromDate_ = std::to_string(base::UnixSeconds(rt_.GetClock().Now()) - 30);
    }
    // Until an answer gives a cursor, the first request's start is the position.
    if (cursor_.empty()) {
      rt_.Log().Debug("requesting from " + conf_.URL + kPath + " starting at " + fromDate_ +
                      ", has_more: " + (hasMore_.empty() ? "false" : hasMore_));
      query["from_date"] = {fromDate_};
    } else {
      rt_.Log().Debug("requesting from " + conf_.URL + kPath +
                      " with cursor, has_more: " + hasMore_);
      query["cursor"] = {cursor_};
    }
    net::HTTPRequest req;
    req.URL = conf_.URL + kPath + "?" + net::EncodeQuery(query);
    // A base URL that can never work stops the adapter; none at all fails as the request does.
    if (base::Expected<net::Url> u = net::Url::Parse(req.URL); !u && !conf_.URL.empty()) {
      rt_.Stop().Set();
      Failure f = Permanent(base::Wrapf(std::move(u).error(), "http.NewRequest(): {}"));
      f.Fatal = true;
      return f;
    }
    req.Headers.Add("Content-Type", "application/json");
    req.Headers.Add("X-Tenant-ID", conf_.TenantID);
    req.Headers.Add("Authorization", "Bearer " + *token);
    base::Expected<net::HTTPResponse> resp = vendorerr::ReadBody(rt_.Ctx(), http_, req);
    if (!resp) return Transient(base::Wrapf(std::move(resp).error(), "http.Client.Do(): {}"));
    if (resp->Status != 200) {
      base::Error err = base::Errorf("sophos api non-200: {}\nRESPONSE: {}", resp->StatusLine,
                                     redacted(resp->Body, *token))
                            .WithStatus(resp->Status);
      if (resp->Status == 401) {
        tokens_.Invalidate(*token);
        if (!fresh) return Transient(std::move(err));
      }
      return classify(*resp, std::move(err));
    }
    base::Expected<base::Value> doc = base::ParseJSON(resp->Body);
    if (!doc || !doc->is_object()) {
      return Transient(base::Errorf("sophos api invalid json: {}",
                                    doc ? std::string("not a JSON object") : doc.error().Text()));
    }
    Page page;
    base::Object& answer = doc->get_object();
    for (const char* key : {"next_cursor", "has_more"}) {
      if (const base::Value* v = answer.if_contains(key); v && v->is_string()) {
        (key[0] == 'n' ? page.Cursor : page.HasMore) = std::string(v->get_string());
      }
    }
    rt_.Log().Debug("response data: " + redacted(base::PlainText(*doc), *token));
    if (base::Value* items = answer.if_contains("items"); items && items->is_array()) {
      // An element of another kind is skipped; the events after it still count.
      for (base::Value& v : items->get_array()) {
        if (v.is_object()) page.Events.emplace_back(std::move(v.get_object()));
      }
    }
    return page;
  }

  Failure classify(const net::HTTPResponse& resp, base::Error err) const {
    if (resp.Status != 429 && resp.Status < 500) return Permanent(std::move(err));
    std::optional<base::Duration> after;
    if (auto h = resp.Headers.Get("Retry-After")) {
      after = utils::ParseRetryAfter(*h, rt_.GetClock().Now(), {.Signed = true});
    }
    return Transient(std::move(err), after.value_or(base::Duration{0}));
  }

  base::Expected<polling::MintedToken> mintToken(const base::Context& ctx) {
    // The cache passes on only the error; the kind of failure waits here for fetchPage.
    auto fail = [this](Failure f) {
      tokenFailure_ = std::move(f);
      return tokenFailure_.Err;
    };
    if (base::Expected<net::Url> u = net::Url::Parse(authURL_); !u) {
      return fail(Permanent(base::Wrapf(std::move(u).error(), "sophos auth request: {}")));
    }
    net::HTTPRequest req;
    req.Method = "POST";
    req.URL = authURL_;
    req.Headers.Add("Content-Type", "application/x-www-form-urlencoded");
    req.Body = net::EncodeQuery({{"client_id", {conf_.ClientID}},
                                 {"client_secret", {conf_.ClientSecret}},
                                 {"grant_type", {"client_credentials"}},
                                 {"scope", {"token"}}});
    base::Expected<net::HTTPResponse> resp = vendorerr::ReadBody(ctx, http_, req);
    if (!resp) {
      return fail(
          Transient(base::Wrapf(std::move(resp).error(), "sophos auth http.Client.Do(): {}")));
    }
    if (resp->Status != 200) {
      return fail(classify(*resp, base::Errorf("sophos auth api non-200: {}\nRESPONSE: {}",
                                               resp->StatusLine, redacted(resp->Body, ""))
                                      .WithStatus(resp->Status)));
    }
    base::Expected<base::Value> doc = base::ParseJSON(resp->Body);
    if (!doc || !doc->is_object()) {
      return fail(
          Transient(base::Errorf("sophos auth api invalid json: {}",
                                 doc ? std::string("not a JSON object") : doc.error().Text())));
    }
    const base::Value* token = doc->get_object().if_contains("access_token");
    if (!token || !token->is_string() || token->get_string().empty()) {
      return fail(Permanent(base::Error("sophos auth api returned no access_token")));
    }
    int64_t life = 0;
    if (const base::Value* in = doc->get_object().if_contains("expires_in");
        in && in->is_number()) {
      const double d = in->to_number<double>();
      life = d >= 1e12 ? int64_t{1'000'000'000'000} : d > 0 ? static_cast<int64_t>(d) : 0;
    }
    if (life <= 0) life = 600;
    minted_ = true;
    // Renewed min(L/2, 2 minutes) before the vendor's end of life.
    return polling::MintedToken{std::string(token->get_string()),
                                std::chrono::seconds(life - std::min<int64_t>(life / 2, 120))};
  }

  std::string redacted(const std::string& body, const std::string& token) const {
    std::vector<std::string> secrets{conf_.ClientSecret};
    if (!token.empty()) secrets.push_back(token);
    return vendorerr::Redact(body, false, secrets);
  }

  SophosConfig conf_;
  std::string authURL_;
  base::Duration pollInterval_, grace_;
  net::HTTPClient http_;
  polling::TokenCache tokens_;
  // The collection task's own.
  bool minted_ = false;
  Failure tokenFailure_{base::Error("no token")};
  std::string fromDate_, cursor_, hasMore_;
  int transientCount_ = 0;
  base::SysTime runStart_{};
  polling::Runtime rt_;  // last: its tasks end before the members above go
};

}  // namespace

base::Expected<void> SophosConfig::Validate() const {
  TRY(utils::ValidateClientOptions(ClientOptions));
  if (URL.empty()) return base::Error("missing url");
  if (ClientID.empty()) return base::Error("missing client id");
  if (ClientSecret.empty()) return base::Error("missing client secret");
  if (TenantID.empty()) return base::Error("missing tenant id");
  return {};
}

base::Expected<utils::Started> NewSophosAdapterWithSink(const base::Context& ctx,
                                                        std::unique_ptr<utils::Sink> sink,
                                                        SophosConfig conf) {
  return polling::Launch<SophosAdapter>(ctx, std::move(sink), std::move(conf));
}

base::Expected<utils::Started> NewSophosAdapter(const base::Context& ctx, SophosConfig conf) {
  return NewSophosAdapterWithSink(ctx, nullptr, std::move(conf));
}

}  // namespace vrx_sophos
