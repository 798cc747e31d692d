// The Cato adapter: one eventsFeed query a minute, at once after the start, from the account's
// marker. A failed request is repeated with growing waits for as long as the adapter runs; an
// answer with errors is asked again twice, 15 seconds apart, before the poll gives up until
// the next minute. The marker moves only once every record of an answer was admitted.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "adapters/security/cato/cato.h"
#include "adapters/security/cato/marker.h"
#include "base/compress.h"
#include "base/durations.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/value_text.h"
#include "lib/vrxclient/errors.h"
#include "net/http_client.h"
#include "support/polling/launch.h"
#include "support/polling/runtime.h"
#include "support/utils/ship_rule.h"
#include "support/vendorerr/redact.h"

namespace vrx_cato {
namespace {

using namespace std::chrono_literals;

constexpr char kDefaultURL[] = "https://api.catonetworks.com/api/v1/graphql2";
constexpr base::Duration kPollWait = 60s;
constexpr base::Duration kAttemptWait = 15s;
constexpr base::Duration kRateLimitWait = 5s;
constexpr base::Duration kFirstRetry = 2s;
constexpr base::Duration kMaxRetry = 300s;
constexpr int kAttempts = 3;
// An answer telling of the rate limit begins so, blanks of the message included.
constexpr std::string_view kRateLimited = R"({"errors":[{"message":"rate limit for operation:)";
constexpr size_t kMaxAnswer = size_t{1} << 30;

// The query as the vendor's examples write it; the filter list holds only its comma.
std::string Query(int64_t account, const std::string& marker) {
  return "{\n  eventsFeed(accountIDs:[" + base::Quote(std::to_string(account)) +
         "]\n    marker:" + base::Quote(marker) +
         "\n    filters:[,])\n  {\n    marker\n    fetchedCount\n    accounts {\n      id\n"
         "      records {\n        time\n        fieldsMap\n      }\n    }\n  }\n}";
}

// gzip is all the request offers, but a server may answer plainly all the same.
base::Expected<std::string> Decoded(const std::string& body) {
  if (body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0x1f &&
      static_cast<unsigned char>(body[1]) == 0x8b) {
    return base::GzipDecompress(body, kMaxAnswer);
  }
  return body;
}

struct Stopping {};
// A decoded answer that carried `errors`, or that lacked what a poll needs.
struct Refused {
  base::Value Answer;
  std::string Why;
};
struct Feed {
  std::string Marker;
  base::Array Records;
};
using Sent = std::variant<Feed, Refused, Stopping>;

class CatoAdapter final : public utils::VRXClient {
 public:
  CatoAdapter(CatoConfig conf, std::unique_ptr<utils::Sink> sink, base::Clock& clock)
      : conf_(std::move(conf)),
        url_(conf_.URL.empty() ? kDefaultURL : conf_.URL),
        writeTimeout_(utils::WriteTimeout(conf_.WriteTimeoutSec)),
        http_(net::HTTPClientOptions{.Timeout = 30s,
                                     .Proxy = net::ProxyMode::kEnvironment,
                                     .Redirects = net::RedirectMode::kVet}),
        rt_(conf_.ClientOptions, std::move(sink), clock) {
    std::string readFailed;
    marker_ = Marker::For(conf_.MarkerFolder, conf_.AccountID, &readFailed);
    if (!readFailed.empty()) rt_.Log().Debug("Error reading config file: " + readFailed);
  }

  void Start() {
    rt_.Start({[this] { rt_.RunPolls({}, [this] { return poll(); }); }});
  }
  std::shared_ptr<base::Signal> Stopped() const { return rt_.Stopped(); }

  base::Expected<void> Close() override {
    // A request in flight is abandoned: its marker has not moved, so it is asked again.
    return rt_.Close({.JoinAll = true, .AfterClose = [this] { http_.CloseIdleConnections(); }});
  }

 private:
  std::optional<base::Duration> poll() {
    const std::string query = Query(conf_.AccountID, marker_->Get());
    Refused last;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      Sent sent = send(query);
      if (std::holds_alternative<Stopping>(sent)) return std::nullopt;
      if (Feed* feed = std::get_if<Feed>(&sent)) {
        ship(std::move(*feed));
        return kPollWait;
      }
      last = std::move(std::get<Refused>(sent));
      rt_.Log().Debug(redacted(base::PlainText(last.Answer)));
      if (attempt < kAttempts && rt_.Stop().WaitFor(kAttemptWait)) return std::nullopt;
    }
    const base::Value* errors =
        last.Answer.is_object() ? last.Answer.get_object().if_contains("errors") : nullptr;
    const std::string why = errors ? base::PlainText(*errors) : last.Why;
    rt_.Log().Error(
        base::Error(fmt::format("cato eventsFeed failed after {} attempts, retrying next poll: {}",
                                kAttempts, redacted(why))));
    return kPollWait;
  }

