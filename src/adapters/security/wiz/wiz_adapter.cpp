// The Wiz adapter: every poll runs the configured query with a time filter from the position,
// pages through the connection while the answer says more follow, and ships the poll's records
// only once every page was read. The position is then the newest record's time and id.
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "adapters/security/wiz/paging.h"
#include "adapters/security/wiz/wiz.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "lib/graphql/graphql.h"
#include "lib/vrxclient/errors.h"
#include "net/http_client.h"
#include "net/url.h"
#include "os/localtime.h"
#include "support/polling/launch.h"
#include "support/polling/runtime.h"
#include "support/polling/token_cache.h"
#include "support/vendorerr/read_body.h"
#include "support/vendorerr/redact.h"

namespace vrx_wiz {
namespace {

using namespace std::chrono_literals;

// The vendor's authentication service.
constexpr char kDefaultTokenURL[] = "https://auth.app.wiz.io/oauth/token";
constexpr base::Duration kDefaultPollInterval = 30s;
constexpr base::Duration kFirstLookBack = 24h;
constexpr int64_t kTokenMarginSeconds = 60;
constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

constexpr char kSinglePageWarning[] =
    "Wiz pagination: collecting the first page only; wiz/README.md requires a query declaring "
    "$after: String, passing after: $after on the selected connection, and selecting pageInfo "
    "{ hasNextPage endCursor }";

struct Position {
  std::string Time, ID;
};

struct Page {
  std::vector<base::Object> Records;
  std::string EndCursor;
  bool HadPageInfo = false;
};

// The name of a value's kind in "expected ... got %T"; nothing found reads as a nil.
std::string TypeName(const base::Value* v) {
  if (!v || v->is_null()) return "<nil>";
  return std::string(base::KindName(*v));
}

std::optional<base::SysTime> TimeOf(std::string_view text) {
  base::Expected<base::SysTime> t = base::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return *t;
}

class WizAdapter final : public utils::VRXClient {
 public:
  WizAdapter(WizConfig conf, std::unique_ptr<utils::Sink> sink, base::Clock& clock)
      : conf_(std::move(conf)),
        http_([] {
          net::HTTPClientOptions o = polling::VendorHTTP();
          o.Timeout = 10s;
          return o;
        }()),
        tokens_([this](const base::Context& ctx) { return mintToken(ctx); }, 0s, 0s),
        rt_(conf_.ClientOptions, std::move(sink), clock) {
    if (conf_.TokenURL.empty()) conf_.TokenURL = kDefaultTokenURL;
    if (conf_.PollInterval <= 0s) conf_.PollInterval = kDefaultPollInterval;
    // A query that does not parse was refused before the adapter was built.
    base::Expected<graphql::Document> doc = graphql::Parse(conf_.Query);
    paging_ = doc && AllowsCursorPaging(*doc, conf_.DataPath);
  }

  void Start() {
    rt_.Log().Debug("starting to fetch alerts from " + conf_.URL);
    position_.Time = base::FormatRFC3339(os::ToLocal(rt_.GetClock().Now() - kFirstLookBack), false);
    rt_.Start({[this] {
      rt_.RunPolls({conf_.PollInterval, "fetching of Wiz events exiting"}, [this] {
        if (!poll()) return std::optional<base::Duration>();
        return std::optional<base::Duration>(conf_.PollInterval);
      });
    }});
  }
  std::shared_ptr<base::Signal> Stopped() const { return rt_.Stopped(); }

  base::Expected<void> Close() override {
    // A request in flight is cancelled: its poll shipped nothing, and the position stays.
    return rt_.Close({.AfterClose = [this] { http_.CloseIdleConnections(); }});
  }

 private:
  // One poll; false when shipping failed and collection ends.
  bool poll() {
    Position next = position_;
    base::Expected<std::vector<base::Object>> records = readPages(next);
    if (!records) {
      if (!records.error().Is(vrxclient::ErrClientClosed) && !rt_.Stop().IsSet()) {
        rt_.Log().Error(
            base::Wrapf(std::move(records).error(), "error making GraphQL request: {}"));
      }
      return true;
    }
    if (records->empty()) return true;
    polling::Shipper shipper = rt_.MakeShipper();
    for (base::Object& r : *records) {
      if (!shipper.ShipJSON(std::move(r))) return false;
    }
    position_ = std::move(next);
    return true;
  }

  // Every page of one poll, with the position that follows them in `next`. A failed page fails
  // the poll: what earlier pages gave is asked for again next time.
  base::Expected<std::vector<base::Object>> readPages(Position& next) {
    std::vector<base::Object> all;
    std::set<std::string> cursorsSeen;
    std::string cursor;
    // The kept record with the newest time gives the next position, so that neither an order
    // oldest first nor a record updated since it was shipped stalls or skips collection.
    std::optional<base::SysTime> newest;
    bool picked = false;
    while (true) {
      if (rt_.Stop().IsSet()) return base::Error(vrxclient::ErrClientClosed);
      TRY_ASSIGN(Page page, readPage(cursor));
      for (base::Object& r : page.Records) {
        const std::string time(r.at(conf_.TimeField).get_string());
        const std::optional<base::SysTime> t = TimeOf(time);
        if (!picked || (t && (!newest || *t > *newest))) {
          next = {time, std::string(r.at(conf_.IDField).get_string())};
          picked = true;
          if (t) newest = t;
        }
        all.push_back(std::move(r));
      }
      if (!paging_ && page.HadPageInfo) {
        rt_.Log().Warn(kSinglePageWarning);
        return all;
      }
      if (page.EndCursor.empty()) return all;
      if (!cursorsSeen.insert(page.EndCursor).second) {
        return base::Error("repeated GraphQL continuation cursor");
      }
      cursor = std::move(page.EndCursor);
    }
  }

