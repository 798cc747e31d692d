// The Box adapter: it follows the admin event stream from poll to poll by the position each
// answer gives. Its first read only finds where the stream stands, so that events from before
// the start are not delivered. Every events request mints a token of its own. Event ids of
// the last hour are remembered, since a reset position reads the last ten minutes again.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/saas/box/box.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "net/http_client.h"
#include "net/url.h"
#include "support/polling/id_map.h"
#include "support/polling/launch.h"
#include "support/polling/records.h"
#include "support/polling/runtime.h"
#include "support/polling/token_cache.h"
#include "support/utils/dict.h"
#include "support/vendorerr/read_body.h"
#include "support/vendorerr/redact.h"

namespace vrx_box {
namespace {

constexpr std::string_view kDefaultEventsURL = "https://api.box.com/2.0/events";
constexpr std::string_view kDefaultTokenURL = "https://api.box.com/oauth2/token";
constexpr base::Duration kDefaultInterval = std::chrono::seconds(30);
constexpr base::Duration kLookBack = std::chrono::minutes(10);
constexpr base::Duration kRemember = std::chrono::hours(1);
// The position that asks for the last ten minutes by creation time.
constexpr std::string_view kNow = "now";

struct Answer {
  std::vector<utils::Dict> Entries;
  std::string Next;  // empty when the answer named none
};

bool Digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The position as the vendor wrote it: its digits, never through a double, which would round
// the 17 to 19 digits that positions have. A quoted number is taken as well.
base::Expected<std::string> Position(const base::Value& v) {
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  if (v.is_int64() && v.get_int64() >= 0) return std::to_string(v.get_int64());
  if (v.is_string() && Digits(v.get_string())) return std::string(v.get_string());
  return base::Errorf("next_stream_position {} is not a whole number of up to 20 digits",
                      base::WriteJSON(v));
}

base::Expected<Answer> Decode(std::string_view body) {
  TRY_ASSIGN(base::Value doc, base::ParseJSON(body));
  if (!doc.is_object())
    return base::Errorf("answer is a JSON {}, not an object", base::KindName(doc));
  base::CleanNumbers(doc);
  const base::Object& o = doc.get_object();
  Answer out;
  if (const base::Value* entries = o.if_contains("entries"); entries && !entries->is_null()) {
    if (!entries->is_array()) return base::Error("entries is not a list");
    for (const base::Value& v : entries->get_array()) {
      if (v.is_null()) continue;
      if (!v.is_object()) return base::Error("entries holds an element that is not an object");
      out.Entries.emplace_back(v.get_object());
    }
  }
  if (const base::Value* next = o.if_contains("next_stream_position"); next && !next->is_null()) {
    TRY_ASSIGN(out.Next, Position(*next));
  }
  return out;
}

class BoxAdapter final : public utils::VRXClient {
 public:
  BoxAdapter(BoxConfig conf, std::unique_ptr<utils::Sink> sink, base::Clock& clock)
      : conf_(std::move(conf)),
        eventsURL_(conf_.EventsURL.empty() ? std::string(kDefaultEventsURL) : conf_.EventsURL),
        tokenURL_(conf_.TokenURL.empty() ? std::string(kDefaultTokenURL) : conf_.TokenURL),
        interval_(conf_.PollInterval > base::Duration{0} ? conf_.PollInterval : kDefaultInterval),
        secrets_{conf_.ClientSecret},
        http_(polling::VendorHTTP()),
        // No margin and no lifetime: every request mints, as the vendor's tokens are cheap and
        // this keeps none of them in memory between polls.
        tokens_([this](const base::Context& ctx) { return mintToken(ctx); }, base::Duration{0},
                base::Duration{0}),
        rt_(conf_.ClientOptions, std::move(sink), clock) {}

  void Start() {
    rt_.Start({[this] {
      prime();
      rt_.RunPolls({interval_, "Box event collection stopping"}, [this] {
        std::optional<std::vector<utils::Dict>> events = read(position_);
        if (!events) return std::optional<base::Duration>(interval_);
        polling::Shipper shipper = rt_.MakeShipper();
        for (utils::Dict& event : *events) {
          if (!shipper.ShipJSON(std::move(event))) return std::optional<base::Duration>();
        }
        return std::optional<base::Duration>(interval_);
      });
    }});
  }
  std::shared_ptr<base::Signal> Stopped() const { return rt_.Stopped(); }

  base::Expected<void> Close() override {
    return rt_.Close({.AfterClose = [this] { http_.CloseIdleConnections(); }});
  }

 private:
  // The first read finds where the stream stands; its events only enter the id map.
  void prime() { (void)read(std::string(kNow)); }