  // Every record of the answer, in order; the marker moves only when all were admitted, so a
  // shutdown or a failure leaves the answer to be asked for again.
  void ship(Feed feed) {
    polling::Shipper shipper = rt_.MakeShipper({.First = writeTimeout_, .Then = base::Duration(0)});
    bool all = true;
    for (base::Value& v : feed.Records) {
      base::Object* rec = v.if_object();
      base::Value* fields = rec ? rec->if_contains("fieldsMap") : nullptr;
      if (!fields || !fields->is_object()) {
        rt_.Log().Warn("cato record without fieldsMap skipped");
        continue;
      }
      base::Object payload = std::move(fields->get_object());
      if (const base::Value* t = rec->if_contains("time"); t && t->is_string()) {
        payload["event_timestamp"] = *t;
      }
      if (!shipper.ShipJSON(std::move(payload))) all = false;
    }
    if (!all) return;
    if (base::Expected<void> w = marker_->Advance(feed.Marker); !w) {
      rt_.Log().Warn("Error writing config file: " + w.error().Text());
    }
  }

  // One query, repeated after failures of the request itself until an answer is read.
  Sent send(const std::string& query) {
    int failures = 0;
    while (true) {
      if (rt_.Stop().IsSet()) return Stopping{};
      base::Expected<std::string> text = post(query);
      if (text && text->compare(0, kRateLimited.size(), kRateLimited) == 0) {
        rt_.Log().Debug("RATE LIMIT sleeping 5 seconds then retrying");
        if (rt_.Stop().WaitFor(kRateLimitWait)) return Stopping{};
        continue;
      }
      base::Expected<base::Value> doc =
          text ? base::ParseJSON(*text) : base::Expected<base::Value>(text.error());
      if (doc && !doc->is_object()) doc = base::Error("the answer is no JSON object");
      if (!doc) {
        if (rt_.Stop().IsSet()) return Stopping{};
        ++failures;
        base::Duration wait = kFirstRetry;
        for (int i = 1; i < failures && wait < kMaxRetry; ++i) wait = wait * 2;
        wait = std::min(wait, kMaxRetry);
        const std::string msg =
            fmt::format("cato request failed (attempt {}), retrying in {}: {}", failures,
                        base::FormatDuration(wait), redacted(doc.error().Text()));
        if (failures == 10) {
          rt_.Log().Error(base::Error(msg));
        } else {
          rt_.Log().Warn(msg);
        }
        if (rt_.Stop().WaitFor(wait)) return Stopping{};
        continue;
      }
      base::Object& answer = doc->get_object();
      if (answer.contains("errors")) {
        rt_.Log().Debug("API error: " + redacted(*text));
        return Refused{std::move(*doc), {}};
      }
      return feedOf(std::move(*doc));
    }
  }

  // What a poll takes from an answer. One without a marker would reset the position, so it
  // counts as refused; no accounts means no records.
  static Sent feedOf(base::Value doc) {
    auto refused = [&](std::string why) { return Refused{std::move(doc), std::move(why)}; };
    base::Object* data = nullptr;
    if (base::Value* d = doc.get_object().if_contains("data")) data = d->if_object();
    base::Object* feed = nullptr;
    if (base::Value* f = data ? data->if_contains("eventsFeed") : nullptr) feed = f->if_object();
    const base::Value* marker = feed ? feed->if_contains("marker") : nullptr;
    if (!marker || !marker->is_string()) return refused("the answer holds no marker");
    Feed out{std::string(marker->get_string()), {}};
    const base::Value* accounts = feed->if_contains("accounts");
    if (!accounts || accounts->is_null()) return out;
    if (!accounts->is_array()) return refused("accounts is no list");
    if (accounts->get_array().empty()) return out;
    const base::Value& account = accounts->get_array()[0];
    if (!account.is_object() && !account.is_null()) return refused("the account is no object");
    const base::Object* first = account.if_object();
    const base::Value* records = first ? first->if_contains("records") : nullptr;
    if (!records || records->is_null()) return out;
    if (!records->is_array()) return refused("records is no list");
    out.Records = records->get_array();
    return out;
  }

  base::Expected<std::string> post(const std::string& query) {
    net::HTTPRequest req;
    req.Method = "POST";
    req.URL = url_;
    base::Object body;
    body["query"] = query;
    req.Body = base::WriteJSON(base::Value(std::move(body)));
    req.Headers.Add("Content-Type", "application/json");
    req.Headers.Add("Accept-Encoding", "gzip");
    req.Headers.Add("x-api-key", conf_.APIKey);
    TRY_ASSIGN(net::HTTPResponse resp, http_.Do(rt_.Ctx(), req));
    return Decoded(resp.Body);
  }

  std::string redacted(const std::string& text) const {
    const std::string secrets[] = {conf_.APIKey};
    return vendorerr::Redact(text, false, secrets);
  }

  CatoConfig conf_;
  std::string url_;
  base::Duration writeTimeout_;
  net::HTTPClient http_;
  std::shared_ptr<Marker> marker_;
  polling::Runtime rt_;  // last: its tasks end before the members above go
};

}  // namespace

base::Expected<void> CatoConfig::Validate() const {
  TRY(utils::ValidateClientOptions(ClientOptions));
  if (AccountID == 0) return base::Error("missing account id");
  if (APIKey.empty()) return base::Error("missing api key");
  return {};
}

base::Expected<utils::Started> NewCatoAdapterWithSink(const base::Context& ctx,
                                                      std::unique_ptr<utils::Sink> sink,
                                                      CatoConfig conf) {
  return polling::Launch<CatoAdapter>(ctx, std::move(sink), std::move(conf));
}

base::Expected<utils::Started> NewCatoAdapter(const base::Context& ctx, CatoConfig conf) {
  return NewCatoAdapterWithSink(ctx, nullptr, std::move(conf));
}

}  // namespace vrx_cato