  base::Expected<Page> readPage(const std::string& cursor) {
    base::Object vars = conf_.Variables;
    base::Object filter;
    if (const base::Value* f = vars.if_contains("filterBy"); f && f->is_object()) {
      filter = f->get_object();
    }
    filter[conf_.TimeField] = base::Object{{"after", position_.Time}};
    vars["filterBy"] = std::move(filter);
    if (!cursor.empty()) vars["after"] = cursor;
    net::HTTPRequest req;
    req.Method = "POST";
    req.URL = conf_.URL;
    req.Body =
        base::WriteJSON(base::Object{{"query", conf_.Query}, {"variables", std::move(vars)}});
    base::Expected<std::string> token = tokens_.Get(rt_.Ctx());
    if (!token) return base::Wrapf(std::move(token).error(), "error fetching token: {}");
    if (base::Expected<net::Url> u = net::Url::Parse(req.URL); !u) {
      return base::Wrapf(std::move(u).error(), "error creating request: {}");
    }
    req.Headers.Add("Authorization", "Bearer " + *token);
    req.Headers.Add("Content-Type", "application/json");
    int head = 0;
    base::Expected<net::HTTPResponse> resp =
        vendorerr::ReadBody(rt_.Ctx(), http_, req, kNoLimit, &head);
    // An answer whose body broke off was received: its failure is the reading's.
    if (!resp && head) return base::Wrapf(std::move(resp).error(), "error reading response: {}");
    if (!resp) return base::Wrapf(std::move(resp).error(), "error making request: {}");
    if (resp->Status != 200) {
      return base::Errorf("error response from Wiz API ({}): {}", resp->Status,
                          redacted(resp->Body, *token))
          .WithStatus(resp->Status);
    }
    base::Expected<base::Value> doc = base::ParseJSON(resp->Body);
    if (!doc || !doc->is_object()) {
      return base::Errorf("error parsing response: {}",
                          doc ? std::string("not a JSON object") : doc.error().Text());
    }
    return pageOf(doc->get_object());
  }

  base::Expected<Page> pageOf(base::Object& answer) {
    ErrorClass errs;
    if (const base::Value* e = answer.if_contains("errors");
        e && e->is_array() && !e->get_array().empty()) {
      errs =
          ClassifyErrors(e->get_array(), conf_.DataPath, conf_.IDField, conf_.TimeField, paging_);
      if (!errs.Usable)
        return base::Error("GraphQL response contains errors affecting required data");
      if (errs.OptionalFields) {
        rt_.Log().Warn(
            "GraphQL response contains errors on optional fields; collecting valid records");
      }
    }
    Page page;
    if (conf_.DataPath.empty()) return page;
    base::Object* holder = &answer;
    for (size_t i = 0; i + 1 < conf_.DataPath.size(); ++i) {
      base::Value* v = holder->if_contains(conf_.DataPath[i]);
      if (!v || !v->is_object()) {
        return base::Errorf("expected object at path {}, got {}", conf_.DataPath[i], TypeName(v));
      }
      holder = &v->get_object();
    }
    base::Value* list = holder->if_contains(conf_.DataPath.back());
    if (!list || !list->is_array()) {
      return base::Errorf("expected array at path {}, got {}", conf_.DataPath.back(),
                          TypeName(list));
    }
    const base::Value* info = holder->if_contains("pageInfo");
    page.HadPageInfo = info || errs.PageInfo;
    if (page.HadPageInfo && paging_) {
      if (!info || !info->is_object()) return base::Error("invalid GraphQL pageInfo");
      const base::Value* more = info->get_object().if_contains("hasNextPage");
      if (!more || !more->is_bool()) return base::Error("missing GraphQL hasNextPage");
      if (more->get_bool()) {
        const base::Value* end = info->get_object().if_contains("endCursor");
        if (!end || !end->is_string() || end->get_string().empty()) {
          return base::Error("missing GraphQL endCursor");
        }
        page.EndCursor = std::string(end->get_string());
      }
    }
    keepRecords(list->get_array(), errs, page);
    return page;
  }