  // One events request from `position` (the "now" form while none is held). The new events,
  // or none on a failure, which has been reported; the position moves only on a success.
  std::optional<std::vector<utils::Dict>> read(const std::string& position) {
    base::Expected<Answer> answer = request(position);
    if (!answer) {
      if (!rt_.Stop().IsSet()) rt_.Log().Error(answer.error());
      return std::nullopt;
    }
    if (!answer->Next.empty()) position_ = answer->Next == "0" ? std::string(kNow) : answer->Next;
    const base::SysTime now = rt_.GetClock().Now();
    std::vector<utils::Dict> out;
    for (utils::Dict& event : answer->Entries) {
      std::string id = polling::RecordKey(event, "event_id");
      if (dedupe_.Contains(id)) continue;
      // An event whose time does not read is shipped but not remembered.
      base::Expected<base::SysTime> at = base::ParseRFC3339(event.GetString("created_at").first);
      if (at) dedupe_.Add(std::move(id), base::UnixSeconds(*at));
      out.push_back(std::move(event));
    }
    dedupe_.Prune(now - kRemember);
    return out;
  }

  base::Expected<std::string> eventsURL(const std::string& position) const {
    TRY_ASSIGN(const net::Url url, net::Url::ParseAbsolute(eventsURL_));
    if (url.Scheme() != "http" && url.Scheme() != "https") {
      return base::Errorf("events_url scheme {} is not http or https", base::Quote(url.Scheme()));
    }
    std::string out = eventsURL_ + "?stream_type=admin_logs";
    if (position.empty() || position == kNow || position == "0") {
      out += "&created_after=" + base::FormatRFC3339(rt_.GetClock().Now() - kLookBack);
    } else {
      out += "&stream_position=" + net::QueryEscape(position);
    }
    return out;
  }

  base::Expected<Answer> request(const std::string& position) {
    base::Expected<std::string> token = tokens_.Get(rt_.Ctx());
    if (!token) return base::Wrapf(std::move(token).error(), "token: {}");
    base::Expected<std::string> url = eventsURL(position);
    if (url) rt_.Log().Debug("requesting: " + *url);
    // A feed that cannot be read must not look healthy: the cause is reported each poll.
    if (!url) return base::Wrapf(std::move(url).error(), "http.Client.Do(): {}");
    net::HTTPRequest req;
    req.URL = *url;
    req.Headers.Add("Authorization", "Bearer " + *token);
    base::Expected<net::HTTPResponse> resp = vendorerr::ReadBody(rt_.Ctx(), http_, req);
    if (!resp) return base::Wrapf(std::move(resp).error(), "http.Client.Do(): {}");
    if (resp->Status != 200) {
      return base::Errorf("box api non-200: {}", vendorerr::Redact(resp->Body, false, secrets_))
          .WithStatus(resp->Status);
    }
    base::Expected<Answer> answer = Decode(resp->Body);
    if (!answer) return base::Wrapf(std::move(answer).error(), "unmarshal: {}");
    return answer;
  }

  base::Expected<polling::MintedToken> mintToken(const base::Context& ctx) {
    net::HTTPRequest req;
    req.Method = "POST";
    req.URL = tokenURL_;
    req.Headers.Add("Content-Type", "application/x-www-form-urlencoded");
    req.Body = net::EncodeQuery({{"box_subject_id", {conf_.SubjectID}},
                                 {"box_subject_type", {"enterprise"}},
                                 {"client_id", {conf_.ClientID}},
                                 {"client_secret", {conf_.ClientSecret}},
                                 {"grant_type", {"client_credentials"}}});
    TRY_ASSIGN(net::HTTPResponse resp, vendorerr::ReadBody(ctx, http_, req));
    if (resp.Status != 200) {
      return base::Errorf("token request failed: {}", vendorerr::Redact(resp.Body, false, secrets_))
          .WithStatus(resp.Status);
    }
    TRY_ASSIGN(const base::Value doc, base::ParseJSON(resp.Body));
    if (!doc.is_object()) {
      return base::Errorf("token answer is a JSON {}, not an object", base::KindName(doc));
    }
    const base::Value* token = doc.get_object().if_contains("access_token");
    if (!token || !token->is_string()) return base::Error("access_token missing in response");
    return polling::MintedToken{std::string(token->get_string()), base::Duration{0}};
  }

  BoxConfig conf_;
  std::string eventsURL_, tokenURL_;
  base::Duration interval_;
  std::vector<std::string> secrets_;
  net::HTTPClient http_;
  polling::TokenCache tokens_;
  // The collection task's own.
  std::string position_;
  polling::IdMap dedupe_;
  polling::Runtime rt_;  // last: its task ends before the members above go
};

}  // namespace

base::Expected<void> BoxConfig::Validate() const {
  TRY(utils::ValidateClientOptions(ClientOptions));
  if (ClientID.empty() || ClientSecret.empty() || SubjectID.empty()) {
    return base::Error("missing Box client ID, secret, or subject ID");
  }
  return {};
}

base::Expected<utils::Started> NewBoxAdapterWithSink(const base::Context& ctx,
                                                     std::unique_ptr<utils::Sink> sink,
                                                     BoxConfig conf) {
  return polling::Launch<BoxAdapter>(ctx, std::move(sink), std::move(conf));
}

base::Expected<utils::Started> NewBoxAdapter(const base::Context& ctx, BoxConfig conf) {
  return NewBoxAdapterWithSink(ctx, nullptr, std::move(conf));
}

}  // namespace vrx_box