  void keepRecords(base::Array& list, const ErrorClass& errs, Page& page) {
    const std::optional<base::SysTime> since = TimeOf(position_.Time);
    // From the record last shipped on, a record is kept only when it is newer than the filter:
    // in an answer newest first those are the ones not yet shipped, and in any other order a
    // newer record is never lost behind it.
    bool metCursor = false;
    for (size_t i = 0; i < list.size(); ++i) {
      if (errs.SkipPositions.contains(i)) {
        rt_.Log().Warn("skipping GraphQL record after field error");
        continue;
      }
      if (!list[i].is_object()) {
        rt_.Log().Warn("skipping invalid GraphQL record");
        continue;
      }
      base::Object& r = list[i].get_object();
      const base::Value* id = r.if_contains(conf_.IDField);
      if (!id || !id->is_string() || id->get_string().empty()) {
        rt_.Log().Warn("skipping GraphQL record without an ID");
        continue;
      }
      if (!position_.ID.empty() && id->get_string() == position_.ID) metCursor = true;
      const base::Value* time = r.if_contains(conf_.TimeField);
      const bool hasTime = time && time->is_string() && !time->get_string().empty();
      if (metCursor) {
        std::optional<base::SysTime> t;
        if (hasTime) t = TimeOf(time->get_string());
        if (!since || !t || *t <= *since) continue;
      } else if (!hasTime) {
        rt_.Log().Warn("skipping GraphQL record without a time");
        continue;
      }
      page.Records.push_back(std::move(r));
    }
  }

  base::Expected<polling::MintedToken> mintToken(const base::Context& ctx) {
    rt_.Log().Debug("fetching token");
    if (base::Expected<net::Url> u = net::Url::Parse(conf_.TokenURL); !u) {
      return base::Wrapf(std::move(u).error(), "error creating token request: {}");
    }
    net::HTTPRequest req;
    req.Method = "POST";
    req.URL = conf_.TokenURL;
    req.Headers.Add("Content-Type", "application/x-www-form-urlencoded");
    req.Body = "grant_type=client_credentials&client_id=" + net::QueryEscape(conf_.ClientID) +
               "&client_secret=" + net::QueryEscape(conf_.ClientSecret) + "&audience=wiz-api";
    int head = 0;
    base::Expected<net::HTTPResponse> resp = vendorerr::ReadBody(ctx, http_, req, kNoLimit, &head);
    if (!resp && head) {
      return base::Wrapf(std::move(resp).error(), "error reading token response: {}");
    }
    if (!resp) return base::Wrapf(std::move(resp).error(), "error making token request: {}");
    // The status is not looked at: an error answer has no access_token.
    base::Expected<base::Value> doc = base::ParseJSON(resp->Body);
    if (!doc || !doc->is_object()) {
      return base::Errorf(
          "error parsing token response: {}",
          doc ? std::string("not a JSON object") : redacted(doc.error().Text(), ""));
    }
    const base::Value* token = doc->get_object().if_contains("access_token");
    if (!token || !token->is_string()) return base::Error("no access token in response");
    // Without expires_in a token serves one request; with it, until a minute before its end.
    int64_t life = 0;
    if (const base::Value* in = doc->get_object().if_contains("expires_in");
        in && in->is_number()) {
      const double d = in->to_number<double>();
      life = d >= 1e12 ? int64_t{1'000'000'000'000} : d > 0 ? static_cast<int64_t>(d) : 0;
    }
    return polling::MintedToken{
        std::string(token->get_string()),
        std::chrono::seconds(std::max<int64_t>(life - kTokenMarginSeconds, 0))};
  }

  std::string redacted(const std::string& body, const std::string& token) const {
    std::vector<std::string> secrets{conf_.ClientSecret};
    if (!token.empty()) secrets.push_back(token);
    return vendorerr::Redact(body, false, secrets);
  }

  WizConfig conf_;
  net::HTTPClient http_;
  polling::TokenCache tokens_;
  bool paging_ = false;
  Position position_;    // the collection task's own
  polling::Runtime rt_;  // last: its tasks end before the members above go
};

}  // namespace

base::Expected<void> WizConfig::Validate() const {
  TRY(utils::ValidateClientOptions(ClientOptions));
  if (ClientID.empty()) return base::Error("missing client_id");
  if (ClientSecret.empty()) return base::Error("missing client_secret");
  if (URL.empty()) return base::Error("missing url");
  if (Query.empty()) return base::Error("missing query");
  if (TimeField.empty()) return base::Error("missing time_field");
  if (DataPath.empty()) return base::Error("missing data_path");
  if (IDField.empty()) return base::Error("missing id_field");
  return {};
}

base::Expected<utils::Started> NewWizAdapterWithSink(const base::Context& ctx,
                                                     std::unique_ptr<utils::Sink> sink,
                                                     WizConfig conf) {
  // A query that can never run is refused now rather than at every poll; a missing one is
  // left to fail there, as any other missing key.
  if (!conf.Query.empty()) {
    if (base::Expected<graphql::Document> doc = graphql::Parse(conf.Query); !doc) {
      return base::Wrapf(std::move(doc).error(), "invalid query: {}");
    }
  }
  return polling::Launch<WizAdapter>(ctx, std::move(sink), std::move(conf));
}

base::Expected<utils::Started> NewWizAdapter(const base::Context& ctx, WizConfig conf) {
  return NewWizAdapterWithSink(ctx, nullptr, std::move(conf));
}

}  // namespace vrx_wiz
